// What a sent mail says about itself, read by another mail program (Python's email package):
// the code page and transfer encoding of its text, its Date with the zone, the names of its
// attachments. The bytes come from a scripted SMTP peer, or from Postfix's delivery into the
// Dovecot mailbox for the round trip back into the program.
#include "E2eFixture.h"
#include "ScriptedSmtp.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>

namespace {

// Sets the local time zone for one scope.
class ZoneScope {
public:
    explicit ZoneScope(const char* Tz) {
        const char* old = getenv("TZ");
        FHad = old != nullptr;
        if (FHad) FOld = old;
        setenv("TZ", Tz, 1);
        tzset();
    }
    ~ZoneScope() {
        if (FHad)
            setenv("TZ", FOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool FHad = false;
    std::string FOld;
};

std::string Sha1(const std::string& Bytes) {
    return QCryptographicHash::hash(QByteArray(Bytes.data(), qsizetype(Bytes.size())), QCryptographicHash::Sha1)
        .toHex()
        .toStdString();
}

std::string Str(const QJsonValue& v) { return v.toString().toStdString(); }

// The header lines of a mail and of its parts that hold a byte of 0x80 or more.
std::vector<std::string> EightBitHeaderLines(const std::string& Mail) {
    std::vector<std::string> found;
    std::istringstream lines(Mail);
    bool inHeader = true;
    for (std::string l; std::getline(lines, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.empty()) inHeader = false;
        if (l.rfind("--", 0) == 0) inHeader = true;
        if (inHeader && std::any_of(l.begin(), l.end(), [](char b) { return (unsigned char)b >= 0x80; }))
            found.push_back(l);
    }
    return found;
}

// The one mail in a Maildir, as delivered.
std::string OnlyMail(const std::string& Maildir) {
    std::vector<std::string> files = testservers::ListMaildir(Maildir);
    return files.size() == 1 ? testservers::ReadFile(files[0]) : std::string();
}

class E2eSendLabels : public E2eTest {
protected:
    static void SetUpTestSuite() {
        WithPostfix = true;
        E2eTest::SetUpTestSuite();
    }
    void Compose(const std::string& To, const QString& Text) {
        Form1->Button2->click();
        ASSERT_TRUE(Composing);
        Form1->Edit4->setText(QString::fromStdString(To));
        Form1->Edit5->setText("Labels");
        Form1->RichEdit1->setPlainText(Text);
    }
    void Attach(const std::string& File) {
        Responder->Answers.push_back(mrOk);
        Responder->FileNames.push_back(File);
        Form1->Button3->click();
    }
    // Presses "Send Email" and waits for the end of the send.
    void Send() {
        Form1->Button5->click();
        ASSERT_TRUE(e2e::WaitFor([] { return SmtpIdle(); }));
        ASSERT_EQ(Status(), "Email afsendt.");
    }
    // The mail as Python's email package reads it.
    QJsonObject Read(const std::string& Mail) {
        const std::string file = Path("peer-input.eml");
        WriteFileAtomic(file, Mail);
        QProcess py;
        py.start("python3", {VELLUMO_SOURCE_DIR "/tests/e2e/read_mail.py", QString::fromStdString(file)});
        EXPECT_TRUE(py.waitForFinished(30000));
        EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
        return QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    }
};

TEST_F(E2eSendLabels, TextBeyondAsciiIsLabelledWindows1252AndAsciiGoesOutAsBefore) {
    const QString danish = QString::fromUtf8("Hej Bob,\nher er filen fra Århus: æøå ÆØÅ.\nslut");
    // A long line of 8-bit text, "=" signs, trailing blanks, a euro sign and a lone dot.
    const QString hard = QString::fromUtf8("Pris = 100 €   \n") + QString(200, QChar(0xE6)) +
                         QString::fromUtf8("\n.\nFrom here\n=3D stays as typed");
    struct Case {
        const char* what;
        QString text;
        bool attachment;
        bool labelled;
    } cases[] = {
        {"danish, alone", danish, false, true},
        {"danish, with attachment", danish, true, true},
        {"hard, alone", hard, false, true},
        {"hard, with attachment", hard, true, true},
        {"ascii, alone", "Kort tekst\nlinje 2", false, false},
        {"ascii, with attachment", "Kort tekst\nlinje 2", true, false},
    };
    WriteFileAtomic(Path("bilag.bin"), "bilag");
    ScriptedSmtp peer;
    CreateForms();
    SmtpServer = peer.HostText();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Compose("bob@vellumo.test", c.text);
        if (c.attachment) Attach(Path("bilag.bin"));
        Send();
        ASSERT_FALSE(peer.Mails.empty());
        const std::string mail = peer.Mails.back();
        QJsonObject got = Read(mail);
        QJsonArray texts = got["texts"].toArray();
        ASSERT_EQ(texts.size(), 1) << mail;
        QJsonObject t = texts[0].toObject();
        // In a multipart the line end before a boundary line belongs to the boundary.
        const QString want = c.text + (c.attachment ? "" : "\n");
        EXPECT_EQ(t["text"].toString().toStdString(), want.toStdString()) << mail;
        EXPECT_EQ(Str(t["type"]), "text/plain");
        EXPECT_EQ(got["content_type"].toString(), c.attachment ? "multipart/mixed" : "text/plain");
        if (c.labelled) {
            EXPECT_EQ(Str(t["charset"]), "windows-1252");
            EXPECT_EQ(Str(t["encoding"]), "quoted-printable");
            // Quoted-printable keeps the body 7-bit.
            const std::string body = mail.substr(mail.find("\r\n\r\n"));
            EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char b) { return (unsigned char)b < 0x80; })) << mail;
        } else {
            EXPECT_TRUE(t["charset"].isNull());
            EXPECT_EQ(t["encoding"].toString(), c.attachment ? "7bit" : "");
        }
        if (!c.attachment && !c.labelled) {
            // No MIME headers at all, exactly as a plain text mail always went out.
            EXPECT_FALSE(got["mime"].toBool());
            EXPECT_NE(mail.find("\r\n\r\nKort tekst\r\nlinje 2\r\n"), std::string::npos) << mail;
        }
        // The sent copy holds the same labelled text, and shows as it was typed.
        std::string copy = ReadFileToString(Path("SentMail/Quorvex.dat"));
        EXPECT_EQ(Read(copy)["texts"].toArray()[0].toObject()["text"].toString().toStdString(), want.toStdString());
        Responder->Answers.push_back(mrOk);
        Responder->FileNames.push_back(Path("SentMail/Quorvex.dat"));
        Form1->Button6->click();
        EXPECT_EQ(Form1->RichEdit1->toPlainText(), c.text);
    }
}

