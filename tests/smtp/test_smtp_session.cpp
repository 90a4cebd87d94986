// How a session ends: reply classification, the end after QUIT, time-outs and
// replies that never end, against scripted peers.
#include <gtest/gtest.h>

#include "Lines.h"
#include "SmtpTestSupport.h"

namespace {

// A reply counts as a code only when it starts with three decimal digits. A space or line end
// after them makes it final, and a hyphen makes it a continuation. Anything else is malformed with
// code 0; for example, "25 Ok" gives 0 and rkMalformed, so it can never pass as a 2xx.
TEST(SmtpReplyLine, Classification) {
    struct Case {
        const char* Line;
        int Code;
        TWkSmtpReplyKind Kind;
    };
    const Case cases[] = {
        {"250 Ok\r\n", 250, rkFinal},
        {"250-SIZE 1000\r\n", 250, rkContinuation},
        {"250\r\n", 250, rkFinal},
        {"250-\r\n", 250, rkContinuation},
        {"354 go on\r\n", 354, rkFinal},
        {"550 5.1.1 no\r\n", 550, rkFinal},
        {"000 zero\r\n", 0, rkFinal},
        {"999 odd\r\n", 999, rkFinal},
        // Not three decimal digits: never a success, whatever a number parser makes of it.
        {"25\r\n", 0, rkMalformed},
        {"25 Ok\r\n", 0, rkMalformed},
        {"$FA Ok\r\n", 0, rkMalformed},
        {" 55 x\r\n", 0, rkMalformed},
        {"+25 x\r\n", 0, rkMalformed},
        {"2 5 x\r\n", 0, rkMalformed},
        {"0x1 x\r\n", 0, rkMalformed},
        {"abc x\r\n", 0, rkMalformed},
        {"\r\n", 0, rkMalformed},
        {"", 0, rkMalformed},
        {"25-x\r\n", 0, rkMalformed},
        {"\xB2\xB5\xB0 x\r\n", 0, rkMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        const TWkSmtpReplyLine r = ClassifySmtpReply(c.Line);
        EXPECT_EQ(r.Code, c.Code);
        EXPECT_EQ(r.Kind, c.Kind);
    }
}

// A 50 ms timer and a 300 ms idle time-out keep the time-out tests short. The members are
// destroyed in reverse order, so the client goes before the peer.
class SmtpSession : public ::testing::Test {
protected:
    void SetUp() override {
        client.Domain = "client.test";
        client.SetTimerInterval(50);
        client.SetIdleTimeout(300);
        FillSimpleMessage(client.Message());
    }
    // A connection still open at the end is quit, and the wait lets the close finish before the
    // client is destroyed.
    void TearDown() override {
        if (client.GetConnected()) client.Quit();
        WaitFor([&] { return !client.GetConnected(); }, 2000);
    }
    bool Idle() const { return client.State() == ssNoOp && !client.GetConnected(); }
    // Counts both kinds of failure event by prefix. rfind(prefix, 0) == 0 is true only when the
    // event starts with that prefix.
    int ErrorEvents() const {
        return int(std::count_if(client.Events.begin(), client.Events.end(), [](const std::string& e) {
            return e.rfind("error:", 0) == 0 || e.rfind("connecterror:", 0) == 0;
        }));
    }
    // A fresh message to Peer goes through on a new connection.
    void ExpectNextSendWorks(ScriptedPeer& Peer) {
        // The counts are taken first so the checks prove exactly one new connection and one new
        // text. One more connection means the send did not reuse an old line.
        const int connections = Peer.Connections;
        const size_t texts = Peer.Texts.size();
        client.Tasks.clear();
        FillSimpleMessage(client.Message());
        client.SendMail(Peer.Host(), true);
        ASSERT_TRUE(WaitFor([&] { return client.TaskDone() && Idle(); }));
        EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
        EXPECT_EQ(Peer.Connections, connections + 1);
        EXPECT_EQ(Peer.Texts.size(), texts + 1);
    }

    ExceptionCatcher caught;
    ScriptedPeer peer;
    RecordingClient client;
};

// Whatever happens after QUIT, a send whose text the server took is a sent mail,
// and the line ends: no error event, no idle time-out, one QUIT.
TEST_F(SmtpSession, EndAfterQuit) {
    struct Row {
        const char* Name;
        QByteArray TextReply;  // to the final "."
        QByteArray QuitReply;  // "" = never answered
        bool PeerCloses;       // after its 221
        std::vector<TWkSmtpTasks> Tasks;
        bool Accepted;
    };
    const Row rows[] = {
        {"221 and close", "250 2.0.0 queued\r\n", "221 Bye\r\n", true, {stSendMail}, true},
        {"221, line kept open", "250 2.0.0 queued\r\n", "221 Bye\r\n", false, {stSendMail}, true},
        {"5xx to QUIT", "250 2.0.0 queued\r\n", "554 5.5.1 no\r\n", false, {stSendMail}, true},
        {"4xx to QUIT", "250 2.0.0 queued\r\n", "421 4.4.2 bye\r\n", false, {stSendMail}, true},
        {"QUIT unanswered", "250 2.0.0 queued\r\n", "", false, {stSendMail}, true},
        {"malformed reply to QUIT", "250 2.0.0 queued\r\n", "$FA Bye\r\n", false, {stSendMail}, true},
        {"multi-line 2xx to the text", "250-2.0.0 Ok\r\n250 queued\r\n", "221 Bye\r\n", false, {stSendMail}, true},
        // A refused text stays a failure, reported once by its own reply; the refused
        // QUIT after it (no task running any more) reports the error again.
        {"text refused, QUIT refused", "554 5.7.1 spam\r\n", "500 no\r\n", false, {stError, stError}, false},
        {"text refused, QUIT unanswered", "451 4.3.0 later\r\n", "", false, {stError}, false},
    };
    // A fresh peer and client for each row, so nothing from one row's session carries into the
    // next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ScriptedPeer p;
        RecordingClient cl;
        cl.SetTimerInterval(50);
        cl.SetIdleTimeout(300);
        FillSimpleMessage(cl.Message());
        p.Reply(".", row.TextReply);
        p.Reply("QUIT", row.QuitReply);
        p.CloseOnQuit = row.PeerCloses;
        cl.SendMail(p.Host(), true);
        ASSERT_TRUE(WaitFor([&] { return cl.TaskDone() && cl.State() == ssNoOp && !cl.GetConnected(); }, 3000));
        ASSERT_TRUE(WaitFor([&] { return p.ClientClosed; }, 2000));
        // 700 ms is more than twice the 300 ms idle time-out, so a late time-out or error would
        // appear in the events checked below.
        Pump(700);  // longer than the idle time-out: nothing more may follow
        EXPECT_EQ(cl.Tasks, row.Tasks);
        EXPECT_EQ(cl.GetMessageAccepted(), row.Accepted);
        EXPECT_EQ(p.Count("QUIT"), 1);
        EXPECT_EQ(p.Texts.size(), 1u);
        EXPECT_EQ(cl.IdleTimeouts, 0);
        EXPECT_FALSE(cl.GetClosedDuringTask());
        for (const std::string& e : cl.Events) EXPECT_NE(e.rfind("error:", 0), 0u) << e;
    }
}

TEST_F(SmtpSession, FinalReplyMayTakeLongerThanTheIdleTimeOut) {
    // The 1500 ms delay to "." is five times the 300 ms idle time-out. The wait for the final
    // reply uses its own, much longer time-out.
    peer.DelayMs["."] = 1500;  // five idle time-outs
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone() && Idle(); }, 5000));
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    EXPECT_EQ(client.IdleTimeouts, 0);
    EXPECT_EQ(peer.Texts.size(), 1u);
    EXPECT_EQ(peer.Count("QUIT"), 1);
    // The idle time-out is back for the waits after it.
    EXPECT_EQ(client.GetIdleTimeout(), 300u);
}

