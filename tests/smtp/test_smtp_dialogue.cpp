// The SMTP dialogue against scripted peers: what the client sends, which events
// it raises and how it recovers. Plain dialogues are in tests/transcripts/smtp.
#include <gtest/gtest.h>

#include <QTcpServer>

#include <unistd.h>

#include "SmtpTestSupport.h"
#include "WkUtils.h"

namespace {

using Verbs = std::vector<std::string>;

// AUTH LOGIN as user "bob" with password "secret", accepted.
void ScriptAcceptedAuthLogin(ScriptedPeer& Peer) {
    // Each Reply pairs a command line the peer waits for with the raw bytes it answers; the two
    // 334 replies keep the client inside the login exchange and the 235 ends it as accepted.
    Peer.Reply("AUTH LOGIN", "334 VXNlcm5hbWU6\r\n");
    Peer.Reply("Ym9i", "334 UGFzc3dvcmQ6\r\n");
    Peer.Reply("c2VjcmV0", "235 2.7.0 Authentication successful\r\n");
}

// Each test gets a fresh catcher, peer and client. Members are destroyed in reverse order, so the
// client goes first, then the peer, then the catcher.
class SmtpDialogue : public ::testing::Test {
protected:
    void SetUp() override {
        client.Domain = "client.test";
        // Every test starts with this interval; QuitFromAHandlerDuringTheTextEndsTheConnection
        // lowers it to 1 for its own run.
        client.SetTimerInterval(50);
        // Every test starts with a ready message, and tests that need other recipients or lines
        // refill it.
        FillSimpleMessage(client.Message());
    }
    void TearDown() override {
        // Quit is guarded because on an unconnected client it still posts ssQuit and ssNoOp (see
        // QuitWhileNotConnected). The wait's result is ignored, so teardown never fails a test.
        if (client.GetConnected()) client.Quit();
        WaitFor([&] { return !client.GetConnected(); }, 2000);
    }
    // Waits until the send ended: a task-complete arrived and the line is closed.
    bool WaitDone(int Ms = 5000) {
        // A task-complete alone can arrive while the reply to QUIT is still pending; also
        // requiring a closed line and ssNoOp waits until the whole session has ended.
        return WaitFor([&] { return client.TaskDone() && !client.GetConnected() && client.State() == ssNoOp; }, Ms);
    }
    // A fresh message to Peer goes through with nothing but the send task reported.
    void ExpectNextSendWorks(ScriptedPeer& Peer) {
        // Refilled so this send does not depend on what an earlier, failed send left in the
        // message.
        FillSimpleMessage(client.Message());
        client.SendMail(Peer.Host(), true);
        ASSERT_TRUE(WaitDone());
        // Callers clear Tasks first, since the expected list holds only this send's entry.
        EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    }

    ExceptionCatcher caught;
    ScriptedPeer peer;
    RecordingClient client;
};

TEST_F(SmtpDialogue, PlainSendRunsTheWholeDialogue) {
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(peer.Verbs(), (Verbs{"EHLO", "MAIL", "RCPT", "DATA", "QUIT"}));
    // The EHLO argument is the Domain set in SetUp.
    EXPECT_EQ(peer.Commands[0], "EHLO client.test");
    EXPECT_EQ(peer.Commands[1], "MAIL FROM:<alice@localhost>");
    EXPECT_EQ(peer.Commands[2], "RCPT TO:<bob@localhost>");
    ASSERT_EQ(peer.Texts.size(), 1u);
    // The text ends with the last body line and then the lone dot that ends DATA.
    EXPECT_TRUE(peer.Texts[0].endsWith("Hello there.\r\n.\r\n")) << peer.Texts[0].toStdString();
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    EXPECT_EQ(client.States.back(), ssNoOp);
    // The greeting's multi-line EHLO reply went through OnMultiLineResponse only.
    ASSERT_EQ(client.MultiLines.size(), 1u);
    // That single multi-line event belongs to ssEhlo.
    EXPECT_EQ(client.MultiLines[0].first, ssEhlo);
    // 250 to the text, then OnProgress with the size of the text sent.
    int accepted = client.IndexOf("response:" + std::to_string(ssSendMessage) + ":250");
    ASSERT_GE(accepted, 0);
    // Texts[0] includes the closing ".\r\n", so three bytes come off: a text of 503 bytes must be
    // reported as progress:500.
    int64_t size = peer.Texts[0].size() - 3;  // without the "." line
    // The progress event must come right after the 250, with nothing in between.
    EXPECT_EQ(client.Events[accepted + 1], "progress:" + std::to_string(size));
    // No exception reached the application during the dialogue.
    EXPECT_TRUE(caught.Texts.empty());
}

TEST_F(SmtpDialogue, ThreeLineEhloReplyIsOneMultiLineEvent) {
    // Two continuation lines (code followed by a dash) and one final line.
    peer.Reply("EHLO", "250-peer\r\n250-SIZE 1000\r\n250 8BITMIME\r\n");
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    ASSERT_EQ(client.MultiLines.size(), 1u);
    EXPECT_EQ(client.MultiLines[0].first, ssEhlo);
    // Only the continuation lines are in the list; the final "250 8BITMIME" line is not.
    EXPECT_EQ(client.MultiLines[0].second, (std::vector<AnsiString>{"250-peer\r\n", "250-SIZE 1000\r\n"}));
    // The EHLO reply raises no ordinary response event at all.
    for (auto& r : client.Responses) EXPECT_NE(std::get<0>(r), ssEhlo);
    // The dialogue carries on to MAIL after the longer reply.
    EXPECT_EQ(peer.Verbs()[1], "MAIL");
}

TEST_F(SmtpDialogue, MultiLineRefusalEndsTheTaskAndShowsItsCode) {
    int codeSeen = -1;
    // The recording handler is kept and called first, so MultiLines is still filled.
    auto record = client.OnMultiLineResponse;
    client.OnMultiLineResponse = [&](TWkCustomSmtpClient* c, TWkSmtpStates s, TStringList* l) {
        record(c, s, l);
        // Reads the code inside the handler, which shows it is already set when the multi-line
        // event fires.
        if (s == ssMailFrom) codeSeen = c->GetLastResponseCode();
    };
    peer.Reply("MAIL", "550-5.7.1 Not you\r\n550 5.7.1 Really not\r\n");
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(codeSeen, 550);
    // After the refusal the client skips RCPT and DATA and goes straight to QUIT.
    EXPECT_EQ(peer.Verbs(), (Verbs{"EHLO", "MAIL", "QUIT"}));
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stError}));
    // The last error is the final reply line without its CR LF.
    EXPECT_EQ(client.GetLastError(), "550 5.7.1 Really not");
}