TEST_F(E2eSendLabels, DateCarriesTheLocalZoneAndTheCopyIsNamedByTheSameTime) {
    struct Case {
        const char* tz;
        int offset;
        const char* written;
    } cases[] = {
        {"UTC0", 0, "+0000"},
        {"IST-5:30", 5 * 3600 + 1800, "+0530"},
        {"NST+3:30", -(3 * 3600 + 1800), "-0330"},
        {"XMAS-14", 14 * 3600, "+1400"},
    };
    ScriptedSmtp peer;
    CreateForms();
    SmtpServer = peer.HostText();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        ZoneScope zone(c.tz);
        QDir(QString::fromStdString(Path("SentMail"))).removeRecursively();
        ForceDirectories(Path("SentMail"));
        Compose("bob@vellumo.test", "Hvornaar?");
        time_t before = time(nullptr);
        Send();
        time_t after = time(nullptr);
        QJsonObject got = Read(peer.Mails.back());
        const std::string text = Str(got["date_text"]);
        EXPECT_TRUE(std::regex_match(text, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                                      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                      "\\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")))
            << text;
        EXPECT_EQ(text.substr(text.size() - 5), c.written);
        ASSERT_TRUE(got["date"].isObject()) << text;
        QJsonObject d = got["date"].toObject();
        EXPECT_EQ(d["offset"].toInt(), c.offset);
        EXPECT_GE(d["timestamp"].toDouble(), double(before));
        EXPECT_LE(d["timestamp"].toDouble(), double(after));
        // "ddmmyyyy hh-nn-ss.dat" of the very time in the header.
        EXPECT_EQ(e2e::FolderNames(Path("SentMail")),
                  (std::vector<std::string>{Str(d["local"]) + ".dat", "Quorvex.dat"}));
    }
}

