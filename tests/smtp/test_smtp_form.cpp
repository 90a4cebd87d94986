// What the user sees of a send's end, through the real main window: scripted peers
// for the server's edge cases, the private Postfix for the send that follows.
#include "E2eFixture.h"
#include "SmtpTestSupport.h"

#include <QElapsedTimer>

#include <random>

namespace {

std::string RandomBytes(size_t n) {
    std::mt19937 gen(11);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen() & 0xFF);
    return s;
}

class SmtpForm : public E2eTest {
protected:
    static void SetUpTestSuite() {
        WithPostfix = true;
        E2eTest::SetUpTestSuite();
    }
    // Compose mode on, one recipient, "Send Email" pressed.
    void Send(const AnsiString& Server) {
        SmtpServer = Server;
        if (!Composing) {
            Form1->Button2->click();
            ASSERT_TRUE(Composing);
        }
        Form1->Edit4->setText("bob@vellumo.test");
        Form1->Button5->click();
    }
    static bool SentAndIdle() { return SmtpIdle() && Form1->StatusText() == "Email afsendt."; }
    // The program is usable again: a real send through Postfix arrives.
    void ExpectRealSendWorks(size_t MailsBefore) {
        Responder->Calls.clear();
        Send(Srv->Postfix.HostText());
        ASSERT_TRUE(e2e::WaitFor(SentAndIdle, 10000)) << Status();
        EXPECT_TRUE(Responder->Calls.empty());
        EXPECT_FALSE(Composing);
        EXPECT_TRUE(testservers::PostfixServer::WaitForMessages(Maildir(), MailsBefore + 1));
    }
};

// The server takes the mail but answers the final "." only after 15 s, longer than the
// program's 10 s idle time-out: one sent mail, no "Serveren er nede", nothing to resend.
TEST_F(SmtpForm, ReplyToTheTextAfter15SecondsIsOneSentMail) {
    ScriptedPeer peer;
    peer.DelayMs["."] = 15000;
    CreateForms();
    ASSERT_EQ(Form1->WkSmtpClient1->GetIdleTimeout(), 10000u);
    QElapsedTimer t;
    t.start();
    Send(peer.Host());
    ASSERT_TRUE(e2e::WaitFor(SentAndIdle, 30000)) << Status();
    EXPECT_GE(t.elapsed(), 15000);
    e2e::Pump(500);
    EXPECT_EQ(Status(), "Email afsendt.");
    EXPECT_TRUE(Responder->Calls.empty()) << Responder->Calls.front().text;
    EXPECT_FALSE(Composing);
    EXPECT_FALSE(Form1->Button5->isEnabled()) << "nothing invites a second send";
    EXPECT_EQ(peer.Texts.size(), 1u);
    EXPECT_EQ(peer.Connections, 1);
    EXPECT_EQ(peer.Count("QUIT"), 1);
}

// Once the text was taken, nothing later in the session is an error.
TEST_F(SmtpForm, NothingAfterTheTakenTextShowsAnError) {
    struct Row {
        const char* Name;
        QByteArray QuitReply;  // "" = never answered
        bool PeerCloses;
    };
    const Row rows[] = {
        {"221, line kept open", "221 Bye\r\n", false},
        {"5xx to QUIT", "554 5.5.1 no\r\n", false},
        {"4xx to QUIT, then closed", "421 4.4.2 bye\r\n", true},
        {"QUIT unanswered", "", false},
        {"multi-line 5xx to QUIT", "554-5.5.1 no\r\n554 5.5.1 really\r\n", false},
    };
    CreateForms();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        Restart();
        Form1->WkSmtpClient1->SetIdleTimeout(300);
        ScriptedPeer peer;
        peer.Reply("QUIT", row.QuitReply);
        peer.CloseOnQuit = row.PeerCloses;
        Responder->Calls.clear();
        Send(peer.Host());
        ASSERT_TRUE(e2e::WaitFor(SentAndIdle, 5000)) << Status();
        e2e::Pump(1000);  // several idle time-outs' worth
        EXPECT_EQ(Status(), "Email afsendt.");
        EXPECT_TRUE(Responder->Calls.empty()) << Responder->Calls.front().text;
        EXPECT_TRUE(SmtpIdle());
        EXPECT_TRUE(peer.ClientClosed);
        EXPECT_EQ(peer.Texts.size(), 1u);
        EXPECT_EQ(peer.Count("QUIT"), 1);
    }
}