// Each case runs with its own peer and client, so no state carries over from one case to the next;
// the fixture's client is not used here.
TEST_F(SmtpDialogue, ReplyCodeLimitAndShortReplies) {
    struct Case {
        const char* Reply;  // to MAIL FROM
        bool Fails;
        int Code;
        const char* Text;  // Response as delivered
    };
    const Case cases[] = {
        {"400 4.0.0 try later\r\n", true, 400, "4.0.0 try later\r\n"},
        {"399 odd but fine\r\n", false, 399, "odd but fine\r\n"},
        {"354 odd but fine\r\n", false, 354, "odd but fine\r\n"},
        {"550\r\n", true, 550, "\n"},  // five characters: the line feed is the text
        {"250\r\n", false, 250, "\n"},
        // Not three decimal digits: an error reply with code 0 and the whole line.
        {"25\r\n", true, 0, "25\r\n"},
        {"abc x\r\n", true, 0, "abc x\r\n"},
        {"$FA Ok\r\n", true, 0, "$FA Ok\r\n"},
        {" 55 x\r\n", true, 0, " 55 x\r\n"},
    };
    // 400 fails while 399 and 354 go on, so any code from 400 up ends the send at MAIL FROM.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reply);
        ScriptedPeer p;
        RecordingClient cl;
        FillSimpleMessage(cl.Message());
        p.Reply("MAIL", c.Reply);
        cl.SendMail(p.Host(), true);
        // WaitDone watches the fixture's client, so the same wait is written out here for cl.
        ASSERT_TRUE(WaitFor([&] { return cl.TaskDone() && !cl.GetConnected(); }));
        ASSERT_GE(cl.Responses.size(), 1u);
        // Responses holds (state, code, text); the first entry for ssMailFrom is the reply under
        // test.
        auto it = std::find_if(cl.Responses.begin(), cl.Responses.end(),
                               [](auto& r) { return std::get<0>(r) == ssMailFrom; });
        ASSERT_NE(it, cl.Responses.end());
        EXPECT_EQ(std::get<1>(*it), c.Code);
        EXPECT_EQ(std::get<2>(*it), c.Text);
        // A failing reply goes straight to QUIT; a passing one runs the whole dialogue.
        if (c.Fails) {
            EXPECT_EQ(p.Verbs(), (Verbs{"EHLO", "MAIL", "QUIT"}));
            EXPECT_EQ(cl.Tasks, (std::vector<TWkSmtpTasks>{stError}));
        } else {
            EXPECT_EQ(p.Verbs(), (Verbs{"EHLO", "MAIL", "RCPT", "DATA", "QUIT"}));
            EXPECT_EQ(cl.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
        }
    }
}

TEST_F(SmtpDialogue, DotStuffing) {
    // Lines that begin with a dot gain a second one: "." becomes "..", ".x" becomes "..x" and ".."
    // becomes "...", while "a.b" and "last ." keep their form because their dot is not first.
    FillSimpleMessage(client.Message(), "bob@localhost", {"first", ".", ".x", "a.b", "..", "last ."});
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    ASSERT_EQ(peer.Texts.size(), 1u);
    const QByteArray& t = peer.Texts[0];
    // The match includes the closing "\r\n.\r\n", so the stuffed ".." line is not read as the end
    // of the text.
    EXPECT_TRUE(t.contains("\r\nfirst\r\n..\r\n..x\r\na.b\r\n...\r\nlast .\r\n.\r\n")) << t.toStdString();
}