TEST_F(SmtpSession, FinalReplyThatNeverComesEndsTheSessionAfterItsOwnTimeOut) {
    // With 1200 ms for the final reply and a peer that never answers ".", only this time-out can
    // end the session.
    client.SetFinalReplyTimeout(1200);
    peer.Reply(".", "");
    QElapsedTimer t;
    client.OnProgress = [&](TWkCustomSmtpClient* c, uint32_t) {
        // Timing starts at the first progress event in ssSendMessage, the phase just before the
        // final reply is awaited.
        if (c->State() == ssSendMessage && !t.isValid()) t.start();
    };
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return peer.Texts.size() == 1; }));
    // A fallback start once the peer holds the text. A late start only shortens the measured time,
    // which is why the bound is 1000 and not 1200.
    if (!t.isValid()) t.start();
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone() && Idle(); }, 5000));
    EXPECT_GE(t.elapsed(), 1000);
    // The expired final-reply wait is counted as one idle time-out.
    EXPECT_EQ(client.IdleTimeouts, 1);
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stError}));
    EXPECT_FALSE(client.GetMessageAccepted());
    ASSERT_TRUE(WaitFor([&] { return peer.ClientClosed; }));
    ExpectNextSendWorks(peer);
}

// A server that stops reading in the middle of a large text: the text waits with at most about
// 1 MiB unwritten, and once no byte has left for the stall time-out the send ends as a plain
// failure (the "." never left, so the mail cannot have arrived), whatever the idle time-out.
TEST_F(SmtpSession, ServerThatStopsReadingEndsTheTextAfterTheStallTimeOut) {
    // An idle time-out of 0 leaves the stall time-out of 1000 ms as the one limit being tested.
    client.SetIdleTimeout(0);
    client.SetSendStallTimeout(1000);
    peer.StopReadingAfterDataBytes = 64 << 10;
    // 100000 lines of 78 bytes come to about 7.8 MB, far beyond the 64 KiB the peer reads before
    // it stops.
    std::vector<AnsiString> lines(100000, AnsiString(78, 'x'));
    FillSimpleMessage(client.Message(), "bob@localhost", lines);
    uint64_t mostUnwritten = 0;
    QTimer sample;
    // Samples the socket's unwritten bytes every 5 ms. The handle check skips samples taken before
    // the connect or after the close.
    QObject::connect(&sample, &QTimer::timeout, [&] {
        if (client.GetSocketHandle() >= 0)
            mostUnwritten = std::max(mostUnwritten, client.scBytesToWrite(client.GetSocketHandle()));
    });
    sample.start(5);
    QElapsedTimer t;
    t.start();
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone() && Idle(); }, 10000)) << Joined(client.Events);
    EXPECT_GE(t.elapsed(), 1000);
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stError}));
    EXPECT_TRUE(client.Has("error:" + std::to_string(WSAETIMEDOUT))) << Joined(client.Events);
    // The "." never left, so the outcome is a known failure and not an unknown one.
    EXPECT_FALSE(client.GetOutcomeUnknown());
    EXPECT_FALSE(client.GetMessageAccepted());
    EXPECT_GT(mostUnwritten, 0u);
    // The sampled maximum must stay near 1 MiB, which shows that the text is fed to the socket in
    // bounded amounts and not all at once.
    EXPECT_LE(mostUnwritten, (1u << 20) + 1461);
    EXPECT_TRUE(peer.Texts.empty());
    EXPECT_FALSE(client.GetConnected());
}

