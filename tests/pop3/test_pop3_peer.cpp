// The POP3 client against scripted peers: what a real server will not do.
#include <QTcpServer>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "Pop3TestSupport.h"
#include "WkUtils.h"

namespace {

using Strings = std::vector<std::string>;

// A logged-on client (ConnectAndLogon ran to its end) on a fresh peer.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Client.UserName = "bob";
        Client.Password = "secret";
    }
    // ConnectAndLogon ends with STAT, so logon is scripted to report 2 messages of 320 bytes. The
    // events are then cleared, so each test sees only its own.
    void Logon() {
        Peer.Reply("STAT", "+OK 2 320\r\n");
        Client.ConnectAndLogon(Peer.Host());
        ASSERT_TRUE(WaitFor([&] { return Client.Has("task:"); }));
        // STAT is the last command of the logon chain, so a finished logon leaves the client in
        // psStat.
        ASSERT_EQ(Client.State(), psStat);
        Client.Events.clear();
    }
    bool WaitIdle() {
        return WaitFor([&] { return Client.State() == psNoOp && !Client.GetConnected(); });
    }
    Pop3Peer Peer;
    RecordingPop3 Client;
};

TEST_F(PeerTest, CheckUIDLsChainAndStateNoticesInOrder) {
    // The second id begins with a dot in the middle of its line, so it must not be unstuffed.
    Peer.Reply("UIDL", "+OK\r\n1 aaa\r\n2 .bbb\r\n.\r\n");
    Client.CheckUIDLs(Peer.Host());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:"); }));
    // State notices are posted, so the loop runs a little longer for the last notice to arrive
    // after the task event.
    Pump(20);
    // CheckUIDLs stops at its task event without QUIT, so the peer sees exactly four commands.
    EXPECT_EQ(Peer.Commands, (Strings{"USER bob", "PASS secret", "STAT", "UIDL"}));
    // USER, PASS and STAT have no scripted reply, so the peer's bare "+OK" arrives with empty
    // text.
    EXPECT_EQ(Client.Matching("resp:"),
              (Strings{"resp:1:+OK:peer ready", "resp:2:+OK:", "resp:3:+OK:", "resp:4:+OK:", "resp:11:+OK:"}));
    // Two lines are collected in psUidl (11); the terminating "." is not counted.
    EXPECT_EQ(Client.Matching("multi:"), (Strings{"multi:11:2"}));
    EXPECT_EQ(Client.Matching("task:"), (Strings{"task:3:2"}));
    // Collected with a leading "." in place.
    EXPECT_EQ(Client.Lines, (Strings{"1 aaa", "2 .bbb"}));
    EXPECT_EQ(Client.State(), psUidl);
    EXPECT_EQ(Client.Task(), ptNone);
    EXPECT_FALSE(Client.GetInAuthorization());
    EXPECT_EQ(Client.Notices, (std::vector<TWkPop3States>{psConnect, psUser, psPass, psStat, psUidl}));
    EXPECT_EQ(Client.ExtractFirstPart(Client.Lines[1]), "2");
    EXPECT_EQ(Client.ExtractSecondPart(Client.Lines[1]), ".bbb");
}

TEST_F(PeerTest, DeleRetrAndDeleQuitBackToBack) {
    Peer.Reply("UIDL", "+OK\r\n1 a\r\n2 b\r\n.\r\n");
    // This reply is dot-stuffed on the wire: "..dot" and ".x" must come back as ".dot" and "x".
    Peer.Reply("RETR 2", "+OK 30 octets\r\nSubject: two\r\n\r\n..dot\r\n.x\r\n.\r\n");
    Peer.Reply("DELE 2", "+OK marked 2\r\n");
    Peer.Reply("RETR 1", "+OK 20 octets\r\nSubject: one\r\n\r\nbody\r\n.\r\n");
    // DELE 1 fails, to show that an "-ERR" reply does not stop the chain from sending QUIT.
    Peer.Reply("DELE 1", "-ERR no such message\r\n");
    Client.AfterTaskComplete = [&] { Client.Retrieve(2); };
    int messages = 0;
    // The first message sends DELE 2 and RETR 1 back to back. The second sends DELE 1 and QUIT
    // back to back.
    Client.AfterMessage = [&] {
        ++messages;
        if (messages == 1) {
            Client.Delete(2);
            Client.Retrieve(1);
        } else {
            Client.Delete(1);
            Client.Quit();
        }
    };
    // Which replies answer a DELE: the state names the command sent last, not the one answered.
    std::vector<bool> answersDele;
    // This is sampled once per reply inside OnResponse, so answersDele holds one entry per reply
    // in arrival order. Only the seventh and ninth entries, the replies to DELE 2 and DELE 1, are
    // true, even though their events below carry states 6 and 12.
    Client.AfterResponse = [&](const AnsiString&) { answersDele.push_back(Client.GetAnswersDelete()); };
    Client.CheckUIDLs(Peer.Host());
    ASSERT_TRUE(WaitFor([&] { return messages == 2 && Client.State() == psNoOp && !Client.GetConnected(); }));
    // Greeting, USER, PASS, STAT, UIDL, RETR 2, DELE 2, RETR 1, DELE 1, QUIT.
    EXPECT_EQ(answersDele, (std::vector<bool>{false, false, false, false, false, false, true, false, true, false}));
    EXPECT_EQ(Peer.Commands,
              (Strings{"USER bob", "PASS secret", "STAT", "UIDL", "RETR 2", "DELE 2", "RETR 1", "DELE 1", "QUIT"}));
    Strings after;
    bool seen = false;
    for (const auto& e : Client.Events) {
        if (e == "task:3:2")
            seen = true;
        else if (seen && (e.rfind("resp:", 0) == 0 || e == "msg"))
            after.push_back(e);
    }
    // DELE 2's reply appears under psRetr (6) and DELE 1's under psQuit (12). The QUIT reply is
    // reported with state 0, psNoOp.
    EXPECT_EQ(after, (Strings{"resp:6:+OK:30 octets", "msg", "resp:6:+OK:marked 2", "resp:6:+OK:20 octets", "msg",
                              "resp:12:-ERR:no such message", "resp:0:+OK:bye"}));
    ASSERT_EQ(Client.MessageTexts.size(), 2u);
    // The message text excludes the status line and the terminator, and it is unstuffed.
    EXPECT_EQ(Client.MessageTexts[0], "Subject: two\r\n\r\n.dot\r\nx\r\n");
    EXPECT_EQ(Client.MessageTexts[1], "Subject: one\r\n\r\nbody\r\n");
    // Message() holds the latest message retrieved, which is message 1.
    EXPECT_EQ(Client.Message()->Subject, "one");
    EXPECT_EQ(Client.Task(), ptNone);
}