// Every chunk is the longest run of whole lines that fits in 1460 bytes (one
// more when its last line was stuffed); a longer line is a chunk of its own.
void ExpectGreedyChunks(const std::vector<AnsiString>& Chunks, const QByteArray& Text) {
    // Concatenated, the chunks must rebuild the received text byte for byte.
    AnsiString all;
    for (auto& c : Chunks) all += c;
    EXPECT_EQ(all, Text.toStdString());
    auto firstLineLength = [](const AnsiString& c) {
        // n is the length of the first line with its CR LF. A leading ".." means one added dot, so
        // "..x\r\n" counts as 4, the length of ".x\r\n".
        size_t n = c.find("\r\n") + 2;
        return c.compare(0, 2, "..") == 0 ? n - 1 : n;  // length before stuffing
    };
    auto lastLineStuffed = [](const AnsiString& c) {
        // The search starts at size-3 to skip the chunk's own closing CR LF. With no earlier CR LF
        // the chunk is one line starting at 0; for "ab\r\n..c\r\n" it finds offset 2, so the last
        // line starts at 4 and counts as stuffed.
        size_t start = c.rfind("\r\n", c.size() - 3);
        start = start == AnsiString::npos ? 0 : start + 2;
        return c.compare(start, 2, "..") == 0;
    };
    // The last chunk has no follower to compare with, so the loop stops before it.
    for (size_t i = 0; i + 1 < Chunks.size(); ++i) {
        const AnsiString& c = Chunks[i];
        // The chunk before the final ".\r\n" ends the text and need not be full.
        if (Chunks[i + 1] == ".\r\n") break;
        size_t next = firstLineLength(Chunks[i + 1]);
        // An oversized chunk must be a single line: its only CR LF is at its end.
        if (c.size() > 1460)
            EXPECT_EQ(c.find("\r\n"), c.size() - 2) << "a long chunk is one line";
        else
            EXPECT_LE(c.size(), 1460u + (lastLineStuffed(c) ? 1 : 0));
        // Greedy: the chunk, less its last line's stuffing, plus the next chunk's first line must
        // pass 1460. Otherwise that line would have fit.
        if (!c.empty()) {
            EXPECT_GT(c.size() - (lastLineStuffed(c) ? 1 : 0) + next, 1460u) << "chunk " << i << " could hold more";
        }
    }
}

TEST_F(SmtpDialogue, ChunksBreakAt1460) {
    std::vector<AnsiString> lines;
    for (int i = 0; i < 60; ++i)
        lines.push_back((i % 7 == 3 ? "." : "") + AnsiString(20 + (i * 37) % 90, char('a' + i % 26)));
    FillSimpleMessage(client.Message(), "bob@localhost", lines);
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    ASSERT_EQ(peer.Texts.size(), 1u);
    // More than three chunks proves the text spans several 1460-byte steps.
    ASSERT_GT(client.Chunks.size(), 3u);
    // The closing dot line is sent as a chunk of its own.
    EXPECT_EQ(client.Chunks.back(), ".\r\n");
    ExpectGreedyChunks(client.Chunks, peer.Texts[0]);
}

TEST_F(SmtpDialogue, ExactlyFullChunk) {
    // Header and body lines are sized so that one chunk ends exactly at 1460.
    FillSimpleMessage(client.Message(), "bob@localhost", {});
    // An empty X-Mailer and a one-character Date keep the header at a fixed size, so chunk borders
    // are fixed too.
    client.XMailer.clear();
    client.Message()->Date = "x";
    // Twenty of these lines make exactly 1460 bytes.
    for (int i = 0; i < 40; ++i) client.Message()->Body->WriteLine(AnsiString(71, 'q'));  // 73 bytes with CR LF
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    ExpectGreedyChunks(client.Chunks, peer.Texts.at(0));
}

TEST_F(SmtpDialogue, LongLineIsAChunkOfItsOwn) {
    // 3000 bytes exceed 1460, so this line must form a chunk by itself.
    AnsiString longLine(3000, 'L');
    FillSimpleMessage(client.Message(), "bob@localhost", {"before", longLine, "after"});
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    auto it = std::find(client.Chunks.begin(), client.Chunks.end(), longLine + "\r\n");
    ASSERT_NE(it, client.Chunks.end());
    ASSERT_NE(it, client.Chunks.begin());
    // The chunk before it ends with the "before" line and does not take part of the long line.
    EXPECT_TRUE(std::prev(it)->size() >= 8 && std::prev(it)->compare(std::prev(it)->size() - 8, 8, "before\r\n") == 0);
    // The line after it starts a new chunk, followed only by the closing dot.
    EXPECT_EQ(*std::next(it), "after\r\n");
    ExpectGreedyChunks(client.Chunks, peer.Texts.at(0));
}

TEST_F(SmtpDialogue, AuthLoginAccepted) {
    client.EnableAuth = true;
    client.UserID = "bob";
    client.Password = "secret";
    ScriptAcceptedAuthLogin(peer);
    bool authenticatedDuringSend = false;
    // Called at the reply to MAIL FROM, so it sees the authenticated flag while the send is under
    // way.
    client.AtMailFromReply([&](TWkCustomSmtpClient* c) { authenticatedDuringSend = c->GetAuthenticated(); });
    // Both logs are on, so the search below has entries to look through.
    client.EventLog.SetEnabled(true);
    client.DebugLog.SetEnabled(true);
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    // The user name and password never reach a log.
    for (const TWkLogBase* log :
         {static_cast<TWkLogBase*>(&client.EventLog), static_cast<TWkLogBase*>(&client.DebugLog)})
        for (const AnsiString& e : log->Entries()) {
            // Neither of the client's encoded credential lines appears in any entry.
            EXPECT_EQ(e.find("c2VjcmV0"), std::string::npos) << e;
            EXPECT_EQ(e.find("Ym9i"), std::string::npos) << e;
        }
    // The logs are not empty, so the search above did look at something.
    EXPECT_FALSE(client.EventLog.Entries().empty());
    EXPECT_FALSE(client.DebugLog.Entries().empty());
    // Authentication comes right after EHLO and before MAIL.
    EXPECT_EQ(peer.Commands[1], "AUTH LOGIN");
    EXPECT_EQ(peer.Commands[2], "Ym9i");
    EXPECT_EQ(peer.Commands[3], "c2VjcmV0");
    EXPECT_EQ(peer.Verbs()[4], "MAIL");
    EXPECT_TRUE(authenticatedDuringSend);
    // A successful login leaves EnableAuth set; a refused one clears it (see
    // AuthLoginRefusedGoesOnUnauthenticated).
    EXPECT_TRUE(client.EnableAuth);
    EXPECT_FALSE(client.GetAuthenticated());  // cleared by the reply to QUIT
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
}

