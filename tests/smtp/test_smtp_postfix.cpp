// The SMTP client against the real Postfix of tests/servers, delivering into
// the Maildirs that the Dovecot POP3 server serves; the round trip fetches the
// message back with our POP3 client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>

#include "SmtpTestSupport.h"
#include "TestServers.h"
#include "WkPop3.h"

namespace {

using testservers::DovecotServer;
using testservers::PostfixServer;

// Fixture that shares one Dovecot and one Postfix across the whole suite, while each test gets its
// own RecordingClient and ExceptionCatcher.
class SmtpPostfix : public ::testing::Test {
protected:
    // Dovecot is started first because Postfix's Start takes it as the server to deliver into.
    // When either program is missing, this returns before creating anything, so SetUp skips every
    // test.
    static void SetUpTestSuite() {
        if (::access("/usr/sbin/postfix", X_OK) != 0 || ::access("/usr/sbin/dovecot", X_OK) != 0)
            return;  // scripts/setup.sh installs both
        dovecot = new DovecotServer;
        postfix = new PostfixServer;
        std::string error;
        // The || stops at the first failure, so Postfix is not started when Dovecot fails, and
        // error holds that first message. It is kept in startError so each test fails with it
        // rather than the suite stopping.
        if (!dovecot->Start(&error) || !postfix->Start(*dovecot, &error)) startError = new std::string(error);
    }
    // Deletes in the reverse order of creation. The pointers are reset so the statics never point
    // at freed servers.
    static void TearDownTestSuite() {
        delete postfix;
        delete dovecot;
        delete startError;
        postfix = nullptr;
        dovecot = nullptr;
        startError = nullptr;
    }
    // A null dovecot means the programs were missing, which gives a skip. The message after the
    // ASSERT is built only when the assertion fails, so *startError is read only when it is set.
    void SetUp() override {
        if (!dovecot) GTEST_SKIP() << "postfix or dovecot (packages postfix, dovecot-pop3d) is not available";
        ASSERT_EQ(startError, nullptr) << *startError;
        // All four mailboxes are cleared because the round trip delivers to each of them, and
        // WaitForMessages counts from one in every test.
        for (const char* u : {"bob", "alice", "carol", "dave"}) testservers::ClearMaildir(dovecot->Maildir(u));
        client.Domain = "client.test";
        client.SetIdleTimeout(10000);
    }
    // Waiting for TaskDone, a closed socket and ssNoOp together also covers the end of the session
    // after the task, not only the task itself.
    bool WaitSent(RecordingClient& c, int Ms = 20000) {
        return WaitFor([&] { return c.TaskDone() && !c.GetConnected() && c.State() == ssNoOp; }, Ms);
    }

    // Static, so one server pair serves every test. dovecot stays null when the programs are
    // absent.
    static DovecotServer* dovecot;
    static PostfixServer* postfix;
    static std::string* startError;
    ExceptionCatcher caught;
    RecordingClient client;
};

DovecotServer* SmtpPostfix::dovecot = nullptr;
PostfixServer* SmtpPostfix::postfix = nullptr;
std::string* SmtpPostfix::startError = nullptr;

TEST_F(SmtpPostfix, AuthLoginAccepted) {
    FillSimpleMessage(client.Message());
    client.EnableAuth = true;
    client.UserID = "bob";
    client.Password = "bob-secret";
    bool authenticated = false;
    // The callback runs at the reply to MAIL FROM, so it captures whether authentication held at
    // that point in the live session.
    client.AtMailFromReply([&](TWkCustomSmtpClient* c) { authenticated = c->GetAuthenticated(); });
    client.SendMail(postfix->HostText(), true);
    ASSERT_TRUE(WaitSent(client));
    // RecordingClient records each reply as "response:<state number>:<code>". Here LOGIN and the
    // user name each get the 334 prompt, and the password gets 235.
    EXPECT_TRUE(client.Has("response:" + std::to_string(ssAuthLogin) + ":334"));
    EXPECT_TRUE(client.Has("response:" + std::to_string(ssAuthUser) + ":334"));
    EXPECT_TRUE(client.Has("response:" + std::to_string(ssAuthPass) + ":235"));
    EXPECT_TRUE(authenticated);
    // After a successful login EnableAuth is left on. The refused case below shows it being
    // cleared.
    EXPECT_TRUE(client.EnableAuth);
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    EXPECT_TRUE(PostfixServer::WaitForMessages(dovecot->Maildir("bob"), 1));
}

TEST_F(SmtpPostfix, AuthLoginRefusedGoesOnUnauthenticated) {
    FillSimpleMessage(client.Message());
    client.EnableAuth = true;
    client.UserID = "bob";
    client.Password = "wrong";
    client.SendMail(postfix->HostText(), true);
    ASSERT_TRUE(WaitSent(client));
    EXPECT_TRUE(client.Has("response:" + std::to_string(ssAuthPass) + ":535"));
    // After a 535 the client turns EnableAuth off and goes on without authenticating instead of
    // ending the send.
    EXPECT_FALSE(client.EnableAuth);
    EXPECT_FALSE(client.GetAuthenticated());
    // Loopback is a trusted network for this server: the mail still goes.
    EXPECT_TRUE(client.Has("response:" + std::to_string(ssSendMessage) + ":250"));
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    EXPECT_TRUE(PostfixServer::WaitForMessages(dovecot->Maildir("bob"), 1));
}

TEST_F(SmtpPostfix, UnknownRecipientIsRefusedAndTheClientRecovers) {
    FillSimpleMessage(client.Message(), "nobody@localhost");
    client.Message()->MailTo->Add("bob@localhost");
    client.SendMail(postfix->HostText(), true);
    ASSERT_TRUE(WaitSent(client));
    // One refused RCPT ends the whole send as stError, even though a valid second recipient
    // follows it. The server's text is kept in GetLastError.
    EXPECT_TRUE(client.Has("response:" + std::to_string(ssRcptTo) + ":550"));
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stError}));
    EXPECT_NE(client.GetLastError().find("User unknown"), std::string::npos) << client.GetLastError();

    // Tasks is cleared so the next check sees only the second send's outcome. The same client is
    // reused to show that it recovers.
    client.Tasks.clear();
    FillSimpleMessage(client.Message(), "bob@localhost");
    client.SendMail(postfix->HostText(), true);
    ASSERT_TRUE(WaitSent(client));
    EXPECT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    EXPECT_TRUE(PostfixServer::WaitForMessages(dovecot->Maildir("bob"), 1));
}