TEST_F(PeerTest, ErrAsFirstLineOfACollectionChangesNothing) {
    Logon();
    // The collection is answered with "-ERR" in place of its first line.
    Peer.Reply("UIDL", "-ERR not now\r\n");
    Peer.Reply("RETR 9", "-ERR no such message\r\n");
    Client.UIDLAll();
    ASSERT_TRUE(WaitFor([&] { return Client.Has("resp:"); }));
    Pump(20);
    EXPECT_EQ(Client.Matching("resp:"), (Strings{"resp:11:-ERR:not now"}));
    // The "-ERR" raises no multi-line event, and the client stays in psUidl with collecting still
    // set.
    EXPECT_EQ(Client.State(), psUidl);
    EXPECT_TRUE(Client.GetCollecting());
    EXPECT_FALSE(Client.Has("multi:"));

    // A RETR sent in this leftover state still gets its "-ERR" reported, under psRetr (6).
    Client.Retrieve(9);
    ASSERT_TRUE(WaitFor([&] { return Client.Count("resp:") == 2; }));
    EXPECT_EQ(Client.Matching("resp:")[1], "resp:6:-ERR:no such message");
    EXPECT_EQ(Client.State(), psRetr);

    // Quit and a new check recover.
    Client.Quit();
    ASSERT_TRUE(WaitIdle());
    // The first peer closed on QUIT, so the recovery check runs against a new peer.
    Pop3Peer second;
    second.Reply("UIDL", "+OK\r\n1 z\r\n.\r\n");
    Client.CheckUIDLs(second.Host());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:3:1"); }));
}

TEST_F(PeerTest, ErrOutsideACollectionEndsTheTask) {
    Peer.Reply("PASS", "-ERR [AUTH] Authentication failed.\r\n");
    Client.CheckUIDLs(Peer.Host());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("resp:3:-ERR"); }));
    Pump(30);
    EXPECT_EQ(Client.State(), psNoOp);
    EXPECT_EQ(Client.Task(), ptNone);
    EXPECT_FALSE(Client.Has("task:"));
    // Logon never finished, so the client still counts as being in the authorization state.
    EXPECT_TRUE(Client.GetInAuthorization());
    // No QUIT follows a rejected PASS.
    EXPECT_EQ(Peer.Commands, (Strings{"USER bob", "PASS secret"}));
    // The guards refuse transaction commands now.
    try {
        // The guard throws before anything is sent, so reaching ADD_FAILURE means the guard let
        // RETR through.
        Client.Retrieve(1);
        ADD_FAILURE();
    } catch (const EWkPop3Exception& e) {
        EXPECT_STREQ(e.what(), "RETR can not be called in authentication state");
    }
    // LIST is refused by the same guard, and the refusals do not change the state.
    EXPECT_THROW(Client.ListAll(), EWkPop3Exception);
    EXPECT_EQ(Client.State(), psNoOp);
}

// After the RETR's own "+OK" every line up to "." is text, even one that
// looks like a reply; before it (DELE and RETR back to back) both are replies.
TEST_F(PeerTest, LinesAfterTheRetrReplyAreText) {
    Logon();
    // Only the first "+OK" is the status line. The two reply-like lines that follow it belong to
    // the message text.
    Peer.Reply("RETR 1", "+OK\r\n+OK looks like a reply\r\n-ERR too\r\nSubject: s\r\n\r\nb\r\n.\r\n");
    Client.Retrieve(1);
    ASSERT_TRUE(WaitFor([&] { return Client.Has("msg"); }));
    // Only one response event is raised, for the RETR status line.
    EXPECT_EQ(Client.Matching("resp:"), (Strings{"resp:6:+OK:"}));
    EXPECT_EQ(Client.MessageTexts[0], "+OK looks like a reply\r\n-ERR too\r\nSubject: s\r\n\r\nb\r\n");
    // Once the terminator is read, the client waits for no further replies.
    EXPECT_EQ(Client.GetRepliesDue(), 0u);
}

