// Sessions that end badly and need more than a transcript (timing, floods,
// large texts, a second host): each must end with the client idle, and the
// same client must then fetch from the real Dovecot (or, without it, from a
// well-behaved peer). The plain dialogues are in tests/transcripts/pop3.
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "Pop3TestSupport.h"
#include "TestServers.h"

namespace {

using Strings = std::vector<std::string>;

testservers::DovecotServer* Server = nullptr;

// A peer that answers UIDL with a listing that never ends (bounded here by
// Limit bytes, so the test itself cannot run away).
class EndlessListing : public QObject {
public:
    explicit EndlessListing(size_t LineLength) : Line(LineLength) {
        Server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&Server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* s = Server.nextPendingConnection();
            Sock = s;
            s->write("+OK endless\r\n");
            QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] {
                while (s->canReadLine()) {
                    QByteArray l = s->readLine().trimmed();
                    if (l == "UIDL") {
                        s->write("+OK\r\n");
                        Listing = true;
                        Feed();
                    } else if (!Listing) {
                        s->write(l == "STAT" ? "+OK 1 1\r\n" : "+OK\r\n");
                    }
                }
            });
            QObject::connect(s, &QTcpSocket::bytesWritten, this, [this] { Feed(); });
        });
    }
    void Feed() {
        while (Listing && Sock && Sock->state() == QAbstractSocket::ConnectedState &&
               Sock->bytesToWrite() < (1 << 20) && Sent < Limit) {
            QByteArray chunk;
            while (chunk.size() < (256 << 10)) {
                QByteArray n = QByteArray::number(++Number);
                chunk += n + " " + QByteArray(int(Line), 'u') + "\r\n";
            }
            Sent += size_t(chunk.size());
            Sock->write(chunk);
        }
    }
    AnsiString Host() const { return "127.0.0.1:" + std::to_string(Server.serverPort()); }
    QTcpServer Server;
    QTcpSocket* Sock = nullptr;
    size_t Line;
    bool Listing = false;
    size_t Sent = 0, Limit = size_t(1) << 30;
    long Number = 0;
};

// Started on first use: a test that does not need it does not wait for it.
testservers::DovecotServer* Dovecot() {
    static bool tried = false;
    if (!tried && ::access("/usr/sbin/dovecot", X_OK) == 0) {
        Server = new testservers::DovecotServer;
        if (!Server->Start()) {
            delete Server;
            Server = nullptr;
        }
    }
    tried = true;
    return Server;
}

class SessionTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override { PrepareSessionClient(Client); }
    // A real check after the failure: the same client, a fresh session.
    void ExpectAUsableClient() {
        Client.Events.clear();
        Client.MessageTexts.clear();
        const std::string text = "Subject: after\r\n\r\nstill fetching\r\n";
        Pop3Peer good;
        AnsiString host;
        std::string box;
        if (Dovecot()) {
            box = Server->Maildir("bob");
            testservers::ClearMaildir(box);
            testservers::PutMessage(box, text);
            host = Server->HostText();
        } else {
            good.Reply("UIDL", "+OK\r\n1 after\r\n.\r\n");
            good.Reply("RETR 1", QByteArray("+OK\r\n") + text.c_str() + ".\r\n");
            host = good.Host();
        }
        AppFetch fetch(Client);
        // A real server on a busy machine may take longer than the short test time-out.
        Client.SetSilenceTimeout(20000);
        Client.CheckUIDLs(host);
        const bool done = WaitFor([&] { return fetch.Idle() && !Client.MessageTexts.empty(); }, 20000);
        Client.SetSilenceTimeout(500);
        ASSERT_TRUE(done) << Joined(Client.Events);
        EXPECT_EQ(Client.MessageTexts, (Strings{text}));
        EXPECT_FALSE(Client.Has("error:"));
        if (Server) EXPECT_TRUE(testservers::ListMaildir(box).empty());
    }
    RecordingPop3 Client;
};

// The same session stays silent for less than its time-out at every step:
// nothing is cut short (the clock runs from the last byte, not from the command).
TEST_F(SessionTest, SlowButSteadyServerIsNotSilent) {
    Pop3Peer peer;
    peer.Reply("UIDL", "+OK\r\n1 one\r\n");
    Client.CheckUIDLs(peer.Host());
    for (int i = 0; i < 4; ++i) {
        Pump(150);
        peer.Send(QByteArray::number(i + 2) + " more\r\n");
    }
    peer.Send(".\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:3:5"); }));
    EXPECT_FALSE(Client.Has("error:"));
    // Nothing owed, nothing watched: a client left alone is not "silent".
    Pump(500);
    EXPECT_FALSE(Client.Has("error:"));
}

