// Showing a stored mail in the main window: huge or hostile texts are cut with a note that
// names the mail's file, one part that fails to decode hides nothing else, and the HTML file
// is never written through whatever stands at its name.
#include "AnsiText.h"
#include "Dialogs.h"
#include "HostileMails.h"
#include "Unit1.h"
#include "WindowsTest.h"
#include "WkStrms.h"

#include <QByteArray>
#include <QDir>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives the main window's showing of the stored mail for uid "u1" through
// Form1->OpenStoredMessage and Button6Click, and checks what that leaves behind: the text box,
// whether Button7 is enabled for a written HTML file, the files saved under Attachments and the
// message boxes the Responder recorded. Each test writes mails to disk, often with the hostile
// helpers, and then calls Show, which clears the Responder's calls first so that Boxes reports
// only that one showing. The tables run many cases in one window, so each case first removes what
// the previous case left. Tests that cut files mid-decode do so through OnCodingProgress and clear
// that hook again.
class ShowMail : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        // The window must exist and the uid must be listed before any test asks Show for "u1".
        Create();
        UidlList->Add("u1");
    }
    // The stored mail for "u1" is written here, and every note and box below must name this exact
    // path.
    std::string MailFile() const { return Dir.File("Mail/000001.dat"); }
    void Show() {
        // Clearing first keeps Boxes() to the dialogs of this single showing.
        Responder->Calls.clear();
        Form1->OpenStoredMessage("u1");
    }
    std::string Text() const { return Form1->RichEdit1->toPlainText().toStdString(); }
    // The exact text a cut text box must end with; it names the mail's own file, so a note
    // pointing elsewhere fails the check.
    std::string Note() const { return "[Resten af teksten vises ikke. Hele emailen ligger i " + MailFile() + "]"; }
    std::vector<std::string> Saved() const {
        std::vector<std::string> out;
        // Only plain files are listed, by name, so the expected vectors are written in that order,
        // for example "selv (2).dat" before "selv.dat".
        for (const QString& n : QDir(QString::fromStdString(Dir.File("Attachments"))).entryList(QDir::Files))
            out.push_back(n.toStdString());
        return out;
    }
    std::string Html() const { return Dir.File("MessageAsHTML.html"); }
    std::vector<AnsiString> Boxes() const { return Responder->Texts(TDialogRequest::MessageBox); }
};

// Counts bytes equal to c; the tests use it for line feeds and for the x lines of the lone-CR
// mail.
size_t Count(const std::string& s, char c) { return size_t(std::count(s.begin(), s.end(), c)); }