TEST_F(PeerTest, EmptyMessageAndDotOnlyRetr) {
    Logon();
    // A RETR whose status line is directly followed by "." still delivers an OnMessage event with
    // empty text.
    Peer.Reply("RETR 1", "+OK 0 octets\r\n.\r\n");
    Client.Retrieve(1);
    ASSERT_TRUE(WaitFor([&] { return Client.Has("msg"); }));
    EXPECT_EQ(Client.MessageTexts[0], "");
    // A completed RETR leaves the client in psNoOp.
    EXPECT_EQ(Client.State(), psNoOp);
}

TEST_F(PeerTest, ReplyCodeAndTextSplitting) {
    Logon();
    struct Case {
        QByteArray reply;
        std::string event;
    };
    // (A line that is neither "+OK" nor "-ERR" ends the session: test_pop3_sessions.)
    const Case cases[] = {
        {"+OK\r\n", "resp:0:+OK:"},          {"-ERR\r\n", "resp:0:-ERR:"},
        {"+OK fine\r\n", "resp:0:+OK:fine"}, {"-ERRx\r\n", "resp:0:-ERR:"},
        {"+OKAY go\r\n", "resp:0:+OK:Y go"}, {QByteArray("+OK \0\xff\r\n", 8), std::string("resp:0:+OK:\0\xff", 13)},
    };
    // Each case isolates one rule. "+OK " has its separating space dropped. The character right
    // after the code is dropped whatever it is, so "-ERRx" gives empty text and "+OKAY go" gives
    // "Y go". The NUL and 0xff bytes after the code are kept in the text.
    for (const Case& c : cases) {
        Client.Events.clear();
        // Each case queues one reply on the NOOP queue, and the next NoOp uses it.
        Peer.Reply("NOOP", c.reply);
        Client.NoOp();
        ASSERT_TRUE(WaitFor([&] { return Client.Has("resp:"); })) << c.event;
        EXPECT_EQ(Client.Matching("resp:")[0], c.event);
        // NOOP replies are reported under state 0, psNoOp.
        EXPECT_EQ(Client.State(), psNoOp);
        EXPECT_FALSE(Client.GetInAuthorization());  // "-ERR" leaves the transaction state alone
    }
}

TEST_F(PeerTest, StatCounts) {
    Logon();
    struct Case {
        QByteArray reply;
        int count, size;
    };
    // The expectations match the split that ExtractFirstPart and ExtractSecondPart make in
    // Pop3Texts. "+OK 5" has no first part, so count is -1 and size is 5. In "3 99 extra" the
    // second part "99 extra" is no number, so size is -1. An extra space before "12" is skipped.
    const Case cases[] = {
        {"+OK 2 320\r\n", 2, 320},     {"+OK 5\r\n", -1, 5},
        {"+OK x 7\r\n", -1, 7},        {"-ERR mailbox locked\r\n", -1, -1},
        {"+OK 3 99 extra\r\n", 3, -1}, {"+OK 0x10 $20\r\n", -1, -1},  // decimal only
        {"+OK 4  12\r\n", 4, 12},
    };
    // Every case sets both values, so the "-ERR" case shows both being reset to -1 rather than
    // kept from the case before.
    for (const Case& c : cases) {
        Peer.Reply("STAT", c.reply);
        Client.Events.clear();
        Client.Status();
        ASSERT_TRUE(WaitFor([&] { return Client.Has("resp:"); }));
        EXPECT_EQ(Client.GetMessageCount(), c.count) << c.reply.constData();
        EXPECT_EQ(Client.GetMailboxSize(), c.size) << c.reply.constData();
    }
}

TEST_F(PeerTest, ApopTimestampAndLogon) {
    // Only the bracketed part is the timestamp; the text after it is ignored.
    Peer.Greeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us> and more\r\n";
    Client.EncryptedLogon = true;
    Client.Password = "tanstaaf";
    Client.UserName = "mrose";
    Peer.Reply("STAT", "+OK 1 5\r\n");
    Client.ConnectAndLogon(Peer.Host());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:1:1"); }));
    EXPECT_EQ(Client.GetApopTimestamp(), "<1896.697170952@dbc.mtview.ca.us>");
    // The APOP digest is a fixed value derived from this timestamp and password, so changing
    // either changes the expected command. APOP replaces USER and PASS.
    EXPECT_EQ(Peer.Commands, (Strings{"APOP mrose c4c9334bac560ecc979e58001b3e22fb", "STAT"}));
    // The logon task ends with one line, the STAT reply line, which is reported as task 1
    // (ptLogon).
    EXPECT_EQ(Client.Lines, (Strings{"+OK 1 5"}));
    try {
        // After logon, APOP is refused by the transaction-state guard.
        Client.SendAPop();
        ADD_FAILURE();
    } catch (const EWkPop3Exception& e) {
        EXPECT_STREQ(e.what(), "APOP can not be called in transaction state");
    }
}

