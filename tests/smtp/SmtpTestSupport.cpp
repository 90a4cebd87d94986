/*
 * Implements the scripted SMTP peer, the recording client and small test helpers. ScriptedPeer
 * accepts local connections and splits incoming bytes into command lines or message text in
 * OnData. It picks each reply through Answer and writes it through Send, which may delay it.
 * RecordingClient turns each client event into a string in Events plus a typed record, and
 * ExceptionCatcher holds the application exception handler for its lifetime.
 */
#include "SmtpTestSupport.h"

#include <QEventLoop>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

ScriptedPeer::ScriptedPeer() {
    FServer.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&FServer, &QTcpServer::newConnection, this, [this] { OnConnection(); });
}

ScriptedPeer::~ScriptedPeer() {
    // Disconnecting first keeps this peer's lambdas from running during abort; the sockets have no
    // parent, so they are deleted here.
    for (QTcpSocket* s : FSockets) {
        s->disconnect(this);
        s->abort();
        delete s;
    }
}

void ScriptedPeer::OnConnection() {
    while (QTcpSocket* s = FServer.nextPendingConnection()) {
        // The socket is detached from the server so that the peer owns it through FSockets and
        // deletes it itself.
        s->setParent(nullptr);
        FSockets.push_back(s);
        ++Connections;
        // Buffer and text state are shared by all connections, so a new connection resets them and
        // drops any half-read input of an earlier one.
        FBuffer.clear();
        FInData = false;
        if (SlowReadBytes > 0 || StopReadingAfterDataBytes >= 0) {
            // Small buffers on this side, so that what is not read holds the client back.
            s->setReadBufferSize(64 << 10);
            s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 << 10);
        }
        if (SlowReadBytes > 0) {
            auto* tick = new QTimer(s);
            // Each tick refills the read budget and reads; inside a text, readyRead alone finds a
            // used-up budget and reads nothing.
            QObject::connect(tick, &QTimer::timeout, this, [this, s] {
                FReadBudget = SlowReadBytes;
                OnData(s);
            });
            tick->start(std::max(1, SlowReadEveryMs));
        }
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { OnData(s); });
        QObject::connect(s, &QTcpSocket::disconnected, this, [this] { ClientClosed = true; });
        if (!Greeting.isEmpty()) s->write(Greeting);
    }
}

QByteArray ScriptedPeer::Answer(const std::string& Line, const std::string& Verb) {
    auto it = FReplies.find(Line);
    // A whole-line queue wins; when it is missing or used up, the verb queue is tried, and with
    // both empty a default reply follows.
    if (it == FReplies.end() || it->second.empty()) it = FReplies.find(Verb);
    if (it != FReplies.end() && !it->second.empty()) {
        QByteArray r = it->second.front();
        it->second.pop_front();
        return r;
    }
    if (Verb == "EHLO") return "250-peer greets you\r\n250 8BITMIME\r\n";
    if (Verb == "DATA") return "354 End data with <CR><LF>.<CR><LF>\r\n";
    if (Verb == "QUIT") return "221 Bye\r\n";
    if (Verb == "AUTH") return "334 VXNlcm5hbWU6\r\n";
    if (Verb == ".") return "250 2.0.0 Ok: queued\r\n";
    return "250 Ok\r\n";
}

