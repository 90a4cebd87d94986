// The socket layer: line delivery, close and error notices, byte counters,
// the idle timer, posted messages, exception routing and the logs.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "EventLoop.h"
#include "Loopback.h"
#include "WkSock.h"
#include "WkUtils.h"

namespace {

// A peer whose bytes the test writes itself.
class RawPeer {
public:
    // Port 0 lets the system pick a free port. Each accepted connection replaces Sock, and every
    // byte it reads is appended to Received.
    RawPeer() {
        Server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&Server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = Server.nextPendingConnection()) {
                Sock = s;
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] { Received += s->readAll(); });
            }
        });
    }
    // The text names its own port, which a connect prefers over DefaultPort.
    AnsiString Host() const { return "127.0.0.1:" + std::to_string(Server.serverPort()); }
    // Sock must already be set, so tests wait for the accept first.
    void Send(const QByteArray& b) {
        Sock->write(b);
        Sock->flush();
    }
    void Close() {
        // Flushing before disconnectFromHost sends queued bytes ahead of the close, which the
        // cases closing inside a line rely on.
        Sock->flush();
        Sock->disconnectFromHost();
    }
    QTcpServer Server;
    QTcpSocket* Sock = nullptr;
    QByteArray Received;
};

// One record per callback, in arrival order. value holds the status, the error code or the posted
// LParam, depending on kind.
struct Notice {
    enum Kind { Line, Status, Error, Posted, Idle } kind;
    AnsiString text;
    int value;
};

// Records each callback in Got and then runs the base handling, so the component's own reaction to
// a status or error still happens.
class LineClient : public TWkCustomClient {
public:
    std::vector<Notice> Got;
    std::function<void(const AnsiString&)> OnLine;
    void DoReadLine(int Socket, const AnsiString& Line) override {
        // Lines for any socket other than the client's current one are ignored.
        if (Socket != GetSocketHandle()) return;
        Got.push_back({Notice::Line, Line, 0});
        // OnLine runs after the line is recorded, so a handler that aborts still leaves its line
        // in Got.
        if (OnLine) OnLine(Line);
    }
    void DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Conn) override {
        Got.push_back({Notice::Status, "", int(Status)});
        TWkCustomClient::DoStatus(Socket, Status, Conn);
    }
    void DoError(int Socket, int ErrCode, const AnsiString& ErrStr) override {
        Got.push_back({Notice::Error, ErrStr, ErrCode});
        TWkCustomClient::DoError(Socket, ErrCode, ErrStr);
    }
    void WndProc(TMessage& M) override {
        // WM_USER + 7 is this test's own message. Its LParam is recorded and the message is not
        // passed to the base window procedure.
        if (M.Msg == WM_USER + 7) {
            Got.push_back({Notice::Posted, "", int(M.LParam)});
            return;
        }
        TWkCustomClient::WndProc(M);
    }
    std::vector<AnsiString> LinesGot() const {
        std::vector<AnsiString> r;
        for (auto& n : Got)
            if (n.kind == Notice::Line) r.push_back(n.text);
        return r;
    }
    int StatusCount(TWkStatusType s) const {
        int c = 0;
        for (auto& n : Got)
            if (n.kind == Notice::Status && n.value == s) ++c;
        return c;
    }
};

class SockTest : public ::testing::Test {
protected:
    void Connect(bool strip) {
        // DefaultPort is not used here, because Peer.Host names its port.
        Client.DefaultPort = 1;
        Client.SocketDefaults.StripLineTerminator = strip;
        Client.ccConnectSocket(Peer.Host());
        ASSERT_TRUE(WaitFor([&] { return Client.GetConnected() && Peer.Sock; }));
    }
    // Peer is declared before Client, so Client is destroyed first, while the server still exists.
    RawPeer Peer;
    LineClient Client;
};