TEST_F(SmtpDialogue, AuthenticationDoesNotOutliveItsConnection) {
    // Authenticated, then the server drops the line without a reply to QUIT.
    client.EnableAuth = true;
    client.UserID = "bob";
    client.Password = "secret";
    ScriptAcceptedAuthLogin(peer);
    // With false the connection stays open after the task, so the authenticated flag is still set
    // when it ends.
    client.SendMail(peer.Host(), false);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone(); }));
    ASSERT_TRUE(client.GetAuthenticated());
    // No reply to QUIT comes, so clearing the flag must come from the close itself.
    peer.DropClients();
    ASSERT_TRUE(WaitFor([&] { return !client.GetConnected() && client.State() == ssNoOp; }));

    // A new connection must authenticate again before MAIL FROM.
    ScriptedPeer other;
    ScriptAcceptedAuthLogin(other);
    client.Connect(other.Host());
    // Connect clears the flag at once, before the new line is even up.
    EXPECT_FALSE(client.GetAuthenticated());
    // The plain Connect sends no command; the wait ends once the client is connected and idle.
    ASSERT_TRUE(WaitFor([&] { return other.Commands.empty() && client.GetConnected() && client.State() == ssNoOp; }));
    Pump(30);
    // The message is refilled, since the first send used it.
    FillSimpleMessage(client.Message());
    // Cleared so only the second send's task is checked.
    client.Tasks.clear();
    client.SendMail(other.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone() && !client.GetConnected(); }));
    ASSERT_FALSE(other.Commands.empty());
    // On the already open connection, the send starts with authentication rather than EHLO.
    EXPECT_EQ(other.Commands[0], "AUTH LOGIN");
    EXPECT_EQ(other.Count("MAIL"), 1);
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
}

TEST_F(SmtpDialogue, AuthLoginRefusedGoesOnUnauthenticated) {
    struct Case {
        const char* Step;
        const char* Reply;
        // How many login lines the client sends before the refusal.
        int AuthCommands;
    };
    const Case cases[] = {
        {"AUTH LOGIN", "504 5.5.4 Unrecognized authentication type\r\n", 1},
        {"Ym9i", "535 5.7.8 Error: authentication failed\r\n", 2},
        {"c2VjcmV0", "535 5.7.8 Error: authentication failed\r\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Step);
        ScriptedPeer p;
        RecordingClient cl;
        FillSimpleMessage(cl.Message());
        cl.EnableAuth = true;
        cl.UserID = "bob";
        cl.Password = "secret";
        // Steps before the refused one get their usual continuation, and scripting stops at the
        // refused step.
        const std::pair<const char*, const char*> steps[] = {
            {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {"Ym9i", "334 UGFzc3dvcmQ6\r\n"}, {"c2VjcmV0", ""}};
        for (auto& [line, reply] : steps) {
            if (std::string(line) == c.Step) {
                p.Reply(line, c.Reply);
                break;
            }
            p.Reply(line, reply);
        }
        cl.SendMail(p.Host(), true);
        ASSERT_TRUE(WaitFor([&] { return cl.TaskDone() && !cl.GetConnected(); }));
        // One EHLO, the login lines, then MAIL, RCPT, DATA and QUIT. For example, a refusal at the
        // third step gives 1+3+4 = 8 commands.
        ASSERT_EQ(int(p.Commands.size()), 1 + c.AuthCommands + 4);
        EXPECT_EQ(p.Verbs()[1 + c.AuthCommands], "MAIL");
        // A refusal clears EnableAuth, and the mail still goes out unauthenticated.
        EXPECT_FALSE(cl.EnableAuth);
        EXPECT_FALSE(cl.GetAuthenticated());
        EXPECT_EQ(cl.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    }
}

TEST_F(SmtpDialogue, NextMessageOnTheSameConnection) {
    int asked = 0;
    // The first call fills a new message and sets ready. The second call leaves ready false, so
    // the client quits.
    client.OnNextMessage = [&](TWkCustomSmtpClient* c, bool& ready) {
        client.Events.push_back("next");
        if (++asked == 1) {
            FillSimpleMessage(c->Message(), "carol@localhost", {"Second one."});
            ready = true;
        }
    };
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(asked, 2);
    // The second message starts again at MAIL, without a second EHLO.
    EXPECT_EQ(peer.Verbs(), (Verbs{"EHLO", "MAIL", "RCPT", "DATA", "MAIL", "RCPT", "DATA", "QUIT"}));
    EXPECT_EQ(peer.Commands[5], "RCPT TO:<carol@localhost>");
    ASSERT_EQ(peer.Texts.size(), 2u);
    EXPECT_TRUE(peer.Texts[1].contains("Second one.\r\n"));
    // Both messages went over one connection.
    EXPECT_EQ(peer.Connections, 1);
    // OnProgress with the total, then OnNextMessage, for each text.
    int next = client.IndexOf("next");
    ASSERT_GT(next, 0);
    // rfind with position 0 tests for a prefix: the event just before "next" is a progress event.
    EXPECT_EQ(client.Events[next - 1].rfind("progress:", 0), 0u);
}

TEST_F(SmtpDialogue, ConnectRefused) {
    uint16_t port;
    {
        // Listening on port 0 gets a free port. The server closes at the end of the block, so a
        // connect there is refused.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    client.SendMail("127.0.0.1:" + std::to_string(port), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone(); }));
    // Gives the posted state and task events time to arrive.
    Pump(50);
    int err = client.IndexOf("connecterror:10061");
    ASSERT_GE(err, 0);
    // After the connect error exactly two events follow, and nothing else.
    ASSERT_EQ(int(client.Events.size()), err + 3) << "then exactly the posted state and task";
    EXPECT_EQ(client.Events[err + 1], "state:" + std::to_string(ssNoOp));
    EXPECT_EQ(client.Events[err + 2], "task:" + std::to_string(stError));
    EXPECT_EQ(client.State(), ssNoOp);
    // And the client is ready for the next send.
    ScriptedPeer other;
    client.Tasks.clear();
    ExpectNextSendWorks(other);
}

TEST_F(SmtpDialogue, ConnectThatFailsAtOnceReachesTheCaller) {
    // 99999 does not fit a 16-bit port, so the connect fails at once and the exception is thrown
    // out of SendMail.
    EXPECT_THROW(client.SendMail("127.0.0.1:99999", true), EWkWinSockError);
    EXPECT_EQ(client.State(), ssNoOp);
    // Although the state is back to ssNoOp, the next SendMail below still runs normally.
    EXPECT_EQ(client.Task(), stSendMail) << "the task keeps its value";
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
}

TEST_F(SmtpDialogue, SocketErrorEndsTheTaskAndQuitRecovers) {
    // A reply line over 1 MiB is a socket-layer error (8001).
    peer.Reply("MAIL", QByteArray(1100000, 'x') + "\r\n");
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone(); }));
    EXPECT_TRUE(client.Has("error:8001"));
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stError}));
    EXPECT_EQ(client.State(), ssNoOp);
    // The session ended whole: the line is closed, and a Quit afterwards sends nothing.
    EXPECT_FALSE(client.GetConnected());
    // Waits until the peer sees the close, so the Quit below meets a closed line.
    ASSERT_TRUE(WaitFor([&] { return peer.ClientClosed; }));
    client.Quit();
    EXPECT_EQ(client.State(), ssNoOp);
    Pump(50);
    // No QUIT went out after the session had ended.
    EXPECT_EQ(peer.Count("QUIT"), 0);

    client.Tasks.clear();
    // The same peer takes a second, new connection.
    ExpectNextSendWorks(peer);
}