void ScriptedPeer::OnData(QTcpSocket* s) {
    QByteArray in;
    // Returning before reading leaves the bytes in the socket, so with the small buffers the
    // client's sending stalls.
    if (FInData && StopReadingAfterDataBytes >= 0 && FText.size() + FBuffer.size() >= StopReadingAfterDataBytes)
        return;  // the rest waits in the buffers
    if (FInData && SlowReadBytes > 0) {
        in = s->read(FReadBudget);
        FReadBudget -= in.size();
    } else {
        in = s->readAll();
    }
    Received += in;
    FBuffer += in;
    for (;;) {
        if (FInData) {
            // Close is checked before the early reply, so when both limits are reached the
            // connection closes; the partial text is still recorded.
            if (CloseAfterDataBytes >= 0 && FText.size() + FBuffer.size() >= CloseAfterDataBytes) {
                FText += FBuffer;
                FBuffer.clear();
                Texts.push_back(FText);
                s->disconnectFromHost();
                return;
            }
            if (ReplyAfterDataBytes >= 0 && FText.size() + FBuffer.size() >= ReplyAfterDataBytes) {
                FText += FBuffer;
                FBuffer.clear();
                Texts.push_back(FText);
                FText.clear();
                FInData = false;
                // This is reset so that the early reply is sent only once; the bytes after it are
                // parsed as commands.
                ReplyAfterDataBytes = -1;
                s->write(EarlyReply);
                return;
            }
            // The text ends at a line that is a single ".".
            int end = -1;
            if (FText.isEmpty() && FBuffer.startsWith(".\r\n"))
                end = 0;
            else {
                // The last two bytes of the text are put in front so that an end marker split
                // across reads is found. For example, with a text ending "abc\r\n" and a buffer of
                // ".\r\nQUIT\r\n", i = 0 and end = 0 + 2 - 2 = 0, so 3 bytes close the text.
                QByteArray probe = FText.right(2) + FBuffer;
                int i = probe.indexOf("\r\n.\r\n");
                if (i >= 0) end = i + 2 - int(FText.right(2).size());
            }
            if (end < 0) {
                FText += FBuffer;
                FBuffer.clear();
                return;
            }
            FText += FBuffer.left(end + 3);
            FBuffer.remove(0, end + 3);
            Texts.push_back(FText);
            FText.clear();
            FInData = false;
            if (CloseAfterTextMs >= 0) {
                // The timer is tied to s, so it is dropped if the socket goes first; further
                // buffered bytes wait for the next read.
                QTimer::singleShot(CloseAfterTextMs, s, [s] { s->disconnectFromHost(); });
                return;
            }
            if (!Silent) Send(s, ".", Answer(".", "."));
            // Loop again, because commands pipelined after the text may already be in the buffer.
            continue;
        }
        int nl = FBuffer.indexOf("\r\n");
        if (nl < 0) return;
        std::string line = FBuffer.left(nl).toStdString();
        FBuffer.remove(0, nl + 2);
        Commands.push_back(line);
        // The verb is the text up to the first space or colon, so "MAIL FROM:<a>" gives MAIL; it
        // is upper-cased for the reply lookup.
        std::string verb = line.substr(0, line.find_first_of(" :"));
        std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
        if (Silent) continue;
        if (verb == EndlessVerb) {
            // Each bytesWritten refills the outgoing data, so the endless reply runs as fast as
            // the client reads; no normal reply is sent.
            QObject::connect(s, &QTcpSocket::bytesWritten, this, [this, s] { FeedEndless(s); });
            FeedEndless(s);
            continue;
        }
        QByteArray r = Answer(line, verb);
        Send(s, verb, r);
        // Only a 354 reply switches to text mode; a scripted refusal keeps reading commands.
        if (verb == "DATA" && r.startsWith("354")) FInData = true;
        if (verb == "QUIT" && r.startsWith("221") && CloseOnQuit) {
            s->disconnectFromHost();
            return;
        }
    }
}

void ScriptedPeer::Send(QTcpSocket* s, const std::string& Verb, const QByteArray& Text) {
    if (Text.isEmpty()) return;
    auto delay = DelayMs.find(Verb);
    if (delay == DelayMs.end()) {
        s->write(Text);
        return;
    }
    // The timer is tied to s and the write checks the state, so a delayed reply to a closed
    // connection is dropped.
    QTimer::singleShot(delay->second, Qt::PreciseTimer, s, [s, Text] {
        if (s->state() == QAbstractSocket::ConnectedState) s->write(Text);
    });
}

void ScriptedPeer::FeedEndless(QTcpSocket* s) {
    // Keep about a megabyte in flight: the peer's own memory stays small.
    if (s->state() != QAbstractSocket::ConnectedState || s->bytesToWrite() > (1 << 20)) return;
    const int lines = std::max(1, int((256 << 10) / std::max<qsizetype>(1, EndlessLine.size())));
    QByteArray batch;
    batch.reserve(EndlessLine.size() * lines);
    for (int i = 0; i < lines; ++i) batch += EndlessLine;
    EndlessBytesSent += batch.size();
    s->write(batch);
}

void ScriptedPeer::DropClients() {
    for (QTcpSocket* s : FSockets) s->disconnectFromHost();
}