TEST_F(SockTest, LinesAreSplitAcrossChunksAndStrippedOrKept) {
    struct Case {
        bool strip;
        std::vector<QByteArray> chunks;
        std::vector<AnsiString> lines;
        std::vector<int> errors;  // reported before the close notice
    };
    // Ten bytes over the line limit and never ended, so this line can only be dropped.
    const QByteArray longer(int(WkMaxLineBuf) + 10, 'z');
    // The first two cases split a line and its CR LF across three chunks. The line is still
    // joined, and when not stripped its terminator is kept as it came, CR LF or a lone LF.
    const std::vector<Case> cases = {
        {true, {"a\r\nb", "c\r", "\nd\n"}, {"a", "bc", "d"}, {}},
        {false, {"a\r\nb", "c\r", "\nd\n"}, {"a\r\n", "bc\r\n", "d\n"}, {}},
        // a CR elsewhere stays; an empty line is a line; bytes 0 and 0xFF pass
        {true, {QByteArray("x\ry\r\n\r\n\0\xff\r\n", 11)}, {"x\ry", "", AnsiString("\0\xff", 2)}, {}},
        // a close inside a line: the bytes make no line, the connection broke (once)
        {true, {"last\r\npartial"}, {"last"}, {WSAECONNRESET}},
        {false, {"last\r\npartial\r"}, {"last\r\n"}, {WSAECONNRESET}},
        {true, {"ok\r\n" + longer}, {"ok"}, {WkErrLineTooLong}},
    };
    for (const Case& c : cases) {
        // Each case gets its own client and peer, so notices start empty.
        LineClient client;
        RawPeer peer;
        client.SocketDefaults.StripLineTerminator = c.strip;
        client.ccConnectSocket(peer.Host());
        ASSERT_TRUE(WaitFor([&] { return client.GetConnected() && peer.Sock; }));
        for (const QByteArray& ch : c.chunks) {
            peer.Send(ch);
            // The pause lets each chunk be read on its own, which exercises joining across reads.
            Pump(20);
        }
        peer.Close();
        // After the single close notice, the checks below require it to be the last callback and
        // the handle to be freed to -1.
        ASSERT_TRUE(WaitFor([&] { return client.StatusCount(stDisconnect) == 1; }));
        EXPECT_EQ(client.LinesGot(), c.lines);
        std::vector<int> errors;
        for (auto& n : client.Got)
            if (n.kind == Notice::Error) errors.push_back(n.value);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(client.Got.back().kind, Notice::Status);
        EXPECT_EQ(client.Got.back().value, stDisconnect);
        EXPECT_EQ(client.GetSocketHandle(), -1);
        EXPECT_FALSE(client.GetConnected());
    }
}

TEST_F(SockTest, LineOverOneMebibyteIsDroppedAndReported) {
    Connect(true);
    // With stripping on, a line of exactly WkMaxLineBuf bytes is delivered and one more byte drops
    // it, so the terminator does not count toward the limit.
    QByteArray exact(int(WkMaxLineBuf), 'e');
    QByteArray over(int(WkMaxLineBuf) + 1, 'o');
    Peer.Send("before\r\n" + exact + "\r\n" + over + "\r\nafter\r\n");
    // Three lines, because the over-long line is dropped whole rather than cut.
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 3; }));
    std::vector<AnsiString> lines = Client.LinesGot();
    EXPECT_EQ(lines[0], "before");
    EXPECT_EQ(lines[1].size(), WkMaxLineBuf);
    EXPECT_EQ(lines[2], "after");
    int errors = 0;
    for (auto& n : Client.Got)
        if (n.kind == Notice::Error) {
            ++errors;
            EXPECT_EQ(n.value, 8001);
            EXPECT_EQ(n.text, "Received line too long, exceeds MaxLineBuf");
        }
    EXPECT_EQ(errors, 1);
    // A line that never ends is reported once, without keeping its bytes.
    Peer.Send(QByteArray(3 * int(WkMaxLineBuf), 'x'));
    Peer.Send("\r\nok\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 4; }));
    EXPECT_EQ(Client.LinesGot()[3], "ok");
    // Dropping a line does not close the connection.
    EXPECT_TRUE(Client.GetConnected());
}