TEST_F(E2eSendLabels, AttachmentNamesFromTheFileSystemAreWindows1252WithoutBreaksOrQuotes) {
    struct Case {
        std::string file;  // on disk, UTF-8 or not
        std::string name;  // as the reader decodes it (UTF-8)
    } cases[] = {
        {"rapport-æøå.pdf", "rapport-æøå.pdf"}, {"pris-€.txt", "pris-€.txt"},
        {"smil-☺.bin", "smil-_.bin"},           {"sagt \"ja\".doc", "sagt _ja_.doc"},
        {"to\nlinjer.bin", "to_linjer.bin"},    {"vogn\rretur\r\nX-Injected yes.bin", "vogn_retur__X-Injected yes.bin"},
        {"latin1-\xE6.bin", "latin1-_.bin"},
    };
    ScriptedSmtp peer;
    CreateForms();
    SmtpServer = peer.HostText();
    Compose("bob@vellumo.test", "Bilag");
    ForceDirectories(Path("ud"));
    for (const Case& c : cases) {
        WriteFileAtomic(Path("ud/" + c.file), "indhold af " + c.file);
        Attach(Path("ud/" + c.file));
    }
    Send();
    const std::string mail = peer.Mails.back();
    QJsonObject got = Read(mail);
    QJsonArray atts = got["attachments"].toArray();
    ASSERT_EQ(size_t(atts.size()), std::size(cases)) << mail;
    for (size_t i = 0; i < std::size(cases); ++i) {
        QJsonObject a = atts[int(i)].toObject();
        EXPECT_EQ(Str(a["name"]), cases[i].name) << mail;
        EXPECT_EQ(Str(a["filename"]), cases[i].name);
        EXPECT_EQ(Str(a["sha1"]), Sha1("indhold af " + cases[i].file));
    }
    // No name started a line of its own.
    EXPECT_EQ(mail.find("\nX-Injected"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("\rretur"), std::string::npos) << mail;
}

TEST_F(E2eSendLabels, DanishMailToOneselfComesBackWithItsTextAndAttachmentName) {
    const QString text = QString::fromUtf8("Kære Bob,\nhermed rapporten fra Århus: æøå ÆØÅ, 5 €.\nHilsen");
    const QString subject = QString::fromUtf8("Rapport fra Århus: æøå, é og 5 €");
    const std::string pdf = "%PDF-1.4\n% æøå\n" + std::string(3000, 'x') + "\n%%EOF\n";
    ForceDirectories(Path("ud"));
    WriteFileAtomic(Path("ud/rapport-æøå.pdf"), pdf);
    CreateForms();
    SmtpName = Utf8ToAnsi("Søren Æble");
    Compose("bob@vellumo.test", text);
    Form1->Edit5->setText(subject);
    Attach(Path("ud/rapport-æøå.pdf"));
    Send();

    // Postfix's delivery, read by another mail program.
    ASSERT_TRUE(testservers::PostfixServer::WaitForMessages(Maildir(), 1));
    std::vector<std::string> delivered = testservers::ListMaildir(Maildir());
    ASSERT_EQ(delivered.size(), 1u);
    QJsonObject got = Read(ReadFileToString(delivered[0]));
    ASSERT_EQ(got["texts"].toArray().size(), 1);
    EXPECT_EQ(got["texts"].toArray()[0].toObject()["text"].toString().toStdString(), text.toStdString());
    EXPECT_EQ(Str(got["texts"].toArray()[0].toObject()["charset"]), "windows-1252");
    ASSERT_EQ(got["attachments"].toArray().size(), 1);
    EXPECT_EQ(Str(got["attachments"].toArray()[0].toObject()["name"]), "rapport-æøå.pdf");
    EXPECT_EQ(Str(got["attachments"].toArray()[0].toObject()["filename"]), "rapport-æøå.pdf");
    EXPECT_EQ(got["subject"].toString(), subject);
    EXPECT_EQ(Str(got["from_name"]), "Søren Æble");
    EXPECT_EQ(Str(got["attachments"].toArray()[0].toObject()["sha1"]), Sha1(pdf));

    // Fetched and shown by the program itself.
    ASSERT_TRUE(Check());
    ASSERT_EQ(Status(), "Hentede 1 nye emails");
    EXPECT_EQ(Form1->StringGrid1->Cell(2, 1), QtToAnsi(subject));
    EXPECT_EQ(Form1->StringGrid1->Cell(1, 1), Utf8ToAnsi("Søren Æble <bob@vellumo.test>"));
    Form1->StringGrid1->ClickCell(0, 1);
    EXPECT_EQ(Form1->RichEdit1->toPlainText(), text);
    EXPECT_EQ(Form1->Edit5->text(), subject);
    EXPECT_EQ(Form1->Edit4->text(), QString::fromUtf8("Søren Æble <bob@vellumo.test>"));
    ASSERT_EQ(Form1->ListBox5->count(), 1);
    EXPECT_EQ(Form1->ListBox5->item(0)->text(), QString::fromUtf8("rapport-æøå.pdf"));
    EXPECT_EQ(e2e::FolderNames(Path("Attachments")), std::vector<std::string>{"rapport-æøå.pdf"});
    EXPECT_EQ(ReadFileToString(Path("Attachments/rapport-æøå.pdf")), pdf);
    EXPECT_TRUE(Boxes().empty());
}

// Lines longer than RFC 5322's 998 bytes go out quoted-printable, labelled with the code
// page their bytes need: no line over 998 bytes reaches Postfix, and the text reads back as
// typed. A line of 998 goes out as it is.
TEST_F(E2eSendLabels, LongLinesReachTheRelayInLinesOf998BytesAtMost) {
    struct Case {
        int length;
        QChar fill;
        bool attachment;
        const char* charset;  // nullptr: no MIME label at all
    } cases[] = {
        {998, 'a', false, nullptr},
        {999, 'a', false, "us-ascii"},
        {1500, 'b', false, "us-ascii"},
        {5000, 'c', false, "us-ascii"},
        {999, 'a', true, "us-ascii"},
        {1500, 'b', true, "us-ascii"},
        {5000, 'c', true, "us-ascii"},
        {1500, QChar(0xE6), false, "windows-1252"},
        {5000, QChar(0xF8), true, "windows-1252"},
    };
    WriteFileAtomic(Path("bilag.bin"), "bilag");
    CreateForms();
    size_t delivered = 0;
    std::set<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.attachment ? " with attachment" : " alone"));
        // Words and blanks, as a typed paragraph is, with one long line between short ones.
        QString line;
        for (int i = 0; line.size() < c.length; ++i) line += i % 7 == 6 ? QChar(' ') : c.fill;
        line.truncate(c.length);
        const QString text = "Hej Bob,\n" + line + "\nHilsen";
        Compose("bob@vellumo.test", text);
        if (c.attachment) Attach(Path("bilag.bin"));
        Send();
        ASSERT_TRUE(testservers::PostfixServer::WaitForMessages(Maildir(), ++delivered));
        std::vector<std::string> files = testservers::ListMaildir(Maildir());
        ASSERT_EQ(files.size(), delivered);
        auto fresh = std::find_if(files.begin(), files.end(), [&](const std::string& f) { return !seen.count(f); });
        ASSERT_NE(fresh, files.end());
        seen.insert(*fresh);
        const std::string mail = ReadFileToString(*fresh);
        size_t start = 0, longest = 0;
        for (size_t nl; (nl = mail.find('\n', start)) != std::string::npos; start = nl + 1)
            longest = std::max(longest, nl - start - (nl > start && mail[nl - 1] == '\r' ? 1 : 0));
        EXPECT_LE(longest, 998u);
        QJsonObject got = Read(mail);
        QJsonArray texts = got["texts"].toArray();
        ASSERT_EQ(texts.size(), 1) << mail.substr(0, 2000);
        QJsonObject t = texts[0].toObject();
        EXPECT_EQ(t["text"].toString(), text + (c.attachment ? "" : "\n"));
        if (c.charset) {
            EXPECT_EQ(Str(t["charset"]), c.charset);
            EXPECT_EQ(Str(t["encoding"]), "quoted-printable");
        } else {
            EXPECT_FALSE(got["mime"].toBool());
            EXPECT_NE(mail.find("\n" + line.toStdString() + "\n"), std::string::npos);  // Maildir lines end in LF
        }
    }
}