// Failures are reported once, the line is closed, and a real send works right after.
TEST_F(SmtpForm, FailureIsReportedOnceAndTheNextSendWorks) {
    const AnsiString down = ServerDownText, maybe = Utf8ToAnsi(MaybeDeliveredText);
    const AnsiString badReply = WkSocketErrorText(WkErrBadReply);
    const QString big = QString("Linje af en lang tekst\n").repeated(9000);  // about 200 kB
    struct Row {
        const char* Name;
        std::function<void(ScriptedPeer&)> Script;
        uint32_t ConnectTimeout, FinalReplyTimeout;
        bool Unanswered;    // send to a connect that is never answered
        AnsiString Status;  // the status line after the box
        AnsiString Box;
        QString Text = QString();  // of the mail, when not the default
    };
    const Row rows[] = {
        {"endless 250- lines", [](ScriptedPeer& p) { p.EndlessVerb = "EHLO"; }, 30000, 600000, false,
         "Fejl:" + WkSocketErrorText(WkErrResponseTooLong), down},
        {"malformed reply to RCPT", [](ScriptedPeer& p) { p.Reply("RCPT", "$FA Ok\r\n"); }, 30000, 600000, false,
         "Fejl:$FA Ok", down},
        {"malformed reply to the text", [](ScriptedPeer& p) { p.Reply(".", "25\r\n"); }, 30000, 600000, false,
         "Fejl:25", down},
        {"connect never answered", nullptr, 700, 600000, true, "Debug:" + WkSocketErrorText(WSAETIMEDOUT), down},
        {"a second greeting", [](ScriptedPeer& p) { p.Greeting = "220 proxy\r\n220 peer ESMTP ready\r\n"; }, 30000,
         600000, false, "Debug:" + badReply, down},
        {"EHLO lines all final", [](ScriptedPeer& p) { p.Reply("EHLO", "250 peer\r\n250 8BITMIME\r\n250 HELP\r\n"); },
         30000, 600000, false, "Fejl:" + badReply, down},
        {"250 in the middle of the text",
         [](ScriptedPeer& p) {
             p.ReplyAfterDataBytes = 3000;
             p.EarlyReply = "250 2.0.0 Ok: queued\r\n";
         },
         30000, 600000, false, "Fejl:" + badReply, down, big},
        {"354 to the final dot", [](ScriptedPeer& p) { p.Reply(".", "354 go ahead\r\n"); }, 30000, 600000, false,
         "Fejl:" + badReply, down},
        // The mail went out whole and nobody said whether it was taken.
        {"final reply never comes", [](ScriptedPeer& p) { p.Reply(".", ""); }, 30000, 800, false, "Debug:IdleTimeOut",
         maybe},
        {"closed right after the final dot", [](ScriptedPeer& p) { p.CloseAfterTextMs = 0; }, 30000, 600000, false,
         "Fejl:Connection closed by server", maybe},
        {"closed 100 ms after the final dot", [](ScriptedPeer& p) { p.CloseAfterTextMs = 100; }, 30000, 600000, false,
         "Fejl:Connection closed by server", maybe},
        {"closed a second after the final dot", [](ScriptedPeer& p) { p.CloseAfterTextMs = 1000; }, 30000, 600000,
         false, "Fejl:Connection closed by server", maybe},
        // Cut inside the text: the server cannot have taken it.
        {"closed inside the text", [](ScriptedPeer& p) { p.CloseAfterDataBytes = 3000; }, 30000, 600000, false,
         "Fejl:Connection closed by server", down, big},
    };
    CreateForms();
    size_t mails = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        Restart();
        Form1->WkSmtpClient1->SetIdleTimeout(2000);
        Form1->WkSmtpClient1->SetConnectTimeout(row.ConnectTimeout);
        Form1->WkSmtpClient1->SetFinalReplyTimeout(row.FinalReplyTimeout);
        ScriptedPeer peer;
        UnansweredPort hole;
        if (row.Script) row.Script(peer);
        Responder->Calls.clear();
        if (!Composing) Form1->Button2->click();
        Form1->RichEdit1->setPlainText(row.Text.isEmpty() ? QString("Hej Bob") : row.Text);
        Send(row.Unanswered ? hole.Host() : peer.Host());
        ASSERT_TRUE(e2e::WaitFor([] { return SmtpIdle() && Form1->StatusText() != "Sender email"; }, 20000))
            << Status();
        e2e::Pump(500);
        EXPECT_EQ(Boxes(), std::vector<AnsiString>{row.Box});
        EXPECT_TRUE(Dialogs().empty()) << Dialogs().front();
        EXPECT_EQ(Status(), row.Status);
        EXPECT_TRUE(Composing);
        EXPECT_TRUE(Form1->Button5->isEnabled());
        EXPECT_TRUE(SmtpIdle());
        if (!row.Unanswered) EXPECT_TRUE(e2e::WaitFor([&] { return peer.ClientClosed; }, 2000));
        ASSERT_NO_FATAL_FAILURE(ExpectRealSendWorks(mails));
        ++mails;
    }
}