// Only the first failure of a connection is reported: over-long lines after
// the first are dropped silently, and the close inside one adds nothing.
TEST_F(SockTest, OverlongLinesAreReportedOncePerConnection) {
    Connect(true);
    const QByteArray over(int(WkMaxLineBuf) + 1, 'z');
    // Two over-long ended lines and an unended one follow. Only the first of them gives an error.
    Peer.Send("ok\r\n" + over + "\r\n" + over + "\r\nnext\r\n" + over);
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 2; }));
    // Lets the unended tail arrive before the close, so the close falls inside it.
    Pump(20);
    Peer.Close();
    ASSERT_TRUE(WaitFor([&] { return Client.StatusCount(stDisconnect) == 1; }));
    EXPECT_EQ(Client.LinesGot(), (std::vector<AnsiString>{"ok", "next"}));
    int errors = 0;
    for (auto& n : Client.Got)
        if (n.kind == Notice::Error) {
            ++errors;
            EXPECT_EQ(n.value, WkErrLineTooLong);
        }
    EXPECT_EQ(errors, 1);
}

TEST_F(SockTest, ByteCountersAndProgressNotices) {
    Client.SetTimerInterval(20);
    Connect(true);
    Peer.Send("12345\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 1; }));
    // Seven bytes: the counter includes the CR LF even though the line is delivered stripped.
    EXPECT_EQ(Client.scStatusSnapshot(Client.GetSocketHandle()).BytesReceived, 7u);
    Client.scResetStats(Client.GetSocketHandle());
    EXPECT_EQ(Client.scStatusSnapshot(Client.GetSocketHandle()).BytesReceived, 0u);
    // HELLO with CR LF is also seven bytes, checked below on both sides.
    Client.scPutString(Client.GetSocketHandle(), "HELLO\r\n");
    ASSERT_TRUE(WaitFor([&] { return Peer.Received == "HELLO\r\n"; }));
    ASSERT_TRUE(WaitFor([&] { return Client.scStatusSnapshot(Client.GetSocketHandle()).BytesSent == 7u; }));
    ASSERT_TRUE(WaitFor([&] { return Client.StatusCount(stProgress) >= 1; }));
    int progress = Client.StatusCount(stProgress);
    Pump(120);  // nothing moves: no further progress notices
    EXPECT_EQ(Client.StatusCount(stProgress), progress);
}

TEST_F(SockTest, IdleTimeoutRepeatsUntilDataMovesOrReset) {
    Client.SetTimerInterval(20);
    int idle = 0;
    bool resetNext = false;
    // The handler checks that it gets the client and its current handle. Setting reset from
    // resetNext lets the test choose whether the idle time restarts.
    Client.OnIdleTimeout = [&](TObject* sender, int socket, bool& reset) {
        EXPECT_EQ(sender, &Client);
        EXPECT_EQ(socket, Client.GetSocketHandle());
        ++idle;
        reset = resetNext;
    };
    Connect(true);
    Pump(200);
    EXPECT_EQ(idle, 0);  // no time-out set
    Client.SetIdleTimeout(60);
    ASSERT_TRUE(WaitFor([&] { return idle >= 3; }));  // every tick once idle
    EXPECT_TRUE(Client.GetConnected());               // never closed for idleness
    resetNext = true;
    // before is read first, so the wait sees exactly the one call made with reset set.
    int before = idle;
    ASSERT_TRUE(WaitFor([&] { return idle == before + 1; }));
    Pump(30);
    EXPECT_EQ(idle, before + 1);  // Reset restarted the idle time
    resetNext = false;
    Peer.Send("x\r\n");  // data moving restarts it as well
    int afterData = idle;
    Pump(40);
    // The data restarts the idle clock, so within 40, under the time-out of 60, at most one call
    // that was already due can come.
    EXPECT_LE(idle, afterData + 1);
}

TEST_F(SockTest, ConnectFailuresUseWinsockNumbers) {
    // A port with no listener.
    QTcpServer tmp;
    // The port comes from a listener that is closed again, so a connect to it is refused.
    tmp.listen(QHostAddress::LocalHost, 0);
    AnsiString host = "127.0.0.1:" + std::to_string(tmp.serverPort());
    tmp.close();
    LineClient c;
    c.ccConnectSocket(host);
    // The refusal comes as an error notice, not an exception, with the Winsock number and its
    // text.
    ASSERT_TRUE(WaitFor([&] { return !c.Got.empty(); }));
    ASSERT_EQ(c.Got[0].kind, Notice::Error);
    EXPECT_EQ(c.Got[0].value, 10061);
    EXPECT_EQ(c.Got[0].text, "Connection refused");
    // Closing the failed socket frees its handle.
    c.ccCloseSocket(c.GetSocketHandle());
    EXPECT_EQ(c.GetSocketHandle(), -1);

    // Host texts that cannot be read throw at once instead of giving a notice. The code is
    // host-not-found or invalid-argument, as in the HostText cases.
    for (const char* bad : {"", "   ", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:70000", "[::1"}) {
        try {
            c.ccConnectSocket(bad);
            ADD_FAILURE() << "no exception for '" << bad << "'";
        } catch (const EWkWinSockError& e) {
            EXPECT_TRUE(e.ErrCode == 11001 || e.ErrCode == 10022) << bad;
        }
    }
    // A handle of -1 and one the client never opened both throw the no-socket error.
    EXPECT_THROW(c.scPutString(-1, "X\r\n"), EWkNoSocketError);
    try {
        c.scPutString(12345, "X");
    } catch (const EWkNoSocketError& e) {
        EXPECT_STREQ(e.what(), "Socket not assigned");
    }
}

// The socket layer's own ends of a connection: each is one error, nothing more
// comes in or goes out, and a connected socket then closes.
TEST_F(SockTest, TimeOutsAndAbortEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(LineClient&)> cause;
        int error;
        int disconnects;
    };
    UnansweredPort unanswered;
    const Case cases[] = {
        {"connect never answered", nullptr, WSAETIMEDOUT, 0},
        {"silence", [](LineClient& c) { c.scSetSilenceTimeout(c.GetSocketHandle(), 150); }, WSAETIMEDOUT, 1},
        {"abort", [](LineClient& c) { c.ccAbortSocket(c.GetSocketHandle(), WkErrBadReply); }, WkErrBadReply, 1},
    };
    // The unanswered connect ends with its error and no close notice. The other two end a live
    // connection, so exactly one close notice follows.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RawPeer peer;
        LineClient c;
        c.SetTimerInterval(20);
        // Only the first case reaches the connect time-out, since the other two are connected long
        // before it.
        c.SetConnectTimeout(200);
        c.SocketDefaults.StripLineTerminator = true;
        if (!k.cause) {
            c.ccConnectSocket(unanswered.Host());
        } else {
            c.ccConnectSocket(peer.Host());
            ASSERT_TRUE(WaitFor([&] { return c.GetConnected() && peer.Sock; }));
            // queued is delivered before the cause is set, which shows that earlier lines stay
            // delivered after an abort.
            peer.Send("queued\r\n");
            Pump(20);
            // The cause runs inside the handler of each later line, so it acts while a line is
            // being delivered.
            c.OnLine = [&](const AnsiString&) { k.cause(c); };
            peer.Send("one\r\ntwo\r\n");  // "two" is dropped by an abort after "one"
        }
        ASSERT_TRUE(WaitFor(
            [&] {
                for (auto& n : c.Got)
                    if (n.kind == Notice::Error) return true;
                return false;
            },
            3000));
        // The extra pump gives any second error, extra line or late close notice time to appear
        // before the counts are checked.
        Pump(60);
        std::vector<int> errors;
        for (auto& n : c.Got)
            if (n.kind == Notice::Error) errors.push_back(n.value);
        EXPECT_EQ(errors, std::vector<int>{k.error});
        EXPECT_EQ(c.StatusCount(stDisconnect), k.disconnects);
        EXPECT_FALSE(c.GetConnected());
        if (k.error == WkErrBadReply) {
            // two was already received but is not delivered after the abort.
            EXPECT_EQ(c.LinesGot(), (std::vector<AnsiString>{"queued", "one"}));
        }
        // A connected socket is freed after its close notice.
        if (k.disconnects) EXPECT_EQ(c.GetSocketHandle(), -1);
    }
}

TEST_F(SockTest, SilenceClockRunsFromTheLastByte) {
    Client.SetTimerInterval(20);
    Connect(true);
    // 200 is longer than the 100 between lines, so the clock never runs out while lines keep
    // coming.
    Client.scSetSilenceTimeout(Client.GetSocketHandle(), 200);
    for (int i = 0; i < 5; ++i) {
        Pump(100);
        Peer.Send("tick\r\n");
    }
    Pump(60);
    EXPECT_TRUE(Client.GetConnected());
    // 0 turns the silence check off, so 300 without bytes keeps the connection.
    Client.scSetSilenceTimeout(Client.GetSocketHandle(), 0);
    Pump(300);
    EXPECT_TRUE(Client.GetConnected());
    EXPECT_EQ(Client.LinesGot().size(), 5u);
}

// What is queued is not what has left: the socket counts the bytes not yet written, and the idle
// and silence clocks run from bytes that left. A peer that stops reading is idle, and then
// silent, however much is still queued for it; a peer that reads gets every byte.
TEST_F(SockTest, UnwrittenBytesAreCountedAndQueueingIsNoActivity) {
    QTcpServer deaf;
    deaf.listen(QHostAddress::LocalHost, 0);
    QTcpSocket* never = nullptr;
    QObject::connect(&deaf, &QTcpServer::newConnection, [&] {
        never = deaf.nextPendingConnection();
        // Small read and receive buffers, with no readyRead handler, make this peer stop taking
        // bytes early.
        never->setReadBufferSize(16 << 10);
        never->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 << 10);
    });
    LineClient c;
    c.SetTimerInterval(20);
    int idle = 0;
    c.OnIdleTimeout = [&](TObject*, int, bool&) { ++idle; };
    c.ccConnectSocket("127.0.0.1:" + std::to_string(deaf.serverPort()));
    ASSERT_TRUE(WaitFor([&] { return c.GetConnected() && never; }));
    const int h = c.GetSocketHandle();
    const AnsiString block(4 << 20, 'x');
    c.scPutString(h, block);
    c.scPutString(h, block);
    // Two 4 MiB blocks are all counted as still to write right after queueing, before anything
    // leaves.
    EXPECT_EQ(c.scBytesToWrite(h), uint64_t(8 << 20));
    // The kernel takes what it can; then nothing leaves.
    ASSERT_TRUE(WaitFor([&] {
        const uint64_t w = c.scBytesWritten(h);
        Pump(100);
        // A written count that stays put over a pump of 100 marks the kernel as full.
        return w > 0 && c.scBytesWritten(h) == w;
    }));
    // The queued bytes split between written and still to write, and the two add up to the 8 MiB.
    EXPECT_EQ(c.scBytesToWrite(h) + c.scBytesWritten(h), uint64_t(8 << 20));
    EXPECT_GT(c.scBytesToWrite(h), 0u);
    // The idle time-out is shorter than the silence one, so an idle call comes before the close.
    c.SetIdleTimeout(200);
    c.scSetSilenceTimeout(h, 600);
    // More queued all the time: still idle, then silent.
    QTimer more;
    QObject::connect(&more, &QTimer::timeout, [&] {
        // The handle check stops the queueing once the silence close has freed the socket.
        if (c.GetSocketHandle() == h) c.scPutString(h, "more\r\n");
    });
    more.start(30);
    ASSERT_TRUE(WaitFor([&] { return idle > 0; }, 3000));
    int error = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Notice& n : c.Got)
                if (n.kind == Notice::Error) error = n.value;
            return error != 0;
        },
        3000));
    more.stop();
    // The silence time-out ends the connection with WSAETIMEDOUT even while bytes are still
    // queued.
    EXPECT_EQ(error, WSAETIMEDOUT);
    EXPECT_FALSE(c.GetConnected());

    // A peer that reads: every queued byte leaves.
    Connect(true);
    const int g = Client.GetSocketHandle();
    Client.scPutString(g, block);
    ASSERT_TRUE(WaitFor([&] { return Client.scBytesToWrite(g) == 0; }, 5000));
    // All 4 MiB count as written once nothing is left to write.
    EXPECT_EQ(Client.scBytesWritten(g), uint64_t(4 << 20));
    ASSERT_TRUE(WaitFor([&] { return Peer.Received.size() == (4 << 20); }, 5000));
}