// A Subject, a sender name and an attachment name beyond ASCII go out as one encoded word each
// (the name in RFC 2231 form too), so a reader that guesses no code page reads them as typed;
// pure ASCII goes out as before, byte for byte.
TEST_F(E2eSendLabels, SubjectSenderAndAttachmentNamesReadAsTypedByEveryReader) {
    const std::string longSubject =
        "Referat fra mødet i Århus om økonomi, budget og planer for næste år — "
        "med bilag til alle på én gang";
    struct Case {
        std::string subject, name, file;  // as typed (UTF-8)
    } cases[] = {
        {"Prøve med bilag", "Søren Æble", "rapport-æøå.bin"},
        {"Café på Ærø", "Émile Ørsted", "menu-é.txt"},
        {"Pris: 100 € = 746 kr.? Ja_nej", "Åse \"Å\" Ås", "pris € (2).bin"},
        {longSubject, "Bob Tester", "referat.txt"},
        {"Plain subject, = and ?=", "Bob Tester", "plain report.txt"},
    };
    ScriptedSmtp peer;
    ForceDirectories(Path("ud"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        Restart();
        SmtpServer = peer.HostText();
        SmtpName = Utf8ToAnsi(c.name.c_str());
        WriteFileAtomic(Path("ud/" + c.file), "indhold");
        Compose("bob@vellumo.test", "Hej");
        Form1->Edit5->setText(QString::fromStdString(c.subject));
        Attach(Path("ud/" + c.file));
        Send();
        const std::string mail = peer.Mails.back();
        const std::string head = mail.substr(0, mail.find("\r\n\r\n"));
        QJsonObject got = Read(mail);
        EXPECT_EQ(Str(got["subject"]), c.subject) << head;
        EXPECT_EQ(Str(got["from_name"]), c.name) << head;
        ASSERT_EQ(got["attachments"].toArray().size(), 1) << mail;
        QJsonObject a = got["attachments"].toArray()[0].toObject();
        EXPECT_EQ(Str(a["filename"]), c.file) << mail;
        EXPECT_EQ(Str(a["name"]), c.file) << mail;
        const bool ascii =
            std::all_of(c.subject.begin(), c.subject.end(), [](char b) { return (unsigned char)b < 0x80; });
        if (ascii) {
            EXPECT_NE(head.find("\r\nSubject: " + c.subject + "\r\n"), std::string::npos) << head;
            // No encoded word but the program's own X-Mailer text.
            const size_t xmailer = mail.find("\r\nX-Mailer: =?windows-1252?Q?");
            ASSERT_NE(xmailer, std::string::npos) << head;
            EXPECT_EQ(mail.find("=?", mail.find("\r\n", xmailer + 2)), std::string::npos) << mail;
            EXPECT_EQ(mail.substr(0, xmailer).find("=?"), std::string::npos) << mail;
            EXPECT_NE(mail.find("name=\"" + c.file + "\""), std::string::npos) << mail;
        } else {
            // One word, whatever its length: the program's own reader decodes the first.
            const size_t at = head.find("\r\nSubject: =?windows-1252?Q?");
            ASSERT_NE(at, std::string::npos) << head;
            const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
            EXPECT_EQ(line.find("=?", 9), line.rfind("=?")) << line;
        }
        // Nothing 8-bit is left in a header line of the mail or of its parts, the program's
        // own X-Mailer text included.
        std::istringstream lines(mail);
        bool inHeader = true;
        for (std::string l; std::getline(lines, l);) {
            if (l == "\r") inHeader = false;
            if (l.rfind("--", 0) == 0) inHeader = true;
            if (!inHeader) continue;
            EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](char b) { return (unsigned char)b < 0x80; })) << l;
        }
        // The sent copy, shown by the program, reads as typed.
        Responder->Answers.push_back(mrOk);
        Responder->FileNames.push_back(Path("SentMail/Quorvex.dat"));
        Form1->Button6->click();
        EXPECT_EQ(Form1->Edit5->text().toStdString(), c.subject);
    }
}

}  // namespace