// A fixed seed gives the same bytes on every run. Each byte is the low 8 bits of one generator
// output, so any byte value can occur.
AnsiString RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    AnsiString s(n, '\0');
    for (char& c : s) c = char(gen() & 0xFF);
    return s;
}

// Binary mode writes the bytes unchanged, so the comparison after the round trip is exact.
void WriteFile(const std::string& path, const AnsiString& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// The decoded bytes of the part whose file name is `name`; "<none>" when absent.
AnsiString AttachmentBytes(TWkMimeEntity* root, const AnsiString& name) {
    for (int i = 0; i < root->MimeParts->Count(); ++i) {
        TWkMimeEntity* p = root->MimeParts->GetPart(i);
        if (p->FileName == name) {
            TMemoryStream out;
            p->ExtractBodyStream(&out);
            return AnsiString(out.Memory(), size_t(out.GetSize()));
        }
    }
    return "<none>";
}

TEST_F(SmtpPostfix, RoundTripThroughPop3) {
    std::string dir = testservers::MakeShortTempDir();
    ASSERT_FALSE(dir.empty());
    // The destructor removes the temporary directory even when an ASSERT returns from the test
    // early.
    struct TRemove {
        std::string Dir;
        ~TRemove() { testservers::RemoveTree(Dir); }
    } removeLater{dir};
    const AnsiString big = RandomBytes(5 * 1024 * 1024 + 123457, 1);  // over 5 MiB
    const AnsiString small = RandomBytes(3001, 2);
    WriteFile(dir + "/big.bin", big);
    WriteFile(dir + "/small.zip", small);

    // Built as the compose window builds it.
    TWkMailMessage* m = client.Message();
    m->NewMessage();
    m->From = "Alice Sender <alice@localhost>";
    m->MailTo->Add("bob@localhost");
    m->MailTo->Add("Alice <alice@localhost>");
    m->CC->Add("carol@localhost");
    m->BCC->Add("Dave Hidden <dave@localhost>");
    // The subject carries bytes outside ASCII, so header encoding on send and decoding on fetch
    // must return them unchanged.
    m->Subject = "Round trip \xE6\xF8\xE5";
    m->Date = "Tue, 15 Dec 2026 10:00:00 +0100";
    m->ContentType = "multipart";
    m->ContentSubtype = "mixed";
    m->Body->WriteLine("This message is in MIME format. Since your mail reader does not");
    m->Body->WriteLine("understand this format, some or all of this message may not be legible.");
    TStringList text;
    text.Add("First line of the text.");
    // A line starting with "." and a line of a lone "." check dot-stuffing. Without it, the lone
    // "." would end the DATA text early on the server.
    text.Add(".a line that begins with a full stop");
    text.Add(".");
    text.Add("Hilsen \xC6\xD8\xC5");
    m->GetBodyPlain(true)->EncodeBodyStrings(&text, "");
    client.Attachments->Add(dir + "/big.bin");
    client.Attachments->Add(dir + "/small.zip");

    // The wait is longer here because the attachment is over 5 MiB.
    client.SendMail(postfix->HostText(), true);
    ASSERT_TRUE(WaitSent(client, 60000));
    ASSERT_EQ(client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
    // Sending does not empty the attachment list.
    EXPECT_EQ(client.Attachments->Count(), 2) << "the list is left as it is";
    // Dave, a BCC recipient, must also get a copy, although the header checks below require that
    // he is not named.
    for (const char* u : {"bob", "alice", "carol", "dave"})
        EXPECT_TRUE(PostfixServer::WaitForMessages(dovecot->Maildir(u), 1)) << u;

    // Fetch it back as bob.
    TWkPop3Client pop;
    pop.UserName = "bob";
    pop.Password = "bob-secret";
    std::unique_ptr<TWkMailMessage> got;
    AnsiString rawText;
    bool logonDone = false;
    // logonDone is true only after a ptLogon completion. Any other completion sets it back to
    // false.
    pop.OnTaskComplete = [&](TWkCustomPop3Client*, TWkPop3Tasks t, TStringList*) { logonDone = t == ptLogon; };
    // The raw CRLF text is kept because the checks on header lines need what went over the wire,
    // which the decoded message does not show.
    pop.OnMessage = [&](TWkCustomPop3Client* c, TWkMailMessage* msg) {
        msg->SetPosition(0);
        while (!msg->AtEndOfStream()) rawText += msg->ReadLineCRLF();
        got.reset(new TWkMailMessage);
        got->LoadFromStream(msg->MessageStream);
    };
    // Each mailbox was cleared in SetUp, so message 1 is the one sent above.
    pop.ConnectAndLogon(dovecot->HostText());
    ASSERT_TRUE(WaitFor([&] { return logonDone; }));
    pop.Retrieve(1);
    ASSERT_TRUE(WaitFor([&] { return got != nullptr; }, 30000));
    pop.Quit();
    ASSERT_TRUE(WaitFor([&] { return !pop.GetConnected(); }));

    // LoadFromStream decoded it once, as the application's fetch does.
    EXPECT_EQ(got->From, "Alice Sender <alice@localhost>");
    EXPECT_EQ(got->Subject, "Round trip \xE6\xF8\xE5");
    ASSERT_EQ(got->MailTo->Count(), 2);
    EXPECT_EQ(got->MailTo->Get(0), "bob@localhost");
    EXPECT_EQ(got->MailTo->Get(1), "Alice <alice@localhost>");
    ASSERT_EQ(got->CC->Count(), 1);
    EXPECT_EQ(got->CC->Get(0), "carol@localhost");
    // No BCC header survives delivery, so the fetched message has no BCC entries.
    EXPECT_EQ(got->BCC->Count(), 0);
    // The header block runs up to the first empty line. If there is none, find gives npos and
    // substr takes the whole text.
    const AnsiString headerBlock = rawText.substr(0, rawText.find("\r\n\r\n"));
    EXPECT_EQ(headerBlock.find("dave"), std::string::npos) << "no BCC recipient is named";
    EXPECT_EQ(headerBlock.find("Dave"), std::string::npos);
    EXPECT_EQ(rawText.find("Dave Hidden"), std::string::npos);
    size_t xmailer = 0;
    // Counts X-Mailer headers that begin a line. The ++p moves past each match, so the count must
    // be exactly one.
    for (size_t p = 0; (p = rawText.find("\r\nX-Mailer: ", p)) != std::string::npos; ++p) ++xmailer;
    EXPECT_EQ(xmailer, 1u);
    EXPECT_NE(rawText.find("\r\nX-Mailer: =?windows-1252?Q?Wirekit_v1=2C16=DF?=\r\n"), std::string::npos);

    TWkMimeEntity* plain = got->GetBodyPlain(false);
    ASSERT_NE(plain, nullptr);
    TStringList lines;
    plain->ExtractBodyStrings(&lines);
    // At least four lines are required so that Get(3) below is in range.
    ASSERT_GE(lines.Count(), 4);
    EXPECT_EQ(lines.Get(0), "First line of the text.");
    EXPECT_EQ(lines.Get(1), ".a line that begins with a full stop");
    EXPECT_EQ(lines.Get(2), ".");
    EXPECT_EQ(lines.Get(3), "Hilsen \xC6\xD8\xC5");

    const AnsiString gotBig = AttachmentBytes(got.get(), "big.bin");
    EXPECT_EQ(gotBig.size(), big.size());
    // Both the size and the content must match, which proves the 5 MiB part was encoded and
    // decoded without loss.
    EXPECT_TRUE(gotBig == big) << "the large attachment is byte-identical";
    EXPECT_TRUE(AttachmentBytes(got.get(), "small.zip") == small);

    // The BCC copy went to dave's mailbox all the same.
    auto daves = testservers::ListMaildir(dovecot->Maildir("dave"));
    // Dave's mailbox holds exactly one message, and its Subject line shows it is this mail.
    ASSERT_EQ(daves.size(), 1u);
    EXPECT_NE(testservers::ReadFile(daves[0]).find("Subject: Round trip"), std::string::npos);
}

}  // namespace