// A raised line limit lets a long line through; what is left unread counts.
TEST_F(SockTest, LineLimitPerSocketAndPendingBytes) {
    Connect(true);
    const int h = Client.GetSocketHandle();
    // Raises only this socket's limit, to 4 MiB, so the 3 MiB line below is delivered rather than
    // dropped.
    Client.scSetLineLimit(h, 4u << 20);
    const QByteArray big(3 << 20, 'b');
    uint64_t pendingAtFirst = 0;
    Client.OnLine = [&](const AnsiString& l) {
        // Read while first is being handled, when the rest has been received but not yet
        // delivered, so the count is above 0.
        if (l == "first") pendingAtFirst = Client.scReceivedPending(h);
    };
    Peer.Send("first\r\n" + big + "\r\nlast\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 3; }));
    EXPECT_EQ(Client.LinesGot()[1].size(), big.size());
    EXPECT_GT(pendingAtFirst, 0u);
    EXPECT_EQ(Client.scReceivedPending(h), 0u);
    // No error notices at all, because the raised limit covers the big line.
    for (auto& n : Client.Got) EXPECT_NE(n.kind, Notice::Error);
}

TEST_F(SockTest, DefaultPortUsedWithoutPortInHostText) {
    // The text below has no port, so the connect takes DefaultPort, set to the peer's port.
    Client.DefaultPort = Peer.Server.serverPort();
    Client.ccConnectSocket("127.0.0.1");
    ASSERT_TRUE(WaitFor([&] { return Client.GetConnected(); }));
}

// The reading a connect makes of a host text, offered on its own for checking a setting.
TEST(HostText, SplitAsAConnectReadsIt) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        int error;
    } cases[] = {
        {"mail.example.dk", true, "mail.example.dk", 25, 0},
        {" mail.example.dk:587 ", true, "mail.example.dk", 587, 0},
        {"[::1]:2525", true, "::1", 2525, 0},
        {"[::1]", false, "", 0, WSAEINVAL},  // brackets ask for a port
        {"::1", true, "::1", 25, 0},
        {"host:65535", true, "host", 65535, 0},
        {"host:1", true, "host", 1, 0},
        {"", false, "", 0, WSAHOST_NOT_FOUND},
        {":25", false, "", 0, WSAHOST_NOT_FOUND},
        {"host:", false, "", 0, WSAEINVAL},
        {"host:0", false, "", 0, WSAEINVAL},
        {"host:65536", false, "", 0, WSAEINVAL},
        {"host:99999", false, "", 0, WSAEINVAL},
        {"host:25x", false, "", 0, WSAEINVAL},
        {"[::1]x", false, "", 0, WSAEINVAL},
        {"[::1", false, "", 0, WSAHOST_NOT_FOUND},
    };
    // Blanks around the text are trimmed, and a bracketed host needs a colon and a port after it.
    // Several colons without brackets are all host. Ports run from 1 to 65535 and must be all
    // digits. An empty host or an unclosed bracket is host-not-found, and a bad port is
    // invalid-argument.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        AnsiString host;
        uint16_t port = 0;
        // Returns 0 and fills host and port, or returns a Winsock code. 25 is the port used when
        // the text has none.
        const int error = ReadHostText(c.text, 25, host, port);
        ASSERT_EQ(error == 0, c.ok);
        EXPECT_EQ(error, c.error);
        // host and port are checked only on success.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST_F(SockTest, PostedMessagesKeepTheirPlaceBetweenLines) {
    Connect(true);
    // A message posted while line 1 is handled comes before line 2.
    Client.OnLine = [&](const AnsiString& l) {
        if (l == "1") Client.PostMessage(WM_USER + 7, 0, 100);
        if (l == "3") {
            Client.PostMessage(WM_USER + 7, 0, 300);
            Client.PostMessage(WM_USER + 7, 0, 301);
        }
    };
    Peer.Send("1\r\n2\r\n3\r\n4\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 4; }));
    // Lets any late post be handled before the order is read.
    Pump(20);
    std::vector<std::string> order;
    for (auto& n : Client.Got) {
        if (n.kind == Notice::Line) order.push_back("L" + n.text);
        if (n.kind == Notice::Posted) order.push_back("P" + std::to_string(n.value));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"L1", "P100", "L2", "L3", "P300", "P301", "L4"}));
}

