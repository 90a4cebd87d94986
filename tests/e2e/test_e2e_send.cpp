// Sending end to end: compose mode in the real main window, sent through our SMTP client
// to Postfix, fetched back from Dovecot with a check.
#include "E2eFixture.h"
#include "ScriptedSmtp.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <random>
#include <regex>

namespace {

// Fixture for the send tests. Every test builds the forms with CreateForms, and dialogs are
// answered through Responder, queued before the click that opens them.
class E2eSend : public E2eTest {
protected:
    // WithPostfix is set before the base set-up runs, so the suite's servers include Postfix for
    // mail to be delivered through.
    static void SetUpTestSuite() {
        WithPostfix = true;
        E2eTest::SetUpTestSuite();
    }
    // An ASSERT in a void helper returns only from the helper, so a test that calls Compose goes
    // on after a failed entry into compose mode.
    void Compose() {
        Form1->Button2->click();
        ASSERT_TRUE(Composing);
    }
    // The answer and the file name are queued before the click, so the file dialog that Button3
    // opens picks up File and adds it to ListBox5.
    void Attach(const std::string& File) {
        Responder->Answers.push_back(mrOk);
        Responder->FileNames.push_back(File);
        Form1->Button3->click();
    }
    bool WaitSent() {
        return e2e::WaitFor([] { return SmtpIdle(); });
    }
    std::vector<std::string> SentCopies() const { return e2e::FolderNames(Path("SentMail")); }
};

// The fixed seed 7 gives the same bytes on every run. Each byte is the low 8 bits of one draw, so
// zero and high bytes occur, and the round trip checks a binary attachment byte for byte.
std::string RandomBytes(size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng() & 0xFF);
    return s;
}