TEST_F(SmtpDialogue, IdleServerRaisesIdleTimeoutAndTheSessionEnds) {
    peer.Silent = true;
    // 300 ms. The first time-out below is expected after at least 250 ms, allowing for timer
    // slack.
    client.SetIdleTimeout(300);
    // A handler that asks for more time keeps the session (a user reading a dialog).
    bool keepFirst = true;
    auto record = client.OnIdleTimeout;
    // The recording handler runs first; the first time-out then asks to reset and the second does
    // not.
    client.OnIdleTimeout = [&](TObject* s, int sock, bool& reset) {
        record(s, sock, reset);
        reset = keepFirst;
        keepFirst = false;
    };
    QElapsedTimer t;
    t.start();
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.IdleTimeouts == 1; }));
    EXPECT_GE(t.elapsed(), 250);
    // After the kept time-out the session is still waiting in ssEhlo.
    EXPECT_EQ(client.State(), ssEhlo);
    EXPECT_TRUE(client.GetConnected());
    // The second one ends the task with an error and closes the line.
    ASSERT_TRUE(WaitDone());
    // Two time-outs, at least 550 ms in all.
    EXPECT_GE(t.elapsed(), 550);
    EXPECT_EQ(client.IdleTimeouts, 2);
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stError}));
    EXPECT_EQ(client.GetLastError(), "Idle time-out");
    ASSERT_TRUE(WaitFor([&] { return peer.ClientClosed; }));
    // The line was closed directly, without a QUIT.
    EXPECT_EQ(peer.Count("QUIT"), 0);
    peer.Silent = false;
    client.Tasks.clear();
    ExpectNextSendWorks(peer);
    // The recovery send opened a second connection to the same peer.
    EXPECT_EQ(peer.Connections, 2);
}

TEST_F(SmtpDialogue, ServerClosesDuringTheText) {
    // 3000 lines of 72 bytes come to 216,000 bytes, far past the 5000 bytes after which the peer
    // closes.
    std::vector<AnsiString> lines(3000, AnsiString(70, 'z'));
    FillSimpleMessage(client.Message(), "bob@localhost", lines);
    peer.CloseAfterDataBytes = 5000;
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return !client.GetConnected() && client.State() == ssNoOp && peer.Texts.size() == 1; }));
    Pump(100);
    // The close raises no task event.
    EXPECT_TRUE(client.Tasks.empty()) << "a close ends the task silently";
    EXPECT_EQ(client.Task(), stNoTask);
    EXPECT_TRUE(client.GetClosedDuringTask());
    EXPECT_EQ(client.GetLastError(), "Connection closed by server");
    // Streams the first caught text if the check fails.
    EXPECT_TRUE(caught.Texts.empty()) << caught.Texts.front();
    // Recovery: a new send works.
    ScriptedPeer other;
    ASSERT_NO_FATAL_FAILURE(ExpectNextSendWorks(other));
    // The next successful send clears the closed-during-task flag.
    EXPECT_FALSE(client.GetClosedDuringTask());
}