// The text counts as sent only once it has left: a slow server that hangs up before the "."
// reached it, and one that stops reading, get "Serveren er nede" (the mail cannot have arrived);
// a server that stops reading ends the send, it does not hold it for the 10 minutes that the
// reply to a "." may take.
TEST_F(SmtpForm, TextThatHasNotLeftIsAPlainFailure) {
    const AnsiString down = ServerDownText;
    struct Row {
        const char* Name;
        std::function<void(ScriptedPeer&)> Script;
        const char* Status;  // how the status line begins
        const char* File;    // the attachment
    };
    const auto slowThenClose = [](ScriptedPeer& p) {
        p.SlowReadBytes = 16 << 10;
        p.SlowReadEveryMs = 20;
        p.CloseAfterDataBytes = 300 << 10;
    };
    const Row rows[] = {
        {"a slow reader hangs up after 300 KB", slowThenClose, "Fejl:", "stort.bin"},
        // All of it fits in the sockets' buffers at once: written, but never received whole.
        {"a slow reader hangs up after 300 KB of a 1 MB text", slowThenClose, "Fejl:", "mellem.bin"},
        {"the server stops reading after 100 KB", [](ScriptedPeer& p) { p.StopReadingAfterDataBytes = 100 << 10; },
         "Debug:IdleTimeOut", "stort.bin"},
    };
    // About 11 MB of text: far more than the socket buffers of both sides hold; and about 1 MB.
    WriteFileAtomic(Path("stort.bin"), RandomBytes(8 << 20));
    WriteFileAtomic(Path("mellem.bin"), RandomBytes(768 << 10));
    CreateForms();
    size_t mails = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        Restart();
        Form1->WkSmtpClient1->SetIdleTimeout(2000);
        ScriptedPeer peer;
        row.Script(peer);
        Responder->Calls.clear();
        Form1->Button2->click();
        Responder->Answers.push_back(mrOk);
        Responder->FileNames.push_back(Path(row.File));
        Form1->Button3->click();
        Send(peer.Host());
        ASSERT_TRUE(e2e::WaitFor([] { return SmtpIdle() && Form1->StatusText() != "Sender email"; }, 75000))
            << Status();
        e2e::Pump(300);
        EXPECT_EQ(Boxes(), std::vector<AnsiString>{down});
        EXPECT_TRUE(Dialogs().empty()) << Dialogs().front();
        EXPECT_EQ(Status().rfind(row.Status, 0), 0u) << Status();
        EXPECT_TRUE(Composing);
        EXPECT_FALSE(peer.Received.contains("\r\n.\r\n")) << "the end of the text never reached the server";
        ASSERT_NO_FATAL_FAILURE(ExpectRealSendWorks(mails));
        ++mails;
    }
}