TEST_F(SockTest, LinesKeepFlowingInsideANestedLoop) {
    Connect(true);
    bool nestedSawRest = false;
    Client.OnLine = [&](const AnsiString& l) {
        if (l == "1") {
            // Like a modal dialog opened from a handler: line 2 was already
            // queued, line 3 arrives while the dialog is open.
            Peer.Send("3\r\n");
            nestedSawRest = WaitFor([&] { return Client.LinesGot().size() >= 3; }, 3000);
        }
    };
    Peer.Send("1\r\n2\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 3; }));
    EXPECT_TRUE(nestedSawRest);
    // Each line arrives exactly once and in order, though two of them came inside the nested loop.
    EXPECT_EQ(Client.LinesGot(), (std::vector<AnsiString>{"1", "2", "3"}));
}

TEST_F(SockTest, ExceptionsFromCallbacksAreRouted) {
    std::vector<std::string> appSaw;
    // Exceptions passed to the application are rethrown here only to record their text.
    WkSetApplicationExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            appSaw.push_back(x.what());
        }
    });
    std::vector<std::pair<int, AnsiString>> onError;
    Client.OnError = [&](TObject*, int, int code, const AnsiString& text) { onError.push_back({code, text}); };
    Connect(true);
    // Only the socket layer's own kinds are connection errors; the mail
    // components' family (guards, message errors) goes to the application.
    Client.OnLine = [&](const AnsiString& l) {
        if (l == "mail") throw EWkBaseException("mail kind");
        if (l == "sock") throw EWkWinSockError(10054, "Connection reset by peer");
        // scPutString on -1 throws the no-socket error inside the handler, and that counts as a
        // socket-layer error.
        if (l == "nosock") Client.scPutString(-1, "X\r\n");
        if (l == "other") throw std::runtime_error("other kind");
    };
    Peer.Send("mail\r\nsock\r\nnosock\r\nother\r\nfine\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 5; }));
    Pump(20);
    // Cleared so no later code calls a handler that captures this test's locals.
    WkSetApplicationExceptionHandler(nullptr);
    const std::vector<std::pair<int, AnsiString>> expected = {{10054, "Connection reset by peer"},
                                                              {10038, "Socket not assigned"}};
    // Socket-layer errors reach OnError with their code and text, and the no-socket error arrives
    // as 10038. The other two kinds go to the application handler, and the connection stays up.
    EXPECT_EQ(onError, expected);
    EXPECT_EQ(appSaw, (std::vector<std::string>{"mail kind", "other kind"}));
    EXPECT_TRUE(Client.GetConnected());

    // The same for a message posted to the component's window.
    struct Poster : LineClient {
        std::function<void()> OnPosted;
        void WndProc(TMessage& M) override {
            if (M.Msg == WM_USER + 9 && OnPosted)
                OnPosted();
            else
                LineClient::WndProc(M);
        }
    };
    appSaw.clear();
    onError.clear();
    WkSetApplicationExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            appSaw.push_back(x.what());
        }
    });
    Poster poster;
    // Shares the recording OnError so the routing can be checked for posted messages as well.
    poster.OnError = Client.OnError;
    int n = 0;
    poster.OnPosted = [&] {
        // The first post throws the application kind and the second the socket kind.
        if (++n == 1) throw EWkBaseException("posted mail kind");
        throw EWkWinSockError(10053, "posted socket kind");
    };
    poster.PostMessage(WM_USER + 9, 0, 0);
    poster.PostMessage(WM_USER + 9, 0, 0);
    Pump(20);
    WkSetApplicationExceptionHandler(nullptr);
    EXPECT_EQ(appSaw, (std::vector<std::string>{"posted mail kind"}));
    EXPECT_EQ(onError, (std::vector<std::pair<int, AnsiString>>{{10053, "posted socket kind"}}));
}