TEST_F(SmtpDialogue, ReplyDuringTheTextStopsItWithoutTheFinalDot) {
    // 5000 lines of 72 bytes come to 360,000 bytes; the peer replies early, after 3000.
    std::vector<AnsiString> lines(5000, AnsiString(70, 'y'));
    FillSimpleMessage(client.Message(), "bob@localhost", lines);
    peer.ReplyAfterDataBytes = 3000;
    peer.EarlyReply = "552 5.3.4 Message size exceeds fixed limit\r\n";
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stError}));
    EXPECT_TRUE(client.Has("response:" + std::to_string(ssSendMessage) + ":552"));
    EXPECT_FALSE(peer.Received.contains("\r\n.\r\n")) << "no final dot after the state changed";
    // Far less than the full text arrived, so sending stopped once the reply came.
    EXPECT_LT(peer.Received.size(), 200000) << "the rest of the text was not sent";
    // The quit-when-done QUIT would land inside the unfinished text: the line is
    // closed instead, after whole lines only.
    EXPECT_EQ(peer.Received.indexOf("QUIT"), -1);
    // What the peer got ends with a whole line, not a cut one.
    EXPECT_TRUE(peer.Received.endsWith(QByteArray(70, 'y') + "\r\n"));
    EXPECT_TRUE(WaitFor([&] { return peer.ClientClosed; }));
}

TEST_F(SmtpDialogue, QuitFromAHandlerDuringTheTextEndsTheConnection) {
    std::vector<AnsiString> lines(5000, AnsiString(70, 'w'));
    FillSimpleMessage(client.Message(), "bob@localhost", lines);
    bool quitCalled = false;
    // Calls Quit once, from the first progress event seen in ssSendMessage, while the text is
    // still going out.
    client.OnProgress = [&](TWkCustomSmtpClient* c, uint32_t) {
        if (!quitCalled && c->State() == ssSendMessage) {
            quitCalled = true;
            c->Quit();
        }
    };
    // Shorter than the fixture's 50.
    client.SetTimerInterval(1);
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return !client.GetConnected() && client.State() == ssNoOp; }));
    ASSERT_TRUE(quitCalled);
    // A QUIT inside the text would be read as text: the line is closed instead.
    EXPECT_EQ(peer.Received.indexOf("QUIT"), -1);
    // The text was never ended with the closing dot.
    EXPECT_FALSE(peer.Received.contains("\r\n.\r\n"));
    EXPECT_TRUE(WaitFor([&] { return peer.ClientClosed; }));
    EXPECT_EQ(client.Task(), stNoTask);
    // And the client can send again.
    ScriptedPeer other;
    // Removed so the recovery send runs without this handler.
    client.OnProgress = nullptr;
    ExpectNextSendWorks(other);
}

TEST_F(SmtpDialogue, RefusedQuitClosesWithoutASecondQuit) {
    // The peer refuses the QUIT.
    peer.Reply("QUIT", "500 5.5.1 no\r\n");
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone() && !client.GetConnected(); }));
    Pump(100);
    // The client closes after the refusal and does not send QUIT again.
    EXPECT_EQ(peer.Count("QUIT"), 1);
    EXPECT_EQ(client.State(), ssNoOp);
    // A later Quit on the closed client sends nothing either.
    client.Quit();
    Pump(50);
    EXPECT_EQ(peer.Count("QUIT"), 1);
}

TEST_F(SmtpDialogue, SendRightAfterQuitUsesANewConnection) {
    peer.CloseOnQuit = false;  // the server keeps the line open after its 221
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone(); }));
    // The client closes it itself.
    EXPECT_FALSE(client.GetConnected());
    // The close comes from the client, and the peer sees it.
    EXPECT_TRUE(WaitFor([&] { return peer.ClientClosed; }));
    FillSimpleMessage(client.Message(), "carol@localhost");
    client.Tasks.clear();
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone(); }));
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    // The second send opened a new connection rather than reusing the first.
    EXPECT_EQ(peer.Connections, 2);
    EXPECT_EQ(peer.Texts.size(), 2u);
    EXPECT_EQ(peer.Count("QUIT"), 2);
    // A close made by the client does not count as closed during a task.
    EXPECT_FALSE(client.GetClosedDuringTask());
}

TEST_F(SmtpDialogue, ResetDuringRecipientsLeadsToQuit) {
    peer.DelayMs["RCPT"] = 300;  // keep the client waiting in ssRcptTo; then each reply answers its own command
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return peer.Count("RCPT") == 1 && client.State() == ssRcptTo; }));
    // Reset moves the state to ssRSet at once, before the RSET reply arrives.
    client.Reset();
    EXPECT_EQ(client.State(), ssRSet);
    // After RSET the client sends QUIT and closes.
    ASSERT_TRUE(WaitFor([&] { return !client.GetConnected(); }));
    EXPECT_EQ(peer.Verbs(), (Verbs{"EHLO", "MAIL", "RCPT", "RSET", "QUIT"}));
    // Reset does nothing when idle.
    client.Reset();
    // The call before this left the state at ssNoOp.
    EXPECT_EQ(client.State(), ssNoOp);
}

TEST_F(SmtpDialogue, RecipientOrderAndBcc) {
    TWkMailMessage* m = client.Message();
    m->MailTo->Clear();
    // A display name is dropped from the RCPT address.
    for (const char* r : {"a@localhost", "B <b@localhost>", "c@localhost"}) m->MailTo->Add(r);
    m->CC->Add("d@localhost");
    m->BCC->Add("Hidden <eve@localhost>");
    int bccDuringSend = -1;
    // Samples the BCC count at the reply to MAIL FROM, after the message was encoded.
    client.AtMailFromReply([&](TWkCustomSmtpClient* c) { bccDuringSend = c->Message()->BCC->Count(); });
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    std::vector<std::string> rcpts;
    for (auto& c : peer.Commands)
        if (c.rfind("RCPT", 0) == 0) rcpts.push_back(c);
    // To, then CC, then BCC, each in list order.
    EXPECT_EQ(rcpts, (Verbs{"RCPT TO:<a@localhost>", "RCPT TO:<b@localhost>", "RCPT TO:<c@localhost>",
                            "RCPT TO:<d@localhost>", "RCPT TO:<eve@localhost>"}));
    // The blind recipient is left out of the text, while the CC address stays in it.
    EXPECT_FALSE(peer.Texts.at(0).contains("eve@localhost")) << peer.Texts.at(0).toStdString();
    EXPECT_TRUE(peer.Texts.at(0).contains("d@localhost"));
    EXPECT_EQ(bccDuringSend, 1) << "BCC holds its line again once encoded";
}