TEST_F(E2eSend, MailWithAnAttachmentGoesOutAndComesBackByteIdentical) {
    CreateForms();
    AddressEmails->Put(1, "alice@vellumo.test");
    AddressEmails->Put(4, "bob@vellumo.test");
    Compose();
    // Compose-mode controls.
    EXPECT_EQ(Form1->Label6->text(), "Modtager:");
    EXPECT_EQ(Form1->Edit4->text(), "Indtast modtager");
    EXPECT_EQ(Form1->Edit4->selectedText(), "Indtast modtager");
    EXPECT_EQ(Form1->Edit5->text(), "En email om...");
    // Edit3 is filled with today's date, formatted as dd-mm-yyyy.
    EXPECT_EQ(Form1->Edit3->text().toStdString(), FormatDateTime("dd-mm-yyyy", Date()));
    EXPECT_FALSE(Form1->Edit4->isReadOnly());
    EXPECT_FALSE(Form1->RichEdit1->isReadOnly());
    EXPECT_TRUE(Form1->Button5->isEnabled());
    EXPECT_TRUE(Form1->Button13->isEnabled());
    EXPECT_FALSE(Form1->Button2->isEnabled());
    EXPECT_FALSE(Form1->Button6->isEnabled());
    EXPECT_FALSE(Form1->Button14->isEnabled());
    EXPECT_EQ(Status(), "Klar til at sende email");

    // Recipients from the address book: entries 2 and 5, no blank between them.
    Form1->Button15->click();
    Form1->Button19->click();
    EXPECT_EQ(Form1->Edit4->text(), "alice@vellumo.test;bob@vellumo.test");
    Form1->Edit5->setText(QString::fromUtf8("Vedhæftet fil"));
    // One line is only "." and one starts with "..". SMTP doubles a leading dot on the wire and
    // the receiver strips it, so the exact text compares at 594 and 642 check that this round trip
    // loses nothing.
    const QString text = QString::fromUtf8("Hej Bob,\nher er filen fra Århus.\n.\n..og en linje med punktum\nslut");
    Form1->RichEdit1->setPlainText(text);
    const std::string data = RandomBytes(20000);
    WriteFileAtomic(Path("bilag.bin"), data);
    Attach(Path("bilag.bin"));
    // Two files are attached and the second is removed again, so only bilag.bin goes out.
    Attach(Path("NewMail.wav"));
    ASSERT_EQ(Form1->ListBox5->count(), 2);
    // Removing the chosen entry.
    Form1->ListBox5->setCurrentRow(1);
    // The click handler is called by hand after choosing row 1. The row's hint holds the full
    // path, and the remove button is enabled only while an entry is chosen.
    Form1->ListBox5Click(Form1->ListBox5);
    EXPECT_TRUE(Form1->Button14->isEnabled());
    EXPECT_EQ(Hint(Form1->ListBox5), Path("NewMail.wav"));
    Form1->Button14->click();
    ASSERT_EQ(Form1->ListBox5->count(), 1);
    EXPECT_FALSE(Form1->Button14->isEnabled());

    Form1->Button5->click();
    EXPECT_EQ(Status(), "Sender email");
    // A second press during the send is refused.
    Form1->Button5->click();
    EXPECT_EQ(BeepCount(), 1);
    ASSERT_TRUE(WaitSent());
    EXPECT_EQ(Status(), "Email afsendt.");
    EXPECT_TRUE(Dialogs().empty());
    EXPECT_TRUE(Boxes().empty());
    // Compose mode is over; the text stays, read-only.
    EXPECT_FALSE(Composing);
    EXPECT_EQ(Form1->RichEdit1->toPlainText(), text);
    EXPECT_TRUE(Form1->RichEdit1->isReadOnly());
    EXPECT_EQ(Form1->Label6->text(), "Afsender:");
    EXPECT_TRUE(Form1->Edit4->text().isEmpty());
    EXPECT_EQ(Form1->ListBox5->count(), 0);
    EXPECT_TRUE(Form1->Button2->isEnabled());
    EXPECT_EQ(Form1->ProgressBar1->Position(), 0);

    // Two sent copies, without the attachment and without X-Mailer.
    std::vector<std::string> copies = SentCopies();
    ASSERT_EQ(copies.size(), 2u);
    // A send leaves two equal copies: the fixed name Quorvex.dat and one named by the send time.
    EXPECT_EQ(copies[1], "Quorvex.dat");
    // Only the length is checked here, 21 characters; the exact name is matched against the Date
    // header at 625.
    EXPECT_EQ(copies[0].size(), std::string("ddmmyyyy hh-nn-ss.dat").size());
    std::string copy = ReadFileToString(Path("SentMail/Quorvex.dat"));
    EXPECT_EQ(ReadFileToString(Path("SentMail/" + copies[0])), copy);
    // The Danish subject as one encoded word, as it went out.
    EXPECT_NE(copy.find("\r\nSubject: =?windows-1252?Q?Vedh=E6ftet_fil?=\r\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("This message is in MIME format. Since your mail reader does not"), std::string::npos);
    EXPECT_NE(copy.find("From: Bob Tester <bob@vellumo.test>"), std::string::npos);
    EXPECT_EQ(copy.find("bilag.bin"), std::string::npos);
    // The copy has no X-Mailer, yet the fetched mail at 638 does, so the copy is not byte for byte
    // what went out.
    EXPECT_EQ(copy.find("X-Mailer"), std::string::npos);
    // One send time names the copy and dates the mail: the internet form (English names,
    // the zone offset) and "ddmmyyyy hh-nn-ss.dat".
    std::smatch date;
    // Groups 2 to 7 capture the day, month name, year, hour, minute and second.
    ASSERT_TRUE(std::regex_search(copy, date,
                                  std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d\\d) "
                                             "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                             "(\\d{4}) (\\d\\d):(\\d\\d):(\\d\\d) [+-]\\d{4}\r\n")))
        << copy;
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The month name becomes its number: the index in months plus 1, so "Mar" gives 3.
    int month = int(std::find(std::begin(months), std::end(months), date[3].str()) - std::begin(months)) + 1;
    // For "Date: Fri, 05 Mar 2004 14:03:09 +0100" the expected name is "05032004 14-03-09.dat", so
    // the name and the header come from one time.
    EXPECT_EQ(copies[0], Format("%s%02d%s %s-%s-%s.dat", date[2].str().c_str(), month, date[4].str().c_str(),
                                date[5].str().c_str(), date[6].str().c_str(), date[7].str().c_str()));
    // The preamble is the mail's own body, before the text part.
    EXPECT_NE(copy.find("This message is in MIME format. Since your mail reader does not\r\n"
                        "understand this format, some or all of this message may not be legible.\r\n"),
              std::string::npos);

    // Both recipients got it; bob fetches it back.
    ASSERT_TRUE(testservers::PostfixServer::WaitForMessages(Srv->Dovecot.Maildir("alice"), 1));
    ASSERT_TRUE(testservers::PostfixServer::WaitForMessages(Maildir(), 1));
    ASSERT_TRUE(Check());
    ASSERT_EQ(Status(), "Hentede 1 nye emails");
    std::string stored = ReadFileToString(Path("Mail/000001.dat"));
    EXPECT_NE(stored.find("X-Mailer: =?windows-1252?Q?Wirekit_v1=2C16=DF?=\r\n"), std::string::npos);
    // Opening row 1 shows the decoded subject, the sender and the text. The attachment is listed
    // by name and saved under Attachments with the same bytes that were sent.
    Form1->StringGrid1->ClickCell(0, 1);
    EXPECT_EQ(Form1->Edit5->text().toStdString(), "Vedhæftet fil");
    EXPECT_EQ(Form1->Edit4->text().toStdString(), "Bob Tester <bob@vellumo.test>");
    EXPECT_EQ(Form1->RichEdit1->toPlainText(), text);
    ASSERT_EQ(Form1->ListBox5->count(), 1);
    EXPECT_EQ(Form1->ListBox5->item(0)->text(), "bilag.bin");
    EXPECT_EQ(ReadFileToString(Path("Attachments/bilag.bin")), data);

    // "Vis sendte emails" shows a sent copy.
    TDialogRequest asked;
    // The handler only records the request. The copy's fields shown afterwards bear out that the
    // queued mrOk and file name still answer it.
    Responder->Handler = [&](TDialogRequest& r) {
        asked = r;  // the dialog's settings on entry
        return -1;
    };
    Responder->Answers.push_back(mrOk);
    Responder->FileNames.push_back(Path("SentMail/Quorvex.dat"));
    Form1->Button6->click();
    ASSERT_EQ(asked.kind, TDialogRequest::OpenFile);
    EXPECT_EQ(asked.defaultExt, "DAT");
    EXPECT_EQ(asked.fileName, "*.dat");
    EXPECT_EQ(asked.initialDir, Path("SentMail"));
    EXPECT_EQ(Form1->Label6->text(), "Modtager:");
    // Under "Modtager:" the recipients, not the user's own address.
    EXPECT_EQ(Form1->Edit4->text(), "alice@vellumo.test;bob@vellumo.test");
    EXPECT_EQ(Form1->Edit5->text().toStdString(), "Vedhæftet fil");
    EXPECT_EQ(Form1->RichEdit1->toPlainText(), text);
    EXPECT_EQ(Form1->ListBox5->count(), 0);
}

TEST_F(E2eSend, PlainMailWithoutAttachmentHasNoMimeHeaders) {
    CreateForms();
    Compose();
    Form1->Edit4->setText("bob@vellumo.test");
    // A pasted line break must not start a header of its own.
    Form1->Edit5->setText("Uden bilag\r\nBcc: alice@vellumo.test");
    Form1->RichEdit1->setPlainText("Kort tekst");
    Form1->Button5->click();
    ASSERT_TRUE(WaitSent());
    ASSERT_EQ(Status(), "Email afsendt.");
    std::string copy = ReadFileToString(Path("SentMail/Quorvex.dat"));
    // The line break becomes two blanks, as in "Uden bilag  Bcc: ...", so no Bcc header exists;
    // alice's empty mailbox at 688 confirms that nobody got the mail through it.
    EXPECT_NE(copy.find("Subject: Uden bilag  Bcc: alice@vellumo.test\r\n"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("\r\nBcc:"), std::string::npos);
    // A mail without attachments is sent as plain text, with no MIME-Version or Content-Type
    // header.
    EXPECT_EQ(copy.find("MIME-Version"), std::string::npos);
    EXPECT_EQ(copy.find("Content-Type"), std::string::npos);
    EXPECT_NE(copy.find("\r\n\r\nKort tekst\r\n"), std::string::npos);
    ASSERT_TRUE(testservers::PostfixServer::WaitForMessages(Maildir(), 1));
    ASSERT_TRUE(Check());
    Form1->StringGrid1->ClickCell(0, 1);
    EXPECT_EQ(Form1->RichEdit1->toPlainText().toStdString(), "Kort tekst");
    EXPECT_TRUE(testservers::ListMaildir(Srv->Dovecot.Maildir("alice")).empty());
}

// The placeholder text, a lone ";" and an empty field each stop the send. Among several addresses,
// the first bad one is named, as "nogen" is here.
TEST_F(E2eSend, MissingOrInvalidRecipientsStopBeforeAnythingIsSaved) {
    struct Case {
        const char *to, *dialog;
    } cases[] = {
        {"Indtast modtager", "Ugyldig modtager:Indtast modtager\n\r - kontroller adresserne..."},
        {";", "Du mangler at angive hvem der skal modtage din email."},
        {"", "Du mangler at angive hvem der skal modtage din email."},
        {"bob@vellumo.test;nogen", "Ugyldig modtager:nogen\n\r - kontroller adresserne..."},
        {"@localhost", "Ugyldig modtager:@localhost\n\r - kontroller adresserne..."},
    };
    CreateForms();
    Compose();
    for (const Case& c : cases) {
        // Calls is cleared for each case, so Calls[0] below is this case's own dialog.
        Responder->Calls.clear();
        Form1->Edit4->setText(c.to);
        Form1->Button5->click();
        EXPECT_EQ(Dialogs(), std::vector<AnsiString>{c.dialog}) << c.to;
        EXPECT_EQ(Responder->Calls[0].type, mtError);
        // The status still reads "Sender email", yet no copy was saved and no SMTP session
        // started.
        EXPECT_EQ(Status(), "Sender email");
        EXPECT_TRUE(Composing);
        EXPECT_TRUE(SentCopies().empty());
        EXPECT_TRUE(SmtpIdle());
    }
}

TEST_F(E2eSend, RefusedRecipientGivesTheServersReplyAndKeepsComposing) {
    CreateForms();
    Compose();
    Form1->Edit4->setText("nobody@vellumo.test");
    Form1->Edit5->setText("Til ingen");
    Form1->Button5->click();
    ASSERT_TRUE(WaitSent());
    // The pump lets the posted end of the send task run before the dialogs are read.
    e2e::Pump(100);  // the posted task end
    std::vector<AnsiString> dialogs = Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    const AnsiString& d = dialogs[0];
    // The server's reply follows the fixed opening, with its three-digit code dropped.
    EXPECT_EQ(d.rfind("Fejl ved afsendelse af email...\n\r\n5.1.1 <nobody@vellumo.test>", 0), 0u) << d;
    // The dialog's own text is Windows-1252 like every text of the model ("ø" is one byte).
    AnsiString tail = "\r\n\r\n under udf\xF8rsel af " + TWkCustomSmtpClient::StateToStr(ssRcptTo);
    ASSERT_GE(d.size(), tail.size());
    EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
    EXPECT_TRUE(Boxes().empty());  // reported once, by the dialog
    EXPECT_TRUE(Composing);
    // Unlike the input errors, a refusal from the server comes after the copies are saved, so both
    // exist.
    EXPECT_EQ(SentCopies().size(), 2u);

    // Corrected and sent again.
    Form1->Edit4->setText("bob@vellumo.test");
    Form1->Button5->click();
    ASSERT_TRUE(WaitSent());
    EXPECT_EQ(Status(), "Email afsendt.");
    EXPECT_FALSE(Composing);
    ASSERT_TRUE(testservers::PostfixServer::WaitForMessages(Maildir(), 1));
}

TEST_F(E2eSend, ServerDownGivesTheBoxOnceAndKeepsComposing) {
    CreateForms();
    // Nothing listens on local port 1, so the connection fails and the single box says the server
    // is down.
    SmtpServer = "127.0.0.1:1";
    Compose();
    Form1->Edit4->setText("bob@vellumo.test");
    Form1->Button5->click();
    ASSERT_TRUE(WaitSent());
    e2e::Pump(100);
    EXPECT_EQ(Boxes(), std::vector<AnsiString>{"Serveren er nede"});
    EXPECT_EQ(Status().rfind("Debug:", 0), 0u) << Status();
    EXPECT_TRUE(Composing);
    EXPECT_EQ(SentCopies().size(), 2u);
}

// Each case leaves out one setting. Pressing compose shows the matching error and opens the
// settings form once, and compose mode does not start.
TEST_F(E2eSend, MissingSenderSettingsOpenTheSettingsWindow) {
    struct Case {
        const char *server, *name, *email, *text;
    } cases[] = {
        {"", "n", "e", "Du mangler at angive din SMTP server!"},
        {"s", "", "e", "Du mangler at angive dit navn!"},
        {"s", "n", "", "Du mangler at angive din emailadresse!"},
    };
    CreateForms();
    for (const Case& c : cases) {
        Responder->Calls.clear();
        SmtpServer = c.server;
        SmtpName = c.name;
        SmtpEmail = c.email;
        Form1->Button2->click();
        EXPECT_EQ(Dialogs(), std::vector<AnsiString>{c.text});
        EXPECT_EQ(Responder->CountOf(TDialogRequest::ModalForm), 1u);
        EXPECT_FALSE(Composing);
    }
}

// Mail 1 sits on the server so that a check that does run shows up in the status at the end.
TEST_F(E2eSend, CancelAsksAndThePeriodicCheckWaitsWhileComposing) {
    Put(e2e::NumberedMail(1));
    CreateForms();
    AutoCheckEnabled = true;
    AutoCheckMinutes = 5;
    Form1->Timer1->SetInterval(5 * 60000);
    Form1->Timer1->SetEnabled(true);
    Compose();
    // Ticks while composing: put off by a minute, every second one tried again.
    for (int i = 0; i < 4; ++i) {
        // Each tick while composing sets the interval to one minute and leaves the timer on, and
        // no POP3 line is sent.
        Form1->Timer1Timer(Form1->Timer1);
        EXPECT_EQ(Form1->Timer1->Interval(), 60000);
        EXPECT_TRUE(Form1->Timer1->Enabled());
    }
    EXPECT_TRUE(Proxy->ClientLines.empty());

    // "No" keeps compose mode; "Yes" leaves it.
    Responder->Answers.push_back(mrNo);
    Form1->Button9->click();
    EXPECT_TRUE(Composing);
    const AnsiString question = Utf8ToAnsi(
        "Er du sikker på at du ikke vil skrive en email alligevel?\n\rTryk \"Yes\" for at slette det skrevne...");
    EXPECT_EQ(Dialogs(), std::vector<AnsiString>{question});
    EXPECT_EQ(Responder->Calls[0].type, mtWarning);
    // mrCancel leaves compose mode, just as "Yes" would.
    Responder->Answers.push_back(mrCancel);  // closed without an answer counts as yes
    Form1->Button9->click();
    EXPECT_FALSE(Composing);
    EXPECT_EQ(Status(), "Klar");

    // The put-off check comes at the second tick after compose mode ended.
    Form1->Timer1Timer(Form1->Timer1);
    EXPECT_TRUE(Proxy->ClientLines.empty());
    Form1->Timer1Timer(Form1->Timer1);
    EXPECT_EQ(Form1->Timer1->Interval(), 5 * 60000);
    ASSERT_TRUE(e2e::WaitFor(Pop3Idle));
    EXPECT_EQ(Status(), "Hentede 1 nye emails");
}

// A server that greets and then stays silent.
class SilentServer : public QObject {
public:
    SilentServer() {
        Server.listen(QHostAddress::LocalHost, 0);
        connect(&Server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = Server.nextPendingConnection()) s->write("220 silent.test ESMTP\r\n");
        });
    }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(Server.serverPort()); }
    QTcpServer Server;
};

TEST_F(E2eSend, MultiLineRefusalGetsTheDialogWithAllItsLines) {
    ScriptedSmtp peer;
    peer.Refuse = "RCPT";
    // The three-digit code and its separator are dropped from each reply line, so "550-5.1.1 first
    // line" shows as "5.1.1 first line" in the dialog at 842.
    peer.Refusal = "550-5.1.1 first line\r\n550 5.1.1 second line\r\n";
    CreateForms();
    SmtpServer = peer.HostText();
    Compose();
    Form1->Edit4->setText("bob@vellumo.test");
    Form1->Button5->click();
    ASSERT_TRUE(WaitSent());
    e2e::Pump(100);
    EXPECT_EQ(Dialogs(),
              std::vector<AnsiString>{"Fejl ved afsendelse af email...\n\r\n5.1.1 first line\r\n5.1.1 second "
                                      "line\r\n\r\n under udf\xF8rsel af " +
                                      TWkCustomSmtpClient::StateToStr(ssRcptTo)});
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Composing);
}