TEST_F(SessionTest, UnansweredConnectTimesOut) {
    UnansweredPort port;
    AppFetch fetch(Client);
    Client.CheckUIDLs(port.Host());
    Pump(100);
    EXPECT_EQ(Client.State(), psConnect);  // still trying
    ASSERT_TRUE(WaitFor([&] { return fetch.Idle(); }, 3000));
    EXPECT_EQ(Client.Matching("error:"), (Strings{"error:10060:Connection timed out"}));
    EXPECT_EQ(Client.Matching("task:"), (Strings{"task:4:1"}));
    EXPECT_EQ(Client.GetSocketHandle(), -1);
    ExpectAUsableClient();
}

// An endless listing ends at its byte bound, the connection closed, for short lines and
// for long ones; a mailbox listing has no bound on its count of lines.
TEST_F(SessionTest, EndlessListingEndsAtItsBound) {
    for (size_t lineLength : {size_t(8), size_t(200000)}) {
        EndlessListing peer(lineLength);
        AppFetch fetch(Client);
        Client.Events.clear();
        Client.CheckUIDLs(peer.Host());
        ASSERT_TRUE(WaitFor([&] { return fetch.Idle(); }, 20000)) << lineLength;
        EXPECT_EQ(Client.Matching("error:"), (Strings{"error:8002:" + WkSocketErrorText(WkErrResponseTooLong)}))
            << Joined(Client.Events);
        EXPECT_EQ(Client.Matching("task:"), (Strings{"task:4:1"}));
        EXPECT_FALSE(Client.Has("multi:"));
        size_t bytes = 0;
        for (const AnsiString& l : Client.GetResponseLines()->Lines()) bytes += l.size() + 2;
        EXPECT_LE(bytes, WkMaxResponseBytes);
        EXPECT_GT(bytes, WkMaxResponseBytes - 2 * (lineLength + 20));
        EXPECT_TRUE(Client.GetListingTooLarge());
        if (lineLength < 100) {
            EXPECT_GT(size_t(Client.GetResponseLines()->Count()), WkMaxResponseLines);
        }
        // The peer was stopped long before its own limit.
        EXPECT_LT(peer.Sent, size_t(512) << 20);
    }
    ExpectAUsableClient();
}