// By default the final reply may take 10 minutes, a send may stall for 60 s, and a connect may
// take 30 s.
TEST_F(SmtpSession, DefaultTimeOuts) {
    TWkSmtpClient c;
    EXPECT_EQ(c.GetFinalReplyTimeout(), 600000u);
    EXPECT_EQ(c.GetSendStallTimeout(), 60000u);
    EXPECT_EQ(c.GetConnectTimeout(), 30000u);
}

TEST_F(SmtpSession, ConnectThatIsNeverAnsweredEndsWithAnError) {
    UnansweredPort hole;
    // The 600 ms lower bound on the elapsed time leaves room for timer granularity under the 700
    // ms connect time-out.
    client.SetConnectTimeout(700);
    QElapsedTimer t;
    t.start();
    client.SendMail(hole.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone() && Idle(); }, 5000));
    EXPECT_GE(t.elapsed(), 600);
    // 10060 is the Winsock value of WSAETIMEDOUT. Exactly one error event means the connect
    // failure is not reported a second time.
    EXPECT_TRUE(client.Has("connecterror:10060"));
    EXPECT_EQ(ErrorEvents(), 1);
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stError}));
    ExpectNextSendWorks(peer);
}

TEST_F(SmtpSession, QuitWhileConnectingAbandonsTheConnect) {
    UnansweredPort hole;
    client.SetConnectTimeout(500);
    client.SendMail(hole.Host(), true);
    // Quit during a pending connect makes the client idle at once, with no wait in between.
    client.Quit();
    EXPECT_TRUE(Idle());
    // 900 ms is past the 500 ms connect time-out, so any leftover connect timer would have fired
    // by then.
    Pump(900);
    EXPECT_EQ(ErrorEvents(), 0) << "no time-out of a connect that was given up";
    ExpectNextSendWorks(peer);
}