TEST_F(PeerTest, GreetingsWithoutAUsableTimestampUseUserPass) {
    // None of these greetings gives a usable timestamp: the first has no brackets, the second has
    // '>' before '<', and the third has no closing '>'. Each falls back to USER and PASS even
    // though EncryptedLogon is set.
    for (const char* greeting : {"+OK ready\r\n", "+OK a>b<c\r\n", "+OK <open\r\n"}) {
        // A fresh peer and client for each greeting are destroyed at the end of the loop body.
        Pop3Peer peer;
        peer.Greeting = greeting;
        RecordingPop3 c;
        c.UserName = "u";
        c.Password = "p";
        c.EncryptedLogon = true;
        c.ConnectAndLogon(peer.Host());
        ASSERT_TRUE(WaitFor([&] { return c.Has("task:1"); })) << greeting;
        EXPECT_EQ(c.GetApopTimestamp(), "") << greeting;
        EXPECT_EQ(peer.Commands, (Strings{"USER u", "PASS p", "STAT"})) << greeting;
    }
}

TEST_F(PeerTest, ServerClosesInTheMiddleOfRetr) {
    Logon();
    // The close flag makes the peer drop the connection after half a message, with no terminator.
    Peer.Reply("RETR 1", "+OK\r\nSubject: cut\r\n\r\nhalf a li", true);
    Client.Retrieve(1);
    // The client goes back to psNoOp and disconnects without delivering the partial text.
    ASSERT_TRUE(WaitIdle());
    EXPECT_FALSE(Client.Has("msg"));
    EXPECT_EQ(Client.Task(), ptNone);
    // Quit is harmless now, and a new check runs normally.
    Client.Quit();
    EXPECT_EQ(Client.State(), psNoOp);
    Pop3Peer second;
    second.Reply("UIDL", "+OK\r\n1 z\r\n.\r\n");
    Client.Events.clear();
    Client.CheckUIDLs(second.Host());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:3:1"); }));
    EXPECT_EQ(Client.Lines, (Strings{"1 z"}));
}

TEST_F(PeerTest, OverlongLineDuringATaskEndsItWithPtError) {
    // The line exceeds WkMaxLineBuf by 10 bytes, and no "." follows it.
    Peer.Reply("UIDL", "+OK\r\n1 a\r\n" + QByteArray(int(WkMaxLineBuf) + 10, 'u') + "\r\n");
    Client.CheckUIDLs(Peer.Host());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:"); }));
    EXPECT_EQ(Client.Matching("error:"), (Strings{"error:8001:Received line too long, exceeds MaxLineBuf"}));
    // The task ends as ptError (4) with one line.
    EXPECT_EQ(Client.Matching("task:"), (Strings{"task:4:1"}));
    EXPECT_EQ(Client.Lines, (Strings{"1 a"}));  // the last line received
    EXPECT_EQ(Client.State(), psNoOp);
    EXPECT_EQ(Client.Task(), ptNone);
    // error before task-complete
    size_t ie = 0, it = 0;
    // ie and it end as the indexes of the last error event and the last task event.
    for (size_t i = 0; i < Client.Events.size(); ++i) {
        if (Client.Events[i].rfind("error:", 0) == 0) ie = i;
        if (Client.Events[i].rfind("task:", 0) == 0) it = i;
    }
    EXPECT_LT(ie, it);
}

TEST_F(PeerTest, ConnectionRefused) {
    // Binding port 0 and then closing the server yields a port with nothing listening, so the
    // connect is refused.
    QTcpServer tmp;
    tmp.listen(QHostAddress::LocalHost, 0);
    AnsiString host = "127.0.0.1:" + std::to_string(tmp.serverPort());
    tmp.close();
    Client.CheckUIDLs(host);
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:"); }));
    // The refusal reaches OnError first, and then the task ends as ptError with one line.
    EXPECT_EQ(Client.Matching("error:"), (Strings{"error:10061:Connection refused"}));
    EXPECT_EQ(Client.Matching("task:"), (Strings{"task:4:1"}));
    EXPECT_EQ(Client.State(), psNoOp);
    EXPECT_EQ(Client.Task(), ptNone);
    EXPECT_EQ(Client.GetSocketHandle(), -1);  // closed because it failed while connecting
    Pump(20);
    // Only psConnect and the return to psNoOp are posted; no logon state is ever entered.
    EXPECT_EQ(Client.Notices, (std::vector<TWkPop3States>{psConnect, psNoOp}));
}

TEST_F(PeerTest, SocketErrorWithoutTaskOnlySetsNoOp) {
    QTcpServer tmp;
    tmp.listen(QHostAddress::LocalHost, 0);
    AnsiString host = "127.0.0.1:" + std::to_string(tmp.serverPort());
    tmp.close();
    // Connect alone starts no task, so the socket error raises no task event.
    Client.Connect(host);
    ASSERT_TRUE(WaitFor([&] { return Client.Has("error:"); }));
    EXPECT_FALSE(Client.Has("task:"));
    EXPECT_EQ(Client.State(), psNoOp);
}