// A message line may be as long as a message: a 2 MiB base64 line without
// breaks is fetched like any other, and the messages after it too.
TEST_F(SessionTest, MessageWithA2MiBLineAmongOthers) {
    Pop3Peer peer;
    const std::string longLine(2 << 20, 'Q');
    const std::string big = "Subject: big\r\nContent-Transfer-Encoding: base64\r\n\r\n" + longLine + "\r\n";
    peer.Reply("UIDL", "+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n");
    peer.Reply("RETR 3", "+OK\r\nSubject: three\r\n\r\n3\r\n.\r\n");
    peer.Reply("RETR 2", QByteArray("+OK\r\n") + big.c_str() + ".\r\n");
    peer.Reply("RETR 1", "+OK\r\nSubject: one\r\n\r\n1\r\n.\r\n");
    AppFetch fetch(Client);
    Client.CheckUIDLs(peer.Host());
    ASSERT_TRUE(WaitFor([&] { return fetch.Idle(); }));
    EXPECT_FALSE(Client.Has("error:"));
    ASSERT_EQ(Client.MessageTexts.size(), 3u);
    EXPECT_EQ(Client.MessageTexts[1], big);
    EXPECT_EQ(fetch.stored, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(std::count(peer.Commands.begin(), peer.Commands.end(), "QUIT"), 1);
    EXPECT_EQ(peer.Commands.back(), "QUIT");
}

// More than the socket layer lets wait for delivery (it stops reading then):
// the text still arrives whole, and fast.
TEST_F(SessionTest, LargeMessageFlowsThroughTheBoundedReader) {
    Pop3Peer peer;
    std::string big = "Subject: large\r\n\r\n";
    const std::string line(998, 'L');
    while (big.size() < (40u << 20)) big += line + "\r\n";
    peer.Reply("UIDL", "+OK\r\n1 a\r\n.\r\n");
    peer.Reply("RETR 1", QByteArray("+OK\r\n") + QByteArray(big.data(), int(big.size())) + ".\r\n");
    AppFetch fetch(Client);
    Client.SetSilenceTimeout(5000);
    Client.CheckUIDLs(peer.Host());
    ASSERT_TRUE(WaitFor([&] { return fetch.Idle(); }, 30000)) << Joined(Client.Events);
    EXPECT_FALSE(Client.Has("error:"));
    ASSERT_EQ(Client.MessageTexts.size(), 1u);
    EXPECT_TRUE(Client.MessageTexts[0] == big);
}

// Inside a mail's text a line that keeps arriving is no silence, however long it takes as a
// whole (here three times the time-out); a byte now and then still ends the session there, and
// a listing line must come whole within the time-out at any rate.
TEST_F(SessionTest, LongLineAtASlowRateArrivesATrickleDoesNot) {
    struct Case {
        const char* name;
        bool inText;
        int chunk;  // bytes every 100 ms, without a line end
        bool arrives;
    };
    const Case cases[] = {{"text, 40 KiB every 100 ms", true, 40 << 10, true},
                          {"text, a byte every 100 ms", true, 1, false},
                          {"listing, 40 KiB every 100 ms", false, 40 << 10, false}};
    for (const Case& c : cases) {
        Pop3Peer peer;
        const std::string head = "Subject: long\r\n\r\n";
        if (c.inText) {
            peer.Reply("UIDL", "+OK\r\n1 a\r\n.\r\n");
            peer.Reply("RETR 1", QByteArray("+OK\r\n") + head.c_str());
        } else {
            peer.Reply("UIDL", "+OK\r\n1 a\r\n");
        }
        AppFetch fetch(Client);
        Client.Events.clear();
        Client.MessageTexts.clear();
        Client.CheckUIDLs(peer.Host());
        const std::string asked = c.inText ? "RETR 1" : "UIDL";
        ASSERT_TRUE(WaitFor([&] { return std::count(peer.Commands.begin(), peer.Commands.end(), asked) > 0; }))
            << c.name;
        std::string line;
        for (int i = 0; i < 15 && !fetch.Idle(); ++i) {
            Pump(100);
            const QByteArray bytes(c.chunk, 'Q');
            peer.Send(bytes);
            line += bytes.toStdString();
        }
        if (!fetch.Idle()) peer.Send("\r\n.\r\n");
        ASSERT_TRUE(WaitFor([&] { return fetch.Idle(); }, 5000)) << c.name;
        if (c.arrives) {
            EXPECT_FALSE(Client.Has("error:")) << c.name << ": " << Joined(Client.Events);
            EXPECT_EQ(Client.MessageTexts, (std::vector<AnsiString>{head + line + "\r\n"})) << c.name;
        } else {
            EXPECT_EQ(Client.Matching("error:"), (Strings{"error:10060:" + WkSocketErrorText(WSAETIMEDOUT)}))
                << c.name << ": " << Joined(Client.Events);
            EXPECT_TRUE(Client.MessageTexts.empty()) << c.name;
        }
    }
    ExpectAUsableClient();
}

// "-ERR" to QUIT, and the server keeps the line open: the next check still goes
// to the host it is given, on a new connection.
TEST_F(SessionTest, NextCheckAfterErrToQuitGoesToTheNewHost) {
    Pop3Peer first;
    first.CloseOnQuit = false;
    first.Reply("UIDL", "+OK\r\n.\r\n");
    first.Reply("QUIT", "-ERR not now\r\n");
    AppFetch fetch(Client);
    Client.CheckUIDLs(first.Host());
    ASSERT_TRUE(WaitFor([&] { return fetch.Idle(); }));
    EXPECT_EQ(first.Commands.back(), "QUIT");
    Pop3Peer second;
    second.Reply("UIDL", "+OK\r\n1 x\r\n.\r\n");
    second.Reply("RETR 1", "+OK\r\nSubject: s\r\n\r\nbody\r\n.\r\n");
    Client.CheckUIDLs(second.Host());
    ASSERT_TRUE(WaitFor([&] { return fetch.Idle() && Client.MessageTexts.size() == 1; }));
    EXPECT_EQ(second.Connections, 1);
    EXPECT_EQ(first.Connections, 1);
    EXPECT_EQ(std::count(first.Commands.begin(), first.Commands.end(), "UIDL"), 1);
    ExpectAUsableClient();
}

}  // namespace