TEST_F(SockTest, ControlDestroyedInsideItsOwnHandlerIsSafe) {
    // Heap-allocated so its own handler can delete it. The fixture's Client is not used here.
    auto* c = new LineClient;
    c->ccConnectSocket(Peer.Host());
    ASSERT_TRUE(WaitFor([&] { return c->GetConnected() && Peer.Sock; }));
    bool deleted = false;
    c->OnLine = [&](const AnsiString&) {
        deleted = true;
        // Deleted inside the handler for a, while b and c are still to be delivered.
        delete c;
    };
    Peer.Send("a\r\nb\r\nc\r\n");
    ASSERT_TRUE(WaitFor([&] { return deleted; }));
    // Runs after the delete, so anything still queued for the client comes due once it is gone.
    Pump(30);
}

TEST(WkLogs, OffByDefaultAndSecretsMasked) {
    TWkCustomClient c;
    EXPECT_FALSE(c.DebugLog.GetEnabled());
    EXPECT_FALSE(c.EventLog.GetEnabled());
    // Both logs start disabled, and AddEvent while disabled stores nothing.
    c.EventLog.AddEvent(1, "x");
    EXPECT_TRUE(c.EventLog.Entries().empty());

    struct Case {
        const char* line;
        bool afterChallenge;
        const char* logged;
    };
    const Case cases[] = {
        {"PASS hunter2", false, "PASS ********"},
        {"pass hunter2", false, "pass ********"},
        {"APOP bob c4c9334bac560ecc979e58001b3e22fb", false, "APOP bob ********"},
        {"AUTH LOGIN", false, "AUTH LOGIN"},
        {"AUTH PLAIN AGJvYgBzZWNyZXQ=", false, "AUTH PLAIN ********"},
        {"Ym9i", true, "********"},  // user step of AUTH LOGIN
        {"USER bob", false, "USER bob"},
        {"RETR 1", false, "RETR 1"},
    };
    // The argument after PASS, APOP or AUTH PLAIN becomes eight stars, and the command keeps its
    // case. AUTH LOGIN alone is kept, a line sent after a challenge is masked whole, and other
    // commands pass unchanged.
    for (const Case& k : cases) EXPECT_EQ(TWkEventLog::MaskSecrets(k.line, k.afterChallenge), k.logged) << k.line;
}