TEST_F(PeerTest, QuitWhileNotConnectedAndStateNotices) {
    // Quit with no connection still posts psQuit and then psNoOp, and returns with the state
    // already psNoOp.
    Client.Quit();
    EXPECT_EQ(Client.State(), psNoOp);
    Pump(20);
    EXPECT_EQ(Client.Notices, (std::vector<TWkPop3States>{psQuit, psNoOp}));
    // Notices carry the state of their moment; WParam other than 1 is dropped.
    Client.Notices.clear();
    Client.PostMessage(WkMsgPop3StateChange, 2, psUser);
    // psTop was never entered by the client, so the notice reports the posted value rather than
    // the current state.
    Client.PostMessage(WkMsgPop3StateChange, 1, psTop);
    Pump(20);
    EXPECT_EQ(Client.Notices, (std::vector<TWkPop3States>{psTop}));
    // The client answers WM_QUERYENDSESSION with 1, which lets the session end.
    EXPECT_EQ(Client.Perform(WM_QUERYENDSESSION, 0, 0), 1);
    // The same state twice gives two notices; a command without a socket
    // raises after its state was set.
    Client.Notices.clear();
    EXPECT_THROW(Client.NoOp(), EWkNoSocketError);
    EXPECT_THROW(Client.NoOp(), EWkNoSocketError);
    Pump(20);
    EXPECT_EQ(Client.Notices, (std::vector<TWkPop3States>{psNoOp, psNoOp}));
}

// A connect that fails at once goes to the caller; Quit then recovers.
TEST_F(PeerTest, ConnectRaisingLeavesStateAndTaskForQuit) {
    // An empty host makes the connect raise at once, after the state and task were already set.
    EXPECT_THROW(Client.CheckUIDLs(""), EWkWinSockError);
    EXPECT_EQ(Client.State(), psConnect);
    EXPECT_EQ(Client.Task(), ptUIDL);
    EXPECT_TRUE(Client.GetInAuthorization());
    // Quit clears the leftover psConnect and ptUIDL, so the next check starts normally.
    Client.Quit();
    EXPECT_EQ(Client.State(), psNoOp);
    Peer.Reply("UIDL", "+OK\r\n1 q\r\n.\r\n");
    Client.CheckUIDLs(Peer.Host());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:3:1"); }));
}

TEST_F(PeerTest, QuitDuringConnectLeavesNoConnectionBehind) {
    // With no greeting, the client stays waiting in psConnect when Quit is called.
    Peer.Greeting = "";
    Client.CheckUIDLs(Peer.Host());
    Client.Quit();
    EXPECT_EQ(Client.State(), psNoOp);
    // Quit closes the socket synchronously.
    EXPECT_EQ(Client.GetSocketHandle(), -1);
    Pump(50);
    // No command ever reached the peer, even after pumping.
    EXPECT_TRUE(Peer.Commands.empty());
    EXPECT_EQ(Client.State(), psNoOp);
}

// A server that neither answers QUIT nor closes: the next check starts on a
// new connection instead of sending UIDL into the ended session.
TEST_F(PeerTest, SilentServerAfterQuitDoesNotBlockTheNextCheck) {
    Logon();
    // The scripted QUIT step is empty and does not close, so the peer stays silent and CloseOnQuit
    // has no effect.
    Peer.Reply("QUIT", "", false);
    Client.Quit();
    Pump(50);
    // Without a reply, the client stays in psQuit with the connection open.
    EXPECT_EQ(Client.State(), psQuit);
    EXPECT_TRUE(Client.GetConnected());
    Pop3Peer second;
    second.Reply("UIDL", "+OK\r\n1 z\r\n.\r\n");
    // The expected commands show that the new check reconnects and logs on to the second peer.
    Client.CheckUIDLs(second.Host());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:3:1"); }));
    EXPECT_EQ(second.Commands, (Strings{"USER bob", "PASS secret", "STAT", "UIDL"}));
    // The first peer receives nothing after QUIT.
    EXPECT_EQ(Peer.Commands, (Strings{"USER bob", "PASS secret", "STAT", "QUIT"}));
}

TEST_F(PeerTest, TopDeliversATemporaryMessage) {
    Logon();
    // TOP with 0 lines returns the headers and the empty line only.
    Peer.Reply("TOP 1 0", "+OK\r\nSubject: top\r\nFrom: a@b\r\n\r\n.\r\n");
    AnsiString subject;
    // This replaces the recording OnTop and copies the subject inside the handler, instead of
    // keeping the message pointer.
    Client.OnTop = [&](TWkCustomPop3Client*, TWkMailMessage* m) { subject = m->Subject; };
    Client.Top(1, 0);
    ASSERT_TRUE(WaitFor([&] { return !subject.empty(); }));
    EXPECT_EQ(subject, "top");
    EXPECT_EQ(Client.State(), psTop);
    // After TOP the client stays in psTop and has finished collecting.
    EXPECT_FALSE(Client.GetCollecting());
}