TEST_F(ShowMail, LongAndHostileTextsAreCutWithTheNote) {
    using namespace hostile;
    // One hundred line feeds: the start expected in both the text box and the HTML file when the
    // decoded data is line feeds.
    const std::string lf100(100, '\n');
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::function<void(const std::string& text)> text;  // the text box
        bool html;                                          // an HTML file written, cut
        std::vector<std::string> saved;
    } cases[] = {
        {"BinHex text/plain of 10 million line feeds",
         [](const std::string& p) { BinHexPartMail(p, "text/plain", '\n', 10000000, 40); },
         [&](const std::string& t) {
             EXPECT_EQ(t.substr(0, 100), lf100);
             // Of ten million line feeds only 100,000 reach the text box; the note that follows
             // adds none, since it holds no line feed.
             EXPECT_EQ(Count(t, '\n'), 100000u);
         },
         false,
         {"lille.txt"}},
        {"BinHex text/html of 10 million line feeds",
         [](const std::string& p) { BinHexPartMail(p, "text/html", '\n', 10000000, 40); },
         [](const std::string& t) { EXPECT_EQ(t, ""); },
         true,
         {"lille.txt"}},
        {"8-bit text of 2 million lone CRs",
         [](const std::string& p) { LoneCrMail(p, 2000000); },
         [](const std::string& t) {
             // The lone CRs come out as line feeds, so the start is pairs of x and a line feed,
             // and the first 200,000 bytes hold 100,000 x's.
             EXPECT_EQ(t.substr(0, 6), "x\nx\nx\n");
             EXPECT_EQ(Count(t.substr(0, 200000), 'x'), 100000u);
         },
         false,
         {"lille.txt"}},
        {"plain text of 3 MiB",
         [](const std::string& p) { PlainTextMail(p, 3 << 20); },
         [](const std::string& t) {
             EXPECT_EQ(t.substr(0, 13), "00000000 tttt");
             // Each shown line is 77 bytes with its line feed, so the line numbered 00001000
             // starts at byte 77 * 1000 = 77,000.
             EXPECT_EQ(t.substr(77 * 1000, 13), "00001000 tttt");
             // The text is cut near 1 MiB, and the 200 extra bytes leave room for the note.
             EXPECT_LE(t.size(), (1u << 20) + 200u);  // with the note
         },
         false,
         {"lille.txt"}},
        {"BinHex attachment at 95 times its text",
         [](const std::string& p) {
             // This case has no text check: its attachment fails to unpack, so the table expects
             // one box naming stor.bin, while lille.txt is still saved.
             BinHexPartMail(p, "application/octet-stream; name=\"stor.bin\"", 'A', 20000000, 255);
         },
         nullptr,
         false,
         {"lille.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The HTML file is removed first, so Button7 and the file checks see only this case's
        // result.
        unlink(Html().c_str());
        c.make(MailFile());
        Show();
        const std::string t = Text();
        if (c.text) {
            c.text(t);
            // Shown text must end with the note exactly; that ending is what proves the text was
            // cut.
            if (!t.empty()) EXPECT_EQ(t.substr(t.size() - Note().size()), Note());
        }
        // Button7 is enabled only in the case whose HTML file was written.
        EXPECT_EQ(Form1->Button7->isEnabled(), c.html);
        if (c.html) {
            const std::string h = ReadFileToString(Html());
            EXPECT_EQ(h.substr(0, 100), lf100);
            // The last "\n<p>" sits at exactly 4 MiB (4,194,304 bytes): the HTML is cut there and
            // the note follows as a new paragraph.
            EXPECT_EQ(h.rfind("\n<p>"), size_t(4) << 20);
            EXPECT_NE(h.find("Hele emailen ligger i " + MailFile()), std::string::npos);
        }
        // Every case expects lille.txt to be saved, so the hostile part must not keep the mail's
        // other part from being saved.
        EXPECT_EQ(Saved(), c.saved);
        // Cases with a text check expect no box at all; the attachment case expects only the
        // unpack error for stor.bin.
        if (c.text)
            EXPECT_TRUE(Boxes().empty());
        else
            EXPECT_EQ(Boxes(),
                      std::vector<AnsiString>{"Fejl ved udpakning af vedlagt fil:stor.bin (Invalid data length)"});
    }
}

// Large texts, plain and HTML: the start shown with the note, decoded only as far as shown,
// so the decoders' 256 MiB limit (which bare line feeds, doubled, pass) hides nothing.
TEST_F(ShowMail, LargeTextsShowTheirStartWithTheNote) {
    using namespace hostile;
    // One 76-byte line; with CRLF each unit is 78 bytes, so 200000000 / 78 units make a body of
    // about 200 MB.
    const std::string line76(76, 't');
    struct Case {
        const char* what;
        const char* type;
        const char* cte;
        const char* first;
        std::string unit;
        int64_t count;
        std::string start;  // of the text box (LF line ends), or of the HTML file
        size_t lines;       // line feeds in the text box
    } cases[] = {
        {"8bit text of 200 MB", "text/plain", "8bit", "", line76 + "\r\n", 200000000 / 78, line76 + "\n" + line76,
         (1u << 20) / 77 + 1},  // and the line cut there
        {"binary text of 50 MB", "text/plain", "binary", "", line76 + "\r\n", 50000000 / 78, line76 + "\n" + line76,
         (1u << 20) / 77 + 1},  // and the line cut there
        {"70 million two-byte lines", "text/plain", "8bit", "", "x\n", 70000000, "x\nx\nx\n", 100000},
        {"one line then 140 million empty lines", "text/plain", "8bit", "first line\n", "\n", 140000000,
         "first line\n\n\n", 100000},
        {"8bit HTML of 50 MB", "text/html", "8bit", "", line76 + "\r\n", 50000000 / 78, line76 + "\r\n" + line76, 0},
        {"HTML of 20 million two-byte lines", "text/html", "8bit", "", "x\n", 20000000, "x\r\nx\r\nx\r\n", 0},
        {"HTML of one line then 140 million empty lines", "text/html", "8bit", "first line\n", "\n", 140000000,
         "first line\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(Html().c_str());
        // Each case writes a new mail over the previous one's file.
        RepeatedTextMail(MailFile(), c.type, c.cte, c.first, c.unit, c.count);
        Show();
        EXPECT_TRUE(Boxes().empty());
        EXPECT_EQ(Saved(), std::vector<std::string>{"lille.txt"});
        const std::string t = Text();
        // In the text box, CRLF units lose their CR, so the two 76-byte lines of c.start are
        // joined by a bare line feed.
        if (std::string(c.type) == "text/plain") {
            EXPECT_FALSE(Form1->Button7->isEnabled());
            EXPECT_EQ(t.substr(0, c.start.size()), c.start);
            ASSERT_GE(t.size(), Note().size());
            EXPECT_EQ(t.substr(t.size() - Note().size()), Note());
            // For 77-byte shown lines the table expects (1 << 20) / 77 = 13,617 line feeds plus
            // one; for two-byte or empty lines the count stops at 100,000, well inside 1 MiB, so
            // there the line limit cuts first.
            EXPECT_EQ(Count(t, '\n'), c.lines);
            EXPECT_LE(t.size(), (1u << 20) + 200u);
        } else {
            // HTML goes to the file and not to the text box, which stays empty; the file keeps
            // CRLF line ends, as c.start shows.
            EXPECT_EQ(t, "");
            ASSERT_TRUE(Form1->Button7->isEnabled());
            const std::string h = ReadFileToString(Html());
            EXPECT_EQ(h.substr(0, c.start.size()), c.start);
            EXPECT_EQ(h.rfind("\n<p>"), size_t(4) << 20);
            EXPECT_NE(h.find("Hele emailen ligger i " + MailFile()), std::string::npos);
        }
    }
    // The last mail written holds 140 million line feeds, and it is deleted as soon as the table
    // is done.
    unlink(MailFile().c_str());
}

// A mail over 5 MiB is read through a mapping of its file: cut short by another program
// while it is shown, the showing ends with one box, nothing half written stays, and the
// program goes on.
TEST_F(ShowMail, AMailFileCutWhileShownEndsTheShowingWithABox) {
    // Six MiB of data puts the base64 mail well above 5 MiB, so it is read through a mapping.
    const std::string big(6 << 20, 'B');
    auto b64 = [](const std::string& s) {
        const QByteArray b = QByteArray(s.data(), qsizetype(s.size())).toBase64();
        std::string out;
        // The base64 text is broken into 76-character lines ending in CRLF, the form the mail
        // bodies below need.
        for (qsizetype i = 0; i < b.size(); i += 76) out += b.mid(i, 76).toStdString() + "\r\n";
        return out;
    };
    const std::string head =
        "From: a@example.org\r\nSubject: stor\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    const std::string bigText = head + "--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                b64(std::string(6 << 20, 't')) + "--B--\r\n";
    const std::string bigAttachment = head + "--B\r\nContent-Type: text/plain\r\n\r\nTekst\r\n" +
                                      "--B\r\nContent-Type: application/octet-stream; "
                                      "name=\"stor.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                      b64(big) + "--B--\r\n";
    // The one box expected, converted by Utf8ToAnsi to the window's 8-bit form before it is
    // compared with the recorded text.
    const std::string lost =
        Utf8ToAnsi("Emailen kunne ikke læses færdig, fordi filen blev ændret eller ikke kunne læses: ") + MailFile();
    struct Case {
        const char* what;
        std::string mail;
        bool whileText;  // cut while the text is decoded, else while the attachment is
    } cases[] = {
        {"a base64 text", bigText, true},
        {"a base64 attachment", bigAttachment, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForceDirectories(Dir.File("Attachments"));
        // An older stor.bin already stands in Attachments; the failed showing must leave it as it
        // was, never half replaced.
        WriteFileAtomic(Dir.File("Attachments/stor.bin"), "from an earlier mail");
        WriteFileAtomic(MailFile(), c.mail);
        int cuts = 0;
        // The first call that meets the condition cuts the mail file to 4096 bytes while it is
        // mapped. In the attachment case it waits until the text box is filled, so that the cut
        // falls on the attachment's decoding.
        Form1->WkPop3Client1->Message()->OnCodingProgress = [&](TWkMimeEntity*, uint8_t, bool&) {
            if (cuts == 0 && (c.whileText || !Form1->RichEdit1->toPlainText().isEmpty())) {
                ++cuts;
                ASSERT_EQ(truncate(MailFile().c_str(), 4096), 0);
            }
        };
        Show();
        // The hook captures this iteration's locals by reference, so it is cleared before they go
        // out of scope.
        Form1->WkPop3Client1->Message()->OnCodingProgress = nullptr;
        EXPECT_EQ(cuts, 1);
        EXPECT_EQ(Boxes(), std::vector<AnsiString>{lost});
        // The text box ends up empty even in the attachment case, where text had already been
        // shown before the cut.
        EXPECT_EQ(Text(), "");
        EXPECT_EQ(ReadFileToString(Dir.File("Attachments/stor.bin")), "from an earlier mail");
        // Only stor.bin is listed: no new, partial or temporary file remains in Attachments.
        EXPECT_EQ(Saved(), std::vector<std::string>{"stor.bin"});
        // The program goes on: the mail shows once it is whole again.
        WriteFileAtomic(MailFile(), c.mail);
        Show();
        EXPECT_TRUE(Boxes().empty());
        if (c.whileText) {
            EXPECT_EQ(Text().substr(0, 10), "tttttttttt");
        } else {
            EXPECT_EQ(ReadFileToString(Dir.File("Attachments/stor.bin")), big);
        }
    }
}

// Another mapped file that faults while a mail is shown is no fault of that mail: it is shown
// whole, with no box.
TEST_F(ShowMail, AFaultOfAnotherMappingLeavesTheShownMailWhole) {
    // A 6 MiB base64 text makes this mail large enough to be read through a mapping.
    const QByteArray b64 = QByteArray(6 << 20, 't').toBase64();
    std::string lines;
    for (qsizetype i = 0; i < b64.size(); i += 76) lines += b64.mid(i, 76).toStdString() + "\r\n";
    WriteFileAtomic(MailFile(),
                    "From: a@example.org\r\nSubject: stor\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                        lines + "--B--\r\n");
    const std::string other = Dir.File("other.dat");
    WriteFileAtomic(other, std::string(1 << 20, 'o'));
    // A second mapping, opened by the test itself, that the mail's decoding has no part in.
    TWkMemMapStream mapped(other, true, false);
    mapped.Open();
    int cuts = 0;
    Form1->WkPop3Client1->Message()->OnCodingProgress = [&](TWkMimeEntity*, uint8_t, bool&) {
        // Only the first progress call cuts the other file; cuts keeps counting so the check below
        // can see the hook ran.
        if (cuts++ == 0) {
            ASSERT_EQ(truncate(other.c_str(), 0), 0);
            // Reads byte 1000 of the now-empty file through the mapping; volatile keeps the read
            // from being dropped. The test expects 0 back, and Faulted() set on that stream only.
            EXPECT_EQ(static_cast<const volatile char*>(mapped.Memory())[1000], 0);
        }
    };
    Show();
    Form1->WkPop3Client1->Message()->OnCodingProgress = nullptr;
    EXPECT_GE(cuts, 1);
    EXPECT_TRUE(mapped.Faulted());
    // The fault belongs to the other stream, so the showing records no box and decodes the whole
    // text.
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Text().substr(0, 10), "tttttttttt");
}

// "Vis sendte emails" on a mail kept in "Attachments/" whose own attachment has its name: the
// mail is shown, its file left whole, the attachment saved beside it.
TEST_F(ShowMail, AMailInTheAttachmentsFolderIsNeverReplacedByItsOwnAttachment) {
    const std::string content(6 << 20, 'A');
    const QByteArray b64 = QByteArray(content.data(), qsizetype(content.size())).toBase64();
    std::string lines;
    for (qsizetype i = 0; i < b64.size(); i += 76) lines += b64.mid(i, 76).toStdString() + "\r\n";
    const std::string mail =
        "From: a@example.org\r\nSubject: selv\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\n\r\nTekst\r\n"
        "--B\r\nContent-Type: application/octet-stream; name=\"selv.dat\"\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n" +
        lines + "--B--\r\n";
    ForceDirectories(Dir.File("Attachments"));
    const std::string path = Dir.File("Attachments/selv.dat");
    // The mail is stored as Attachments/selv.dat, the very name of its own attachment.
    WriteFileAtomic(path, mail);
    Responder->Calls.clear();
    // Button6 takes its answer and file name from the Responder queues, which select this mail.
    Responder->Answers.push_back(mrOk);
    Responder->FileNames.push_back(path);
    Form1->Button6Click(Form1->Button6);
    EXPECT_EQ(Text(), "Tekst");
    // Since the mail holds selv.dat, the attachment is listed as "selv (2).dat", with the suffix
    // before the extension.
    EXPECT_EQ(Listed(), std::vector<std::string>{"selv (2).dat"});
    // The mail's file is still byte for byte what was written.
    EXPECT_EQ(ReadFileToString(path), mail);
    EXPECT_EQ(ReadFileToString(Dir.File("Attachments/selv (2).dat")), content);
    EXPECT_TRUE(Boxes().empty());
    // Shown again: the same two files.
    Responder->Answers.push_back(mrOk);
    Responder->FileNames.push_back(path);
    Form1->Button6Click(Form1->Button6);
    EXPECT_EQ(Listed(), std::vector<std::string>{"selv (2).dat"});
    EXPECT_EQ(ReadFileToString(path), mail);
    // A second showing reuses "selv (2).dat" and adds no third file.
    EXPECT_EQ(Saved(), (std::vector<std::string>{"selv (2).dat", "selv.dat"}));
}

// A mail of a plain text, an HTML text and a PDF attachment, one part replaced.
std::string MixedMail(const std::string& Plain, const std::string& Html, const std::string& Extra) {
    // Extra is inserted after the PDF part and before the closing boundary, so a third part can be
    // added inside the outer multipart.
    return "From: a@example.org\r\nSubject: dele\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"M\"\r\n\r\n"
           "--M\r\nContent-Type: multipart/alternative; boundary=\"A\"\r\n\r\n"
           "--A\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           Plain +
           "\r\n"
           "--A\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           Html +
           "\r\n--A--\r\n"
           "--M\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "JVBERi0xLjQ=\r\n" +
           Extra + "--M--\r\n";
}

TEST_F(ShowMail, OnePartThatFailsHidesNothingElse) {
    // A 1,000-byte line in a quoted-printable part; each case that uses it expects that part alone
    // to fail.
    const std::string longLine(1000, 'q');
    // BinHex whose data fork CRC is wrong.
    std::string badBinHex;
    {
        const std::string p = Dir.File("binhex.txt");
        {
            // Writer and encoder live in this inner block, so they are destroyed and the file
            // finished before it is read back.
            hostile::TWriter w(p);
            hostile::TBinHexWriter b(w);
            for (uint8_t c : hostile::BinHexHeader(10, 0)) b.Literal(c);
            b.Repeated('B', 10, 3);
            // The true CRC of ten 'B' bytes with its lowest bit flipped; it is written high byte
            // first and followed by two zero bytes.
            const uint16_t bad = hostile::Crc16Repeated('B', 10) ^ 1;
            for (uint8_t c : {uint8_t(bad >> 8), uint8_t(bad), uint8_t(0), uint8_t(0)}) b.Literal(c);
            b.End();
        }
        badBinHex = ReadFileToString(p);
    }
    struct Case {
        const char* what;
        std::string mail;
        std::string text;  // shown
        bool html;
        std::vector<std::string> listed, saved;
        // The start of the single box expected, compared after conversion with Utf8ToAnsi.
        std::string box;
    } cases[] = {
        {"HTML part with a 1,000-byte line",
         MixedMail("Hej", longLine, ""),
         "Hej",
         false,
         {"a.pdf"},
         {"a.pdf"},
         "Fejl ved visning af HTML-teksten: "},
        {"plain part with a 1,000-byte line",
         MixedMail(longLine, "<p>Hej</p>", ""),
         "",
         true,
         {"a.pdf"},
         {"a.pdf"},
         "Fejl ved visning af teksten: "},
        {"BinHex part with a bad CRC",
         MixedMail("Hej", "<p>Hej</p>",
                   "--M\r\nContent-Type: application/octet-stream; name=\"b.bin\"\r\n"
                   "Content-Transfer-Encoding: binhex\r\n\r\n" +
                       badBinHex),
         "Hej",
         true,
         {"a.pdf", "b.bin"},
         {"a.pdf"},
         "Fejl ved udpakning af vedlagt fil:b.bin ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Attachments is emptied for each case so that Listed and Saved show only this mail's
        // files.
        QDir(QString::fromStdString(Dir.File("Attachments"))).removeRecursively();
        ForceDirectories(Dir.File("Attachments"));
        unlink(Html().c_str());
        WriteFileAtomic(MailFile(), c.mail);
        Show();
        EXPECT_EQ(Text(), c.text);
        EXPECT_EQ(Form1->Button7->isEnabled(), c.html);
        // When the HTML part decodes, the file holds it with a CRLF ending.
        if (c.html) EXPECT_EQ(ReadFileToString(Html()), "<p>Hej</p>\r\n");
        EXPECT_EQ(Listed(), c.listed);
        EXPECT_EQ(Saved(), c.saved);
        // The PDF part is saved whichever other part fails.
        EXPECT_EQ(ReadFileToString(Dir.File("Attachments/a.pdf")), "%PDF-1.4");
        ASSERT_EQ(Boxes().size(), 1u);
        // The table fixes only the start of the box; the text after it varies with the failing
        // part.
        EXPECT_EQ(Boxes()[0].substr(0, Utf8ToAnsi(c.box.c_str()).size()), Utf8ToAnsi(c.box.c_str()));
        EXPECT_EQ(Boxes()[0].find('\n'), AnsiString::npos);  // that part alone
    }
}

TEST_F(ShowMail, HtmlFileIsNeverWrittenThroughWhatStandsAtItsName) {
    const std::string mail =
        "From: a@example.org\r\nSubject: html\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n<p>ny</p>\r\n";
    // A file that a link at the HTML name could point to; it must still read "keep" after each
    // case.
    WriteFileAtomic(Dir.File("outside.html"), "keep");
    struct Case {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"a symbolic link", [&] { ASSERT_EQ(symlink(Dir.File("outside.html").c_str(), Html().c_str()), 0); }},
        {"a pipe nobody reads", [&] { ASSERT_EQ(mkfifo(Html().c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's link or pipe before this case creates its own.
        unlink(Html().c_str());
        c.prepare();
        WriteFileAtomic(MailFile(), mail);
        Show();  // returns: a pipe is never opened
        struct stat st;
        // lstat rather than stat, so that a link left at the name would be seen as a link and not
        // as its target.
        ASSERT_EQ(lstat(Html().c_str(), &st), 0);
        // The name now holds a plain file: the link or pipe was replaced, not written through.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(ReadFileToString(Html()), "<p>ny</p>\r\n");
        EXPECT_EQ(ReadFileToString(Dir.File("outside.html")), "keep");
        EXPECT_TRUE(Form1->Button7->isEnabled());
        EXPECT_TRUE(Boxes().empty());
    }
}

}  // namespace