// The peer hangs up after the whole text and its "." instead of answering: it may have
// taken the mail, so the user is told to look before sending it again.
TEST_F(E2eSend, ServerThatHangsUpAfterTheTextSaysTheMailMayHaveArrived) {
    ScriptedSmtp peer;
    // The peer takes the whole text and its "." and then closes instead of replying.
    peer.CloseAfterData = true;
    CreateForms();
    SmtpServer = peer.HostText();
    Compose();
    Form1->Edit4->setText("bob@vellumo.test");
    Form1->Button5->click();
    ASSERT_TRUE(WaitSent());
    // The box may come after the send has gone idle, so the test waits up to 5 seconds for it.
    ASSERT_TRUE(e2e::WaitFor([this] { return !Boxes().empty(); }, 5000));
    EXPECT_EQ(Boxes(), std::vector<AnsiString>{Utf8ToAnsi(MaybeDeliveredText)});
    EXPECT_EQ(Status().rfind("Fejl:", 0), 0u) << Status();
    EXPECT_NE(Status(), "Email afsendt.");
    EXPECT_TRUE(Composing);
}

TEST_F(E2eSend, IdleTimeOutBoxesAreNotStackedAndTheConnectionEnds) {
    SilentServer silent;
    CreateForms();
    SmtpServer = silent.HostText();
    // Each idle tick comes after 300 ms. The box's handler pumps events for 1500 ms, long enough
    // for about five more ticks while a box is open.
    Form1->WkSmtpClient1->SetIdleTimeout(300);
    int depth = 0, maxDepth = 0;
    // depth counts boxes open at once, so a maxDepth of 1 shows that no box opened while another
    // was showing.
    Responder->Handler = [&](TDialogRequest& r) {
        if (r.kind == TDialogRequest::MessageBox) {
            maxDepth = std::max(maxDepth, ++depth);
            e2e::Pump(1500);  // the user reads the box while idle ticks go on
            --depth;
        }
        return -1;
    };
    Compose();
    Form1->Edit4->setText("bob@vellumo.test");
    Form1->Button5->click();
    ASSERT_TRUE(e2e::WaitFor([] { return SmtpIdle(); }, 15000));
    EXPECT_EQ(maxDepth, 1);
    std::vector<AnsiString> boxes = Boxes();
    ASSERT_GE(boxes.size(), 1u);
    // One or two boxes are allowed, but each must say the server is down.
    EXPECT_LE(boxes.size(), 2u);
    for (const auto& b : boxes) EXPECT_EQ(b, "Serveren er nede");
    EXPECT_EQ(Status(), "Debug:IdleTimeOut");
    EXPECT_TRUE(Composing);
}

}  // namespace