TEST_F(PeerTest, ProgressDuringRetr) {
    Logon();
    Client.SetTimerInterval(10);
    std::vector<uint32_t> progress;
    Client.OnProgress = [&](TWkCustomPop3Client*, uint32_t n) { progress.push_back(n); };
    // The RETR reply is only the status line; the body is sent later in pieces through Send.
    Peer.Reply("RETR 1", "+OK\r\n");
    Client.Retrieve(1);
    ASSERT_TRUE(WaitFor([&] { return Client.Count("resp:") == 1; }));
    Pump(30);
    // Progress reported before the body started is discarded.
    progress.clear();
    QByteArray piece;
    // Each body line is 42 bytes, so a piece is 500 × 42 = 21000 bytes and four pieces are 84000
    // bytes.
    for (int i = 0; i < 500; ++i) piece += "a line of the body, long enough to count\r\n";
    for (int k = 0; k < 4; ++k) {
        Peer.Send(piece);
        Pump(30);
    }
    Peer.Send(".\r\n");
    ASSERT_TRUE(WaitFor([&] { return Client.Has("msg"); }));
    ASSERT_GE(progress.size(), 2u);
    // Bytes of the message text so far, counted from its first line.
    EXPECT_LE(progress.back(), uint32_t(4 * piece.size()));
    // The last report falls between 63000 and 84000 bytes, which allows it to lag by up to one
    // piece.
    EXPECT_GE(progress.back(), uint32_t(3 * piece.size()));
    // The reported byte count never decreases.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(PeerTest, DebugLogTexts) {
    // The log is enabled before the check, so the task start is the first entry.
    Client.DebugLog.SetEnabled(true);
    Peer.Reply("UIDL", "+OK\r\n1 a\r\n.\r\n");
    Client.CheckUIDLs(Peer.Host());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:"); }));
    Strings log(Client.DebugLog.Entries().begin(), Client.DebugLog.Entries().end());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "[POP3] Starting task: Retrieving mailbox UID list (ptUIDL)\r\n");
    EXPECT_EQ(log[1], "[POP3] State change: Connecting to server (psConnect)\r\n");
    auto has = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) != log.end(); };
    EXPECT_TRUE(has("[POP3] Generating OnResponse event, Code = +OK\r\n"));
    EXPECT_TRUE(has("[POP3] Generating OnMultiLineResponse event\r\n"));
    EXPECT_TRUE(has("[POP3] Generating OnTaskComplete event Retrieving mailbox UID list (ptUIDL)\r\n"));
    // No entry may contain the password text.
    for (const auto& e : log) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    // GetLogString is called directly with arbitrary arguments. A code argument of 0 gives "-ERR",
    // and ptError gives an empty task name.
    EXPECT_EQ(Client.GetLogString(0, lkStateChange, psNoOp, 0), "[POP3] State change: No operation {psNoOp)\r\n");
    EXPECT_EQ(Client.GetLogString(0, lkTaskComplete, ptError, 0), "[POP3] Generating OnTaskComplete event \r\n");
    EXPECT_EQ(Client.GetLogString(0, lkResponse, 0, 0), "[POP3] Generating OnResponse event, Code = -ERR\r\n");
    EXPECT_EQ(Client.GetLogString(0, lkMessage, 0, 0), "[POP3] Generating OnMessage event\r\n");
    EXPECT_EQ(Client.GetLogString(0, lkTop, 0, 0), "[POP3] Generating OnTop event\r\n");
    EXPECT_EQ(Client.GetLogString(0, lkStateChange, psRset, 0), "[POP3] State change: Resetting messages (psRSet)\r\n");
    // The suffixes keep their own spelling (psRSet, the brace of psNoOp); past the last state none.
    const std::pair<int, const char*> suffixes[] = {
        {psConnect, " (psConnect)"}, {psUser, " (psUser)"}, {psPass, " (psPass)"}, {psStat, " (psStat)"},
        {psList, " (psList)"},       {psRetr, " (psRetr)"}, {psDele, " (psDele)"}, {psApop, " (psApop)"},
        {psTop, " (psTop)"},         {psUidl, " (psUidl)"}, {psQuit, " (psQuit)"}, {psSpecial, " (psSpecial)"},
        {psSpecial + 1, ""}};
    // Each state line is the StateToStr text plus its suffix. The value past psSpecial gets no
    // suffix.
    for (auto& [state, suffix] : suffixes)
        EXPECT_EQ(Client.GetLogString(0, lkStateChange, state, 0),
                  "[POP3] State change: " + Client.StateToStr(TWkPop3States(state)) + suffix + "\r\n");
    EXPECT_EQ(Client.GetLogString(0, lkTaskStart, ptLogon, 0), "[POP3] Starting task: Logging on (ptLogon)\r\n");
    EXPECT_EQ(Client.GetLogString(0, lkTaskStart, ptList, 0),
              "[POP3] Starting task: Retrieving mailbox list (ptList)\r\n");
}