TEST_F(SmtpDialogue, IncludeBccNamesTheBlindRecipient) {
    client.Message()->BCC->Add("eve@localhost");
    // With IncludeBCC the blind address appears in the text. RCPT still goes to bob and eve only,
    // two in all.
    client.IncludeBCC = true;
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(peer.Texts.at(0).contains("eve@localhost"));
    EXPECT_EQ(peer.Count("RCPT"), 2);
}

TEST_F(SmtpDialogue, XMailerLine) {
    struct Case {
        AnsiString XMailer;
        const char* UserField;
        const char* Expected;  // the X-Mailer line of the text, or "" for none
    };
    const Case cases[] = {
        // The pack's text holds a byte of 0x80 or more: an encoded word, as every header.
        {"Wirekit v1,16\xDF", nullptr, "X-Mailer: =?windows-1252?Q?Wirekit_v1=2C16=DF?=\r\n"},
        {"Plain 1.0", nullptr, "X-Mailer: Plain 1.0\r\n"},
        {"Other", "x-mailer: Mine", "x-mailer: Mine\r\n"},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.XMailer);
        ScriptedPeer p;
        RecordingClient cl;
        FillSimpleMessage(cl.Message());
        cl.XMailer = c.XMailer;
        if (c.UserField) cl.Message()->UserFields->Add(c.UserField);
        cl.SendMail(p.Host(), true);
        ASSERT_TRUE(WaitFor([&] { return cl.TaskDone() && !cl.GetConnected(); }));
        // Lowercased so the count finds the header whatever its case.
        QByteArray text = p.Texts.at(0).toLower();
        // A user field of the same name replaces the client's own line, and an empty XMailer adds
        // none.
        EXPECT_EQ(text.count("x-mailer:"), *c.Expected ? 1 : 0);
        if (*c.Expected) {
            EXPECT_TRUE(p.Texts.at(0).contains(c.Expected));
        }
    }
}

TEST_F(SmtpDialogue, EmptySenderAndBlankRecipient) {
    client.Message()->From.clear();
    client.Message()->MailTo->Clear();
    client.Message()->MailTo->Add(" bob@localhost");
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    // An empty From gives a MAIL FROM with no address after it.
    EXPECT_EQ(peer.Commands[1], "MAIL FROM:");
    // The recipient with a leading blank gives a RCPT TO with no address.
    EXPECT_EQ(peer.Commands[2], "RCPT TO:");
}

TEST_F(SmtpDialogue, LogonThenSpecialCommands) {
    client.ConnectAndLogon(peer.Host());
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone(); }));
    // ConnectAndLogon reports stLogon and leaves the line open and idle.
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stLogon}));
    EXPECT_TRUE(client.GetConnected());
    EXPECT_EQ(client.State(), ssNoOp);

    size_t multi = client.MultiLines.size();
    size_t responses = client.Responses.size();
    peer.Reply("VRFY bob", "252 2.0.0 bob\r\n");
    client.SendSpecial("VRFY bob", true);
    // A special command's reply comes as a multi-line event. For a one-line reply its list is
    // empty, and no ordinary response is raised.
    ASSERT_TRUE(WaitFor([&] { return client.MultiLines.size() == multi + 1; }));
    EXPECT_EQ(client.MultiLines.back().first, ssSpecial);
    EXPECT_TRUE(client.MultiLines.back().second.empty());
    EXPECT_EQ(client.Responses.size(), responses);
    EXPECT_EQ(client.State(), ssNoOp);

    peer.Reply("HELP", "214 2.0.0 Ok\r\n");
    client.Help();
    // Help sets ssHelp at once; the state goes back to ssNoOp when the reply arrives.
    EXPECT_EQ(client.State(), ssHelp);
    ASSERT_TRUE(WaitFor([&] { return client.State() == ssNoOp; }));
    client.NoOp();
    ASSERT_TRUE(WaitFor([&] { return peer.Count("NOOP") == 1; }));
    // A second SendMail on the open connection goes straight to MAIL FROM.
    client.Tasks.clear();
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    // The logon's EHLO was the only one; the send reused the open connection.
    EXPECT_EQ(peer.Count("EHLO"), 1);
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
}

TEST_F(SmtpDialogue, QuitWhileNotConnected) {
    client.Quit();
    EXPECT_EQ(client.State(), ssNoOp);
    Pump(30);
    // Even unconnected, Quit posts ssQuit and then ssNoOp.
    EXPECT_EQ(client.States, (std::vector<TWkSmtpStates>{ssQuit, ssNoOp}));
}

TEST_F(SmtpDialogue, CommandsWithoutSocketRaise) {
    // The unary + turns each captureless lambda into a function pointer, so all three share one
    // type.
    for (auto call : {+[](TWkCustomSmtpClient* c) { c->Help(); }, +[](TWkCustomSmtpClient* c) { c->NoOp(); },
                      +[](TWkCustomSmtpClient* c) { c->SendSpecial("VRFY x", false); }}) {
        try {
            call(&client);
            ADD_FAILURE() << "no exception";
        } catch (const EWkNoSocketError& e) {
            EXPECT_STREQ(e.what(), "Socket not assigned");
        }
        // Quit after each call brings the client back to ssNoOp before the next one.
        client.Quit();
        EXPECT_EQ(client.State(), ssNoOp);
    }
}

