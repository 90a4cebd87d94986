/*
 * Implements the scripted POP3 peer and the recording client declared in the header. The peer
 * listens on a loopback port and greets each accepted socket. It splits the incoming bytes into
 * lines and answers each line from a queue keyed by the whole line or by its verb, falling back to
 * "+OK". The recording client installs one lambda per event in its constructor. Each lambda
 * appends one text to Events and then calls the matching After hook, so a test can chain the next
 * command from inside a handler. The free helpers copy a message stream's bytes and give a client
 * its credentials and short timings.
 */
#include "Pop3TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Pop3Peer::Pop3Peer() {
    // Port 0 lets the system pick a free port, which Port() and Host() then report.
    FServer.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&FServer, &QTcpServer::newConnection, this, [this] { OnConnection(); });
}

Pop3Peer::~Pop3Peer() {
    for (QTcpSocket* s : FSockets) {
        // Dropping this object's connections before abort keeps any signal that abort raises from
        // reaching the lambdas of a peer that is being destroyed.
        QObject::disconnect(s, nullptr, this, nullptr);
        s->abort();
    }
}

void Pop3Peer::CloseClient() {
    for (QTcpSocket* s : FSockets) {
        // Flushing first pushes any queued reply onto the wire before the close begins.
        s->flush();
        s->disconnectFromHost();
    }
}

void Pop3Peer::Send(const QByteArray& Bytes) {
    for (QTcpSocket* s : FSockets)
        if (s->state() == QAbstractSocket::ConnectedState) {
            s->write(Bytes);
            s->flush();
        }
}

void Pop3Peer::OnConnection() {
    // One newConnection signal can stand for several pending sockets, so the loop takes them until
    // nextPendingConnection returns null.
    while (QTcpSocket* s = FServer.nextPendingConnection()) {
        ++Connections;
        FSockets.push_back(s);
        // FBuffer is one buffer for all sockets, so each new connection starts without a partial
        // line left by an earlier session.
        FBuffer.clear();
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { OnData(s); });
        if (!Greeting.isEmpty()) s->write(Greeting);
    }
}

void Pop3Peer::OnData(QTcpSocket* s) {
    FBuffer += s->readAll();
    int nl;
    // Only complete LF-terminated lines are taken. Bytes after the last LF stay in FBuffer until
    // the next readyRead adds to them.
    while ((nl = FBuffer.indexOf('\n')) >= 0) {
        QByteArray line = FBuffer.left(nl);
        FBuffer.remove(0, nl + 1);
        if (line.endsWith('\r')) line.chop(1);
        std::string l = line.toStdString();
        Commands.push_back(l);
        // The verb is the text up to the first space; with no space, find gives npos and substr
        // keeps the whole line. Upper-casing lets "retr 2" use a "RETR" queue.
        std::string verb = l.substr(0, l.find(' '));
        for (char& c : verb) c = char(toupper((unsigned char)c));
        Step step{"+OK\r\n", false};
        // For "RETR 2", the "RETR 2" queue is used while it has entries, then the "RETR" queue.
        // With neither, the default "+OK\r\n" is sent. Each scripted step is popped, so it answers
        // exactly one command.
        auto it = FReplies.find(l);
        if (it == FReplies.end() || it->second.empty()) it = FReplies.find(verb);
        if (it != FReplies.end() && !it->second.empty()) {
            step = it->second.front();
            it->second.pop_front();
        } else if (verb == "QUIT") {
            step = {"+OK bye\r\n", CloseOnQuit};
        }
        // An empty Text sends nothing, which lets a test script a server that stays silent.
        if (!step.Text.isEmpty()) s->write(step.Text);
        if (step.Close) {
            s->flush();
            s->disconnectFromHost();
            // Lines still buffered after a closing step are not answered; the next connection
            // clears them.
            return;
        }
    }
}

RecordingPop3::RecordingPop3() {
    // Notices keeps the raw state, and Events keeps its numeric value as "state:N".
    OnStateChange = [this](TWkCustomPop3Client*, TWkPop3States s) {
        Notices.push_back(s);
        Events.push_back("state:" + std::to_string(int(s)));
    };
    OnResponse = [this](TWkCustomPop3Client*, TWkPop3States st, const AnsiString& code, const AnsiString& text) {
        Events.push_back("resp:" + std::to_string(int(st)) + ":" + code + ":" + text);
        // The hook runs after the event is recorded, so inside the hook Events.back() is this
        // event. AppFetch relies on this for task events.
        if (AfterResponse) AfterResponse(code);
    };
    OnMultiLineResponse = [this](TWkCustomPop3Client*, TWkPop3States st, TStringList* l) {
        Events.push_back("multi:" + std::to_string(int(st)) + ":" + std::to_string(l->Count()));
        // Lines is replaced, not appended to, so it always holds the last list delivered.
        Lines = l->Lines();
    };
    OnMessage = [this](TWkCustomPop3Client*, TWkMailMessage* m) {
        Events.push_back("msg");
        // The text is copied while the event runs, before the client can reuse the message object.
        MessageTexts.push_back(MessageText(m));
        if (AfterMessage) AfterMessage();
    };
    OnTop = [this](TWkCustomPop3Client*, TWkMailMessage*) { Events.push_back("top"); };
    OnTaskComplete = [this](TWkCustomPop3Client*, TWkPop3Tasks t, TStringList* l) {
        Events.push_back("task:" + std::to_string(int(t)) + ":" + std::to_string(l->Count()));
        Lines = l->Lines();
        if (AfterTaskComplete) AfterTaskComplete();
    };
    OnError = [this](TObject*, int, int code, const AnsiString& text) {
        Events.push_back("error:" + std::to_string(code) + ":" + text);
        if (AfterError) AfterError();
    };
}

bool RecordingPop3::Has(const std::string& prefix) const { return Count(prefix) > 0; }

int RecordingPop3::Count(const std::string& prefix) const { return int(Matching(prefix).size()); }

std::vector<std::string> RecordingPop3::Matching(const std::string& prefix) const {
    std::vector<std::string> r;
    // A prefix match: an empty prefix matches every event, and an event shorter than the prefix
    // never matches.
    for (const auto& e : Events)
        if (e.compare(0, prefix.size(), prefix) == 0) r.push_back(e);
    return r;
}

AnsiString MessageText(TWkMailMessage* m) {
    TWkAnsiTextStream* ts = m->MessageStream;
    // A message without a stream yields empty text.
    if (!ts) return AnsiString();
    int64_t size = ts->GetSize();
    char* mem = ts->DirectMemory();
    // A null buffer or size 0 gives empty text. Otherwise exactly size bytes are copied, so NUL
    // bytes inside the message are kept.
    return mem && size > 0 ? AnsiString(mem, size_t(size)) : AnsiString();
}

void PrepareSessionClient(RecordingPop3& C) {
    C.UserName = "bob";
    C.Password = "bob-secret";
    // Timings are in milliseconds, as the header's note on the 500 ms silence and 300 ms connect
    // limits states.
    C.SetTimerInterval(20);
    C.SetSilenceTimeout(500);
    C.SetConnectTimeout(300);
}