// A 421 (the server is closing) to any command ends the send at once: one dialog with the
// server's words, no "Serveren er nede" after it, and nothing more written to the server.
TEST_F(SmtpForm, ClosingReplyToAnyCommandIsOneDialogAndTheLastWord) {
    struct Row {
        const char* Verb;  // "" for the greeting, "." for the text
        const char* State;
        size_t CommandsSent;  // the lines the server got, the refused one included
    };
    const Row rows[] = {{"", "Connecting", 0},
                        {"EHLO", "Logging on with EHLO", 1},
                        {"MAIL", "Sending sender's info", 2},
                        {"RCPT", "Sending MailTo info", 3},
                        {"DATA", "Sending Data", 4},
                        {".", "Sending Message", 4}};
    const QByteArray closing = "421 4.3.2 Service shutting down\r\n";
    CreateForms();
    size_t mails = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.State);
        Restart();
        ScriptedPeer peer;
        if (*row.Verb)
            peer.Reply(row.Verb, closing);
        else
            peer.Greeting = closing;
        Responder->Calls.clear();
        Send(peer.Host());
        ASSERT_TRUE(e2e::WaitFor([] { return SmtpIdle(); }, 5000)) << Status();
        e2e::Pump(500);
        EXPECT_EQ(Dialogs(), std::vector<AnsiString>{"Fejl ved afsendelse af email...\n\r\n4.3.2 Service shutting "
                                                     "down\r\n\r\n under udf\xF8rsel af " +
                                                     AnsiString(row.State)});
        EXPECT_TRUE(Boxes().empty()) << Boxes().front();
        EXPECT_EQ(peer.Commands.size(), row.CommandsSent) << peer.Commands.back();
        EXPECT_EQ(peer.Count("QUIT"), 0);
        EXPECT_EQ(peer.Count("HELO"), 0);
        EXPECT_TRUE(e2e::WaitFor([&] { return peer.ClientClosed; }, 2000));
        EXPECT_TRUE(Composing);
        ASSERT_NO_FATAL_FAILURE(ExpectRealSendWorks(mails));
        ++mails;
    }
}

// A server text that no connect can use: one box naming it, the failure status, no sent copy,
// compose mode kept; a usable one then sends.
TEST_F(SmtpForm, UnusableServerTextIsToldOnceAndWritesNoCopy) {
    const char* const texts[] = {
        "localhost:", "localhost:99999", "localhost:0",        "localhost:x25", ":25", "localhost:-1",
        "[::1",       "[::1]x",          "localhost:000025000"};
    CreateForms();
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Restart();
        Responder->Calls.clear();
        Send(text);
        e2e::Pump(300);
        EXPECT_EQ(Boxes(), std::vector<AnsiString>{Utf8ToAnsi("SMTP serveren \"") + text +
                                                   Utf8ToAnsi("\" kan ikke bruges.\n\rAngiv den som navn eller "
                                                              "navn:port, med en port fra 1 til 65535.")});
        EXPECT_TRUE(Dialogs().empty()) << Dialogs().front();
        EXPECT_EQ(Status(), "Fejl:Ugyldig SMTP server \"" + std::string(text) + "\"");
        EXPECT_TRUE(e2e::FolderNames(Path("SentMail")).empty());
        EXPECT_TRUE(Composing);
        EXPECT_TRUE(SmtpIdle());
    }
    ASSERT_NO_FATAL_FAILURE(ExpectRealSendWorks(0));
}

}  // namespace