TEST_F(PeerTest, DecodeFailureKeepsTheTextAndIsFlagged) {
    Logon();
    // A multipart type without a boundary makes decoding fail, but the text is still delivered and
    // flagged.
    const QByteArray bad = "Subject: no boundary\r\nContent-Type: multipart/mixed\r\n\r\nbody\r\n";
    Peer.Reply("RETR 1", "+OK\r\n" + bad + ".\r\n");
    Peer.Reply("RETR 2", "+OK\r\nSubject: fine\r\n\r\nx\r\n.\r\n");
    std::vector<bool> flags;
    Client.AfterMessage = [&] {
        flags.push_back(Client.GetMessageDecodeFailed());
        // The second RETR is sent from the first message's handler, to show that the flag is reset
        // for each message.
        if (flags.size() == 1) Client.Retrieve(2);
    };
    Client.Retrieve(1);
    ASSERT_TRUE(WaitFor([&] { return flags.size() == 2; }));
    // The flag is true for the bad message and false for the next one.
    EXPECT_EQ(flags, (std::vector<bool>{true, false}));
    EXPECT_EQ(Client.MessageTexts[0], bad.toStdString());
    EXPECT_EQ(Client.State(), psNoOp);
}

TEST_F(PeerTest, ExceptionsFromHandlers) {
    std::vector<std::string> app;
    // The application handler collects the what() text of every exception that leaves a client
    // event.
    WkSetApplicationExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            app.push_back(x.what());
        }
    });
    // Another kind goes to the application; the task is left as the handler left it.
    Peer.Reply("UIDL", "+OK\r\n1 a\r\n.\r\n");
    Client.AfterTaskComplete = [&] { throw std::runtime_error("handler failed"); };
    Client.CheckUIDLs(Peer.Host());
    ASSERT_TRUE(WaitFor([&] { return !app.empty(); }));
    EXPECT_EQ(app, (Strings{"handler failed"}));
    // The throw came out of OnTaskComplete, and the task stays ptUIDL until Quit clears it.
    EXPECT_EQ(Client.Task(), ptUIDL);
    Client.AfterTaskComplete = nullptr;
    Client.Quit();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Client.Task(), ptNone);

    // A guard refusing a verb is no socket error: it goes to the application,
    // OnError stays silent and the client waits where the reply left it.
    Pop3Peer second;
    Client.Events.clear();
    // This replaces the recording OnResponse, so Events gets no resp entries. On the greeting
    // (psConnect) it calls Retrieve while the client is still authorizing.
    Client.OnResponse = [&](TWkCustomPop3Client* c, TWkPop3States st, const AnsiString&, const AnsiString&) {
        if (st == psConnect) c->Retrieve(1);  // still in the authorization state
    };
    Client.ConnectAndLogon(second.Host());
    ASSERT_TRUE(WaitFor([&] { return app.size() == 2; }));
    Pump(20);
    EXPECT_EQ(app[1], "RETR can not be called in authentication state");
    EXPECT_FALSE(Client.Has("error:"));
    EXPECT_FALSE(Client.Has("task:"));
    // The empty command list on the second peer shows that USER was never sent after the refused
    // RETR.
    EXPECT_EQ(Client.State(), psConnect);
    EXPECT_EQ(Client.Task(), ptLogon);
    EXPECT_TRUE(second.Commands.empty());
    Client.OnResponse = nullptr;
    Client.Quit();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Client.Task(), ptNone);

    // The socket layer's own kind reaches DoError: a handler that closed the
    // socket makes the chain's next command fail with "Socket not assigned".
    Pop3Peer third;
    Client.Events.clear();
    Client.OnResponse = [&](TWkCustomPop3Client* c, TWkPop3States st, const AnsiString&, const AnsiString&) {
        // The socket is closed from inside the greeting handler, so the chain's USER has no
        // socket.
        if (st == psConnect) c->ccCloseSocket(c->GetSocketHandle());
    };
    Client.ConnectAndLogon(third.Host());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:"); }));
    // That failure reaches OnError and ends the task as ptError, with the greeting as its one
    // line.
    EXPECT_EQ(Client.Matching("error:"), (Strings{"error:10038:Socket not assigned"}));
    EXPECT_EQ(Client.Matching("task:"), (Strings{"task:4:1"}));
    EXPECT_EQ(Client.Lines, (Strings{"+OK peer ready"}));
    EXPECT_EQ(Client.State(), psNoOp);
    EXPECT_EQ(Client.Task(), ptNone);
    // The default handling is restored before the test ends.
    WkSetApplicationExceptionHandler(nullptr);
    // The socket error went to OnError, so the application handler still holds only two entries.
    EXPECT_EQ(app.size(), 2u);
}