std::vector<std::string> ScriptedPeer::Verbs() const {
    std::vector<std::string> v;
    for (const std::string& c : Commands) v.push_back(c.substr(0, c.find_first_of(" :")));
    return v;
}

int ScriptedPeer::Count(const std::string& Verb) const {
    std::vector<std::string> v = Verbs();
    return int(std::count(v.begin(), v.end(), Verb));
}

RecordingClient::RecordingClient() {
    // Each handler fills its typed record and adds one string to Events, so tests can check both
    // contents and order across event kinds.
    OnStateChange = [this](TWkCustomSmtpClient*, TWkSmtpStates s) {
        States.push_back(s);
        Events.push_back("state:" + std::to_string(s));
    };
    OnTaskComplete = [this](TWkCustomSmtpClient*, TWkSmtpTasks t) {
        Tasks.push_back(t);
        Events.push_back("task:" + std::to_string(t));
    };
    OnResponse = [this](TWkCustomSmtpClient*, TWkSmtpStates to, int code, const AnsiString& text) {
        Responses.emplace_back(to, code, text);
        Events.push_back("response:" + std::to_string(to) + ":" + std::to_string(code));
    };
    OnMultiLineResponse = [this](TWkCustomSmtpClient*, TWkSmtpStates to, TStringList* lines) {
        MultiLines.emplace_back(to, lines->Lines());
        Events.push_back("multi:" + std::to_string(to) + ":" + std::to_string(lines->Count()));
    };
    OnProgress = [this](TWkCustomSmtpClient*, uint32_t n) { Events.push_back("progress:" + std::to_string(n)); };
    OnConnectError = [this](TWkCustomSmtpClient*, int code, const AnsiString&) {
        Events.push_back("connecterror:" + std::to_string(code));
    };
    OnError = [this](TObject*, int, int code, const AnsiString&) { Events.push_back("error:" + std::to_string(code)); };
    OnIdleTimeout = [this](TObject*, int, bool&) {
        ++IdleTimeouts;
        Events.push_back("idle");
    };
}

RecordingClient::~RecordingClient() = default;

bool RecordingClient::Has(const std::string& Event) const { return IndexOf(Event) >= 0; }

int RecordingClient::Count(const std::string& Prefix) const {
    return int(std::count_if(Events.begin(), Events.end(),
                             [&](const std::string& e) { return e.compare(0, Prefix.size(), Prefix) == 0; }));
}

int RecordingClient::IndexOf(const std::string& Event) const {
    auto it = std::find(Events.begin(), Events.end(), Event);
    return it == Events.end() ? -1 : int(it - Events.begin());
}

void RecordingClient::PutChunk(const AnsiString& Chunk) {
    Chunks.push_back(Chunk);
    TWkSmtpClient::PutChunk(Chunk);
}

void RecordingClient::AtMailFromReply(std::function<void(TWkCustomSmtpClient*)> Probe) {
    // The current handler is captured and called first, so recording stays in place; each call
    // wraps the previous handlers once more.
    auto record = OnResponse;
    OnResponse = [record, Probe](TWkCustomSmtpClient* c, TWkSmtpStates s, int code, const AnsiString& t) {
        record(c, s, code, t);
        if (s == ssMailFrom) Probe(c);
    };
}

ExceptionCatcher::ExceptionCatcher() {
    WkSetApplicationExceptionHandler([this](std::exception_ptr e) {
        try {
            // The exception is rethrown to read it; anything not derived from std::exception is
            // recorded as "?".
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            Texts.push_back(x.what());
        } catch (...) {
            Texts.push_back("?");
        }
    });
}

// Clearing the handler on destruction keeps it from writing into Texts after this object is gone.
ExceptionCatcher::~ExceptionCatcher() { WkSetApplicationExceptionHandler(nullptr); }

void FillSimpleMessage(TWkMailMessage* Msg, const AnsiString& To, const std::vector<AnsiString>& Lines) {
    Msg->NewMessage();
    Msg->From = "Alice <alice@localhost>";
    if (!To.empty()) Msg->MailTo->Add(To);
    Msg->Subject = "Test";
    for (const AnsiString& l : Lines) Msg->Body->WriteLine(l);
}