namespace {

// Names and recipients as typed, through Postfix into the mailboxes, read back by Python's email
// package: each name and address as typed, no address more, the envelope sender always the
// address setting, no 8-bit byte in any header; an entry that is not one address (with or
// without a name) is refused before anything is saved or sent, and so is an address setting that
// is not one plain address (blanks around it are dropped).
TEST_F(E2eSendLabels, NamesAndRecipientsArriveAsTyped) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;  // (name, address), UTF-8
    struct Case {
        std::string sender;      // the name setting
        std::string recipients;  // Edit4
        std::string subject;     // Edit5 as typed
        Pairs to;                // what To: names; empty: refused
        std::string refused;     // the entry named in the refusal
        std::string shownSubject = "";
        std::string email = "";      // the address setting; empty: bob's address
        bool senderRefused = false;  // the address setting is refused
    };
    const std::string a = "alice@vellumo.test", b = "bob@vellumo.test";
    const Case cases[] = {
        {"Efternavn, Fornavn", b, "Komma i navnet", {{"", b}}, ""},
        {"Salg: Fornavn", b, "Kolon i navnet", {{"", b}}, ""},
        {"back\\slash", b, "Skraastreg", {{"", b}}, ""},
        {"Fornavn <chef@firma.dk>", b, "Adresse i navnet", {{"", b}}, ""},
        {"Fornavn <chef@firma.dk>", b, "Blank efter adressen", {{"", b}}, "", "", b + " "},
        {"Bob Tester", a, "Blanke om adressen", {{"", a}}, "", "", "  " + b + "\t"},
        {"Bob Tester", b, "Navn i adressen", {}, "", "", "Bob <" + b + ">", true},
        {"Fornavn <chef@firma.dk>", b, "To adresser", {}, "", "", b + " chef@firma.dk", true},
        {"Bob Tester", b, "Ingen adresse", {}, "", "", "bob", true},
        {"Søren Æble-Ørsted", "Efternavn, Alice <" + a + ">", "Komma hos modtageren", {{"Efternavn, Alice", a}}, ""},
        {"Bob Tester", "Åse Ærø <" + a + ">;" + b, "Dansk modtager", {{"Åse Ærø", a}, {"", b}}, ""},
        {"Bob Tester", "Bob Tester <" + b + ">; " + a, "Navn og blank", {{"Bob Tester", b}, {"", a}}, ""},
        {"Bob Tester",
         b,
         "Hej\x01med\x1b"
         "dig\x7f!",
         {{"", b}},
         "",
         "Hej med dig !"},
        {"Bob Tester", a + " bob", "Mellemrum", {}, a + " bob"},
        {"Bob Tester", b + ";Alice <" + a + "> x", "Tekst efter", {}, "Alice <" + a + "> x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender + " / " + c.recipients);
        Restart();
        testservers::ClearMaildir(Srv->Dovecot.Maildir("alice"));
        testservers::ClearMaildir(Maildir());
        SmtpName = Utf8ToAnsi(c.sender.c_str());
        SmtpEmail = Utf8ToAnsi((c.email.empty() ? b : c.email).c_str());
        Responder->Calls.clear();
        const size_t copies = e2e::FolderNames(Path("SentMail")).size();
        Compose(c.recipients, "Hej");
        Form1->Edit5->setText(QString::fromUtf8(c.subject.c_str()));
        if (c.senderRefused) {
            Form1->Button5->click();
            EXPECT_EQ(Dialogs(),
                      std::vector<AnsiString>{Utf8ToAnsi(
                          ("Ugyldig afsender:" + c.email + "\n\r - kontroller din emailadresse under Opsætning...")
                              .c_str())});
            EXPECT_EQ(e2e::FolderNames(Path("SentMail")).size(), copies) << "nothing saved";
            EXPECT_TRUE(SmtpIdle());
            EXPECT_TRUE(Composing);
            continue;
        }
        if (c.to.empty()) {
            Form1->Button5->click();
            EXPECT_EQ(Dialogs(), std::vector<AnsiString>{Utf8ToAnsi(("Ugyldig modtager:" + c.refused).c_str()) +
                                                         "\n\r - kontroller adresserne..."});
            EXPECT_EQ(e2e::FolderNames(Path("SentMail")).size(), copies) << "nothing saved";
            EXPECT_TRUE(SmtpIdle());
            EXPECT_TRUE(Composing);
            continue;
        }
        Send();
        std::set<std::string> boxes;
        for (const auto& [name, address] : c.to) boxes.insert(address == a ? "alice" : "bob");
        for (const std::string& user : boxes) {
            SCOPED_TRACE(user);
            ASSERT_TRUE(testservers::PostfixServer::WaitForMessages(Srv->Dovecot.Maildir(user), 1));
            const std::string mail = OnlyMail(Srv->Dovecot.Maildir(user));
            const std::string head = mail.substr(0, mail.find("\n\n"));
            QJsonObject got = Read(mail);
            EXPECT_EQ(EightBitHeaderLines(mail), std::vector<std::string>{}) << head;
            EXPECT_EQ(Str(got["return_path"]), "<" + b + ">") << head;
            QJsonArray from = got["from"].toArray();
            ASSERT_EQ(from.size(), 1) << head;
            EXPECT_EQ(Str(from[0].toArray()[0]), c.sender) << head;
            EXPECT_EQ(Str(from[0].toArray()[1]), b) << head;
            Pairs to;
            for (const QJsonValue& v : got["to"].toArray()) to.emplace_back(Str(v.toArray()[0]), Str(v.toArray()[1]));
            EXPECT_EQ(to, c.to) << head;
            EXPECT_EQ(Str(got["subject"]), c.shownSubject.empty() ? c.subject : c.shownSubject) << head;
        }
        // Nobody else got it.
        for (const char* user : {"alice", "bob"})
            if (!boxes.count(user)) EXPECT_TRUE(testservers::ListMaildir(Srv->Dovecot.Maildir(user)).empty()) << user;
    }
}

// Attachments whose bytes the line copy would change go base64 and are saved by another mail
// program byte for byte; a plain text file still goes 8bit, line by line, as always.
TEST_F(E2eSendLabels, TextAttachmentsArriveAsTheirBytes) {
    std::string utf16 = "\xFF\xFE";
    for (char ch : std::string("Hej med dig\r\nLinje to\r\n")) utf16 += std::string{ch, '\0'};
    struct Case {
        const char* file;
        std::string bytes;
        const char* encoding;
    } cases[] = {
        {"utf16.txt", utf16, "base64"},
        {"lang.txt", "start\n" + std::string(5000, 'x') + "\nslut\n", "base64"},
        {"cr.txt", "en\rto\rtre\n", "base64"},
        {"uden-linjeskift.txt", "sidste linje uden linjeskift", "base64"},
        {"noter.rtf", std::string("{\\rtf1 a\0b}\n", 12), "base64"},
        {"plain.txt", "Linje 1\nLinje 2 med \xE6\xF8\xE5\n", "8bit"},
    };
    ForceDirectories(Path("ud"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Restart();
        testservers::ClearMaildir(Maildir());
        WriteFileAtomic(Path(std::string("ud/") + c.file), c.bytes);
        Compose("bob@vellumo.test", "Bilag");
        Attach(Path(std::string("ud/") + c.file));
        Send();
        ASSERT_TRUE(testservers::PostfixServer::WaitForMessages(Maildir(), 1));
        const std::string mail = OnlyMail(Maildir());
        QJsonObject got = Read(mail);
        ASSERT_EQ(got["attachments"].toArray().size(), 1) << mail.substr(0, 3000);
        QJsonObject att = got["attachments"].toArray()[0].toObject();
        EXPECT_EQ(Str(att["encoding"]), c.encoding);
        if (std::string(c.encoding) == "base64") {
            EXPECT_EQ(Str(att["sha1"]), Sha1(c.bytes)) << "saved byte for byte";
        } else {
            // As the line copy sends it: its lines, each with a line end (LF in the Maildir).
            EXPECT_NE(mail.find("\n\nLinje 1\nLinje 2 med \xE6\xF8\xE5\n--"), std::string::npos) << mail;
        }
    }
}

}  // namespace