TEST(Pop3Texts, StatesTasksAndParts) {
    // A default-constructed client needs no connection for these conversions.
    TWkPop3Client c;
    const std::pair<TWkPop3States, const char*> states[] = {{psNoOp, "No operation"},
                                                            {psConnect, "Connecting to server"},
                                                            {psUser, "Logging on with User"},
                                                            {psPass, "Logging on with Password"},
                                                            {psStat, "Retrieving mailbox status"},
                                                            {psList, "Retrieving mailbox list"},
                                                            {psRetr, "Retrieving message"},
                                                            {psDele, "Marking message for deletion"},
                                                            {psRset, "Resetting messages"},
                                                            {psApop, "Logging on with APOP"},
                                                            {psTop, "Retrieving top of message"},
                                                            {psUidl, "Retrieving mailbox UID list"},
                                                            {psQuit, "Disconnecting"},
                                                            {psSpecial, "Special command"},
                                                            {TWkPop3States(14), "Unknown state"}};
    // The state 14 lies past psSpecial and maps to "Unknown state".
    for (auto& s : states) EXPECT_EQ(c.StateToStr(s.first), s.second);
    const std::pair<TWkPop3Tasks, const char*> tasks[] = {{ptNone, "No task"},
                                                          {ptLogon, "Logging on"},
                                                          {ptList, "Retrieving mailbox list"},
                                                          {ptUIDL, "Retrieving mailbox UID list"},
                                                          {ptError, "An error occured with the last task."},
                                                          {TWkPop3Tasks(9), "Unknown task"}};
    for (auto& t : tasks) EXPECT_EQ(c.TaskToStr(t.first), t.second);

    // The first part is the text before the first space. Without a space, the first part is empty
    // and the whole text is the second part. A leading space leaves the first part empty and is
    // dropped from the second. Later spaces stay in the second part.
    const std::tuple<const char*, const char*, const char*> parts[] = {
        {"3 abc", "3", "abc"}, {"abc", "", "abc"}, {" abc", "", "abc"}, {"1 a b", "1", "a b"}, {"", "", ""}};
    for (auto& p : parts) {
        EXPECT_EQ(c.ExtractFirstPart(std::get<0>(p)), std::get<1>(p));
        EXPECT_EQ(c.ExtractSecondPart(std::get<0>(p)), std::get<2>(p));
    }
    EXPECT_EQ(c.DefaultPort, 110);
    // Lines arrive without their CR LF.
    EXPECT_TRUE(c.SocketDefaults.StripLineTerminator);
    EXPECT_EQ(c.State(), psNoOp);
    EXPECT_EQ(c.Task(), ptNone);
    // Message() is not null even before any message has been retrieved.
    EXPECT_NE(c.Message(), nullptr);
}

// A server that sends anything: random bytes, long lines, bare CRs, NULs,
// closing at a random moment. The client must neither crash nor stay stuck.
TEST(Pop3Garbage, RandomRepliesNeverLeaveTheClientStuck) {
    // The fixed seed makes every round reproducible.
    std::mt19937 rng(20261215);
    auto garbage = [&](int len) {
        QByteArray b;
        for (int i = 0; i < len; ++i) {
            // For r from 0 to 99, the weights are 8% CR LF, 3% each for a bare CR, a bare LF, a
            // dot line, "+OK " and "-ERR ", and 77% for one random byte. len counts units, not
            // bytes.
            int r = int(rng() % 100);
            if (r < 8)
                b += "\r\n";
            else if (r < 11)
                b += '\r';
            else if (r < 14)
                b += '\n';
            else if (r < 17)
                b += ".\r\n";
            else if (r < 20)
                b += "+OK ";
            else if (r < 23)
                b += "-ERR ";
            else
                b += char(rng() % 256);
        }
        return b;
    };
    for (int round = 0; round < 24; ++round) {
        Pop3Peer peer;
        // In rounds 0, 3, 6 and so on, the peer does not close on QUIT.
        peer.CloseOnQuit = (round % 3) != 0;
        // In rounds 0, 4, 8 and so on, the greeting is also garbage of up to 199 units.
        if (round % 4 == 0) peer.Greeting = garbage(int(rng() % 200));
        // Each verb gets one garbage reply of up to 2999 units, and about one in five of those
        // replies closes the connection after it.
        for (const char* verb : {"USER", "PASS", "STAT", "UIDL", "RETR", "DELE", "QUIT"})
            peer.Reply(verb, garbage(int(rng() % 3000)), rng() % 5 == 0);
        RecordingPop3 c;
        c.UserName = "u";
        c.Password = "p";
        // The guards may refuse a command in whatever state the garbage leaves, so their
        // exceptions are swallowed.
        c.AfterTaskComplete = [&] {
            try {
                c.Retrieve(1);
            } catch (const EWkBaseException&) {}
        };
        c.AfterMessage = [&] {
            try {
                c.Delete(1);
                c.Retrieve(2);
            } catch (const EWkBaseException&) {}
        };
        // The session gets 60 ms, then Quit, a wait of up to 300 ms and a close from the peer
        // side. The waits are not asserted; only the recovery below must succeed.
        c.CheckUIDLs(peer.Host());
        Pump(60);
        c.Quit();
        WaitFor([&] { return !c.GetConnected(); }, 300);
        peer.CloseClient();
        WaitFor([&] { return c.State() == psNoOp && !c.GetConnected(); }, 2000);
        // Recovery: a new check against a sane server completes.
        Pop3Peer good;
        good.Reply("UIDL", "+OK\r\n1 ok\r\n.\r\n");
        // Quit again clears any state or task left by the garbage round before the new check.
        c.Quit();
        // Without the handler, the recovery check stops at its task event instead of sending RETR.
        c.AfterTaskComplete = nullptr;
        c.Events.clear();
        c.CheckUIDLs(good.Host());
        ASSERT_TRUE(WaitFor([&] { return c.Has("task:3:1"); })) << "round " << round;
        EXPECT_EQ(c.Lines, (Strings{"1 ok"}));
    }
}

}  // namespace