TEST_F(SockTest, EventLogMasksAuthLoginStepsOnTheWire) {
    Client.EventLog.SetEnabled(true);
    Connect(false);
    int h = Client.GetSocketHandle();
    Client.scPutString(h, "AUTH LOGIN\r\n");
    // A 334 reply is a challenge, so the next line sent is logged masked.
    Peer.Send("334 VXNlcm5hbWU6\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 1; }));
    Client.scPutString(h, "Ym9i\r\n");
    Peer.Send("334 UGFzc3dvcmQ6\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 2; }));
    Client.scPutString(h, "c2VjcmV0\r\n");
    // 235 is not a challenge, so lines after it are logged as sent.
    Peer.Send("235 ok\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 3; }));
    // A POP3 SASL continuation is a challenge too.
    Client.scPutString(h, "AUTH LOGIN\r\n");
    Peer.Send("+ UGFzc3dvcmQ6\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 4; }));
    Client.scPutString(h, "cG9wc2VjcmV0\r\n");
    Peer.Send("+OK\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.LinesGot().size() == 5; }));
    // Two lines in one put are logged one by one: MAIL FROM in plain text and PASS masked by its
    // command.
    Client.scPutString(h, "MAIL FROM:<a@b>\r\nPASS x\r\n");
    AnsiString all;
    for (const AnsiString& e : Client.EventLog.Entries()) all += e + "\n";
    EXPECT_EQ(all.find("Ym9i"), AnsiString::npos) << all;
    EXPECT_EQ(all.find("c2VjcmV0"), AnsiString::npos) << all;
    EXPECT_EQ(all.find("cG9wc2VjcmV0"), AnsiString::npos) << all;
    // Sent lines are logged with a > prefix.
    EXPECT_NE(all.find("> AUTH LOGIN"), AnsiString::npos) << all;
    EXPECT_NE(all.find("> MAIL FROM:<a@b>"), AnsiString::npos) << all;
    EXPECT_NE(all.find("> PASS ********"), AnsiString::npos) << all;
}

TEST(WkUtilsQt, SafeYield) {
    TWkCustomClient c;
    int seen = 0;
    struct Probe : TWkCustomClient {
        int* seen;
        void WndProc(TMessage& m) override {
            if (m.Msg == WM_USER + 1)
                ++*seen;
            else
                TWkCustomClient::WndProc(m);
        }
    } probe;
    probe.seen = &seen;
    probe.PostMessage(WM_USER + 1, 0, 0);
    probe.PostMessage(WM_USER + 1, 0, 0);
    // Posting only queues the messages, and neither is handled until SafeYield processes the
    // queue.
    EXPECT_EQ(seen, 0);
    SafeYield();
    EXPECT_EQ(seen, 2);
    // WM_QUERYENDSESSION is answered at once with 1.
    EXPECT_EQ(probe.Perform(WM_QUERYENDSESSION, 0, 0), 1);
}

}  // namespace