// A reply of endless continuation lines ends the session at its bound, once.
TEST_F(SmtpSession, EndlessMultiLineReplyIsBounded) {
    struct Row {
        const char* Name;
        QByteArray Line;
        int64_t MinBytes;  // what the client must have read before giving up
    };
    // For 7-byte lines, a MinBytes of 100000 * 7 means at least 100000 lines were sent. With lines
    // of about 1 KiB, the line bound is not reached first, and the client must read at least 64
    // MiB before the byte bound stops it.
    const Row rows[] = {
        {"short lines: the line bound", "250-x\r\n", 100000 * 7},
        {"long lines: the byte bound", "250-" + QByteArray(1020, 'y') + "\r\n", int64_t(64) << 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ScriptedPeer p;
        RecordingClient cl;
        cl.SetTimerInterval(50);
        cl.SetIdleTimeout(2000);
        FillSimpleMessage(cl.Message());
        p.EndlessVerb = "EHLO";
        p.EndlessLine = row.Line;
        cl.SendMail(p.Host(), true);
        ASSERT_TRUE(WaitFor([&] { return cl.TaskDone() && cl.State() == ssNoOp && !cl.GetConnected(); }, 20000));
        ASSERT_TRUE(WaitFor([&] { return p.ClientClosed; }));
        Pump(200);
        EXPECT_GE(p.EndlessBytesSent, row.MinBytes);
        EXPECT_EQ(cl.Tasks, (std::vector<TWkSmtpTasks>{stError}));
        EXPECT_TRUE(cl.Has("error:" + std::to_string(WkErrResponseTooLong)));
        EXPECT_EQ(std::count_if(cl.Events.begin(), cl.Events.end(),
                                [](const std::string& e) { return e.rfind("error:", 0) == 0; }),
                  1);
        // The cut-off reply is never delivered as a multi-line reply.
        EXPECT_TRUE(cl.MultiLines.empty());
        EXPECT_EQ(cl.GetLastError(), WkSocketErrorText(WkErrResponseTooLong));
        // After the bound the client sends nothing more, not even QUIT.
        EXPECT_EQ(p.Verbs(), (std::vector<std::string>{"EHLO"}));
        // The client is usable again at once.
        ScriptedPeer other;
        // Tasks is cleared and a fresh message is filled so the second send's result stands alone.
        cl.Tasks.clear();
        FillSimpleMessage(cl.Message());
        cl.SendMail(other.Host(), true);
        ASSERT_TRUE(WaitFor([&] { return cl.TaskDone() && !cl.GetConnected(); }));
        EXPECT_EQ(cl.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    }
}

TEST_F(SmtpSession, ReplyOfExactlyTheLineBoundIsAccepted) {
    QByteArray reply;
    // Exactly WkMaxResponseLines continuation lines, then one final line.
    for (size_t i = 0; i < WkMaxResponseLines; ++i) reply += "250-ext\r\n";
    reply += "250 OK\r\n";
    peer.Reply("EHLO", reply);
    // The longer idle time-out leaves time to read the long reply.
    client.SetIdleTimeout(5000);
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone() && Idle(); }, 20000));
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    ASSERT_EQ(client.MultiLines.size(), 1u);
    // The recorded line list has WkMaxResponseLines entries, one fewer than the lines sent.
    EXPECT_EQ(client.MultiLines[0].second.size(), WkMaxResponseLines);
}

}  // namespace

namespace {

TEST_F(SmtpSession, SendToAnotherHostConnectsAfresh) {
    // The first connection is left open to peer on purpose, so the send to another host has to
    // drop it.
    client.ConnectAndLogon(peer.Host());
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone(); }));
    ASSERT_TRUE(client.GetConnected());
    ScriptedPeer other;
    client.Tasks.clear();
    client.SendMail(other.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone() && Idle(); }));
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    EXPECT_EQ(other.Texts.size(), 1u);
    // The text reached only the new host, and the old connection to peer was closed.
    EXPECT_TRUE(peer.Texts.empty());
    EXPECT_TRUE(WaitFor([&] { return peer.ClientClosed; }));
}

}  // namespace