TEST_F(SmtpDialogue, SendMailInWrongStateRaises) {
    // The silent peer keeps the first send waiting in ssConnect.
    peer.Silent = true;
    client.SendMail(peer.Host(), true);
    try {
        client.SendMail(peer.Host(), true);
        ADD_FAILURE() << "no exception";
    } catch (const EWkBaseException& e) {
        EXPECT_STREQ(e.what(), "Can not comply, wrong state");
    }
    // The refused second call leaves the first send's state as it was.
    EXPECT_EQ(client.State(), ssConnect);
}

TEST_F(SmtpDialogue, CodingProgressHandlerLastsOneMessage) {
    int calls = 0;
    client.SetOnCodingProgress([&](TWkMimeEntity*, uint8_t, bool&) { ++calls; });
    EXPECT_TRUE(bool(client.GetOnCodingProgress()));
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone());
    // The handler is cleared after one message, so it must be set again for each send.
    EXPECT_FALSE(bool(client.GetOnCodingProgress()));
}

TEST_F(SmtpDialogue, UnreadableAttachmentReachesTheApplicationAndQuitRecovers) {
    client.Message()->BCC->Add("hidden@localhost");
    // A path that cannot be opened; the error reaches the application through the catcher.
    client.Attachments->Add("/nonexistent/vellumo-no-such-file.bin");
    client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitFor([&] { return !caught.Texts.empty(); }));
    Pump(50);
    EXPECT_EQ(peer.Verbs(), (Verbs{"EHLO"})) << "no MAIL FROM";
    // The send halts in ssEhlo with its task still set, and a new SendMail is refused until Quit.
    EXPECT_EQ(client.State(), ssEhlo);
    EXPECT_EQ(client.Task(), stSendMail);
    // The BCC line removed for encoding is restored after the failure.
    EXPECT_EQ(client.Message()->BCC->Count(), 1) << "BCC gets its line back";
    EXPECT_THROW(client.SendMail(peer.Host(), true), EWkBaseException);
    client.Quit();
    ASSERT_TRUE(WaitFor([&] { return !client.GetConnected() && client.State() == ssNoOp; }));

    client.Attachments->Clear();
    client.Tasks.clear();
    ScriptedPeer other;
    ExpectNextSendWorks(other);
}

// An attached file over 5 MiB is mapped while it is encoded: cut short by another program
// meanwhile, the send fails with the file's error and nothing goes out, neither zeros in its
// place nor the rest of the mail.
TEST_F(SmtpDialogue, AnAttachmentCutWhileItIsEncodedFailsTheSend) {
    struct Case {
        const char* what;
        const char* name;
        std::string content;
    } cases[] = {
        {"a binary file, base64", "stor.bin", std::string(6 << 20, 'B')},
        {"a text file, line copy", "stor.txt",
         [] {
             std::string t;
             while (t.size() < (6u << 20)) t += std::string(70, 't') + "\r\n";
             return t;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AnsiString path = GetTemporaryPath() + "vellumo-cut-" + c.name;
        WriteFileAtomic(path, c.content);
        ScriptedPeer server;
        caught.Texts.clear();
        FillSimpleMessage(client.Message());
        client.Attachments->Clear();
        client.Attachments->Add(path);
        int cuts = 0;
        client.SetOnCodingProgress([&](TWkMimeEntity*, uint8_t, bool&) {
            // On the first progress callback the file is cut to 4096 bytes while it is being
            // encoded.
            if (cuts++ == 0) ASSERT_EQ(truncate(path.c_str(), 4096), 0);
        });
        client.SendMail(server.Host(), true);
        ASSERT_TRUE(WaitFor([&] { return !caught.Texts.empty(); }));
        Pump(50);
        EXPECT_GE(cuts, 1);
        EXPECT_EQ(caught.Texts,
                  std::vector<std::string>{"File changed or unreadable while it was read Filename: " + path});
        EXPECT_EQ(server.Verbs(), (Verbs{"EHLO"})) << "no MAIL FROM, no DATA";
        client.Quit();
        ASSERT_TRUE(WaitFor([&] { return !client.GetConnected() && client.State() == ssNoOp; }));
        // Whole again, the same file goes out.
        WriteFileAtomic(path, c.content);
        client.Attachments->Clear();
        client.Attachments->Add(path);
        client.Tasks.clear();
        ScriptedPeer again;
        ExpectNextSendWorks(again);
        EXPECT_EQ(again.Count("DATA"), 1);
        client.Attachments->Clear();
        // The temporary file is removed, so each case leaves nothing behind.
        DeleteFile(path);
    }
}

TEST_F(SmtpDialogue, NoRecipientsOnAnOpenConnectionReachesTheCaller) {
    // Opens the connection first, so the check below runs on a live line.
    client.ConnectAndLogon(peer.Host());
    ASSERT_TRUE(WaitFor([&] { return client.TaskDone(); }));
    client.Message()->MailTo->Clear();
    try {
        client.SendMail(peer.Host(), true);
        ADD_FAILURE() << "no exception";
    } catch (const EWkBaseException& e) {
        // The missing recipients are found before anything is sent, and the exception reaches the
        // caller of SendMail.
        EXPECT_STREQ(e.what(), "No recipients specified");
    }
    EXPECT_EQ(client.State(), ssNoOp);
    // No MAIL went out, and the open connection stays idle.
    EXPECT_EQ(peer.Count("MAIL"), 0);
}

}  // namespace
