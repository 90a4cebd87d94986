// Attachments of a shown mail written into "Attachments/": one file per attachment even when
// names repeat, no control characters in file names, names that fit the file system, and no
// symbolic link or other odd entry in the folder followed or written through.
#include "AnsiText.h"
#include "Dialogs.h"
#include "Forms.h"
#include "Unit1.h"
#include "Unit3.h"
#include "WindowsTest.h"

#include <QByteArray>
#include <QDir>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One attachment part of a test mail, as Mail writes it.
struct Att {
    std::string name;  // the name= parameter as it stands in the mail (8-bit)
    std::string content;
};

// Builds a multipart/mixed mail: a plain text part reading "Tekst", then one base64 part per
// entry. Each name= is quoted with its bytes unchanged, so 8-bit, control or NUL bytes reach the
// parser as they are.
std::string Mail(const std::vector<Att>& Atts) {
    std::string s =
        "From: a@example.com\r\nSubject: Bilag\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
        "--XYZ\r\nContent-Type: text/plain\r\n\r\nTekst\r\n";
    for (const Att& a : Atts) {
        // Base64 lets any content byte survive the mail text unchanged.
        QByteArray b64 = QByteArray(a.content.data(), qsizetype(a.content.size())).toBase64();
        s += "--XYZ\r\nContent-Type: application/octet-stream; name=\"" + a.name +
             "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment\r\n\r\n" + b64.toStdString() +
             "\r\n";
    }
    // The closing boundary ends the multipart body.
    return s + "--XYZ--\r\n";
}

// n characters of c as UTF-8.
std::string Repeat(const char* c, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += c;
    return s;
}

// lstat looks at the entry itself rather than at what it points to. A missing path gives false.
bool IsLink(const std::string& Path) {
    struct stat st;
    return lstat(Path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Each test starts with the main window and the settings window already created.
class AttachmentFiles : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        Create();
    }
    // The path of a name inside the test's Attachments folder, with the name used unchanged.
    std::string Att(const std::string& Name) const { return Dir.File("Attachments/" + Name); }
    // Lists every entry, hidden and system ones included, sorted by name, so a leftover link, pipe
    // or stray file would show up. "." and ".." are left out.
    std::vector<std::string> Folder() const {
        std::vector<std::string> out;
        QDir d(QString::fromStdString(Dir.File("Attachments")));
        for (const QString& n :
             d.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
            out.push_back(n.toStdString());
        return out;
    }
    // Loads the mail into the POP3 client's message and shows it. Showing it is what lists the
    // attachments in ListBox5 and writes them into Attachments.
    void Show(const std::vector<::Att>& Atts) {
        WriteFileAtomic(Dir.File("mail.dat"), Mail(Atts));
        Form1->WkPop3Client1->Message()->LoadFromFile(Dir.File("mail.dat"));
        Form1->ShowCurrentMessage();
    }
};

TEST_F(AttachmentFiles, EachAttachmentGetsItsOwnSafeFile) {
    const std::string euro = "\xE2\x82\xAC";  // UTF-8 of the Windows-1252 byte 0x80
    auto euros = [&](int n) { return Repeat(euro.c_str(), n); };
    // A row of the table. For example, the first row expects a second "a.txt" to become "a
    // (2).txt" and a third to become "a (3).txt". A part really named "a (2).txt" then finds that
    // name taken and becomes "a (2) (2).txt".
    struct Case {
        const char* what;
        std::function<void()> prepare;  // what stands in the folder before
        std::vector<::Att> atts;
        std::vector<std::string> listed;  // UTF-8, also the file names
        std::function<void()> check;      // beyond names and contents
    } cases[] = {
        {"same name thrice, and twice without extension",
         nullptr,
         {{"a.txt", "one"}, {"a.txt", "two"}, {"b", "b1"}, {"a.txt", "three"}, {"b", "b2"}, {"a (2).txt", "four"}},
         {"a.txt", "a (2).txt", "b", "a (3).txt", "b (2)", "a (2) (2).txt"},
         nullptr},
        {"control characters become _",
         nullptr,
         {{"x\x01y\x7F.txt", "ctl"},
          {"=?iso-8859-1?Q?esc=1B_cr=0D_lf=0A.txt?=", "enc"},
          {"tab\there.txt", "tab"},
          {std::string("nul\0byte.txt", 12), "nul"}},
         {"x_y_.txt", "esc_ cr_ lf_.txt", "tab here.txt", "nul_byte.txt"},
         nullptr},
        {"an existing symbolic link is replaced, not followed",
         [&] {
             // A file outside Attachments whose content must survive.
             WriteFileAtomic(Dir.File("outside.txt"), "keep");
             // Three links placed in Attachments: one to that existing file, one whose target does
             // not exist (writing through it would create created-outside.txt), and one to the
             // test folder itself.
             ASSERT_EQ(symlink(Dir.File("outside.txt").c_str(), Att("secret.txt").c_str()), 0);
             ASSERT_EQ(symlink(Dir.File("created-outside.txt").c_str(), Att("dangling.txt").c_str()), 0);
             ASSERT_EQ(symlink(Dir.File("").c_str(), Att("folder.txt").c_str()), 0);
         },
         {{"secret.txt", "new"}, {"dangling.txt", "new too"}, {"folder.txt", "f"}},
         {"secret.txt", "dangling.txt", "folder.txt"},
         [&] {
             // Nothing behind the links changed, and each name is now an ordinary entry rather
             // than a link.
             EXPECT_EQ(ReadFileToString(Dir.File("outside.txt")), "keep");
             EXPECT_FALSE(FileExists(Dir.File("created-outside.txt")));
             for (const char* n : {"secret.txt", "dangling.txt", "folder.txt"}) EXPECT_FALSE(IsLink(Att(n))) << n;
         }},
        {"a pipe or a second link to another file is not written through",
         [&] {
             // A FIFO in the folder: opening it for writing would wait for a reader.
             ASSERT_EQ(mkfifo(Att("pipe.txt").c_str(), 0600), 0);
             WriteFileAtomic(Dir.File("other.txt"), "other");
             // A hard link shares its inode with other.txt, so writing into hard.txt in place
             // would change other.txt as well.
             ASSERT_EQ(link(Dir.File("other.txt").c_str(), Att("hard.txt").c_str()), 0);
             // An ordinary file left from an earlier mail, expected to be replaced with the new
             // content.
             WriteFileAtomic(Att("old.txt"), "from an earlier mail");
         },
         {{"pipe.txt", "p"}, {"hard.txt", "h"}, {"old.txt", "replaced"}},
         {"pipe.txt", "hard.txt", "old.txt"},
         [&] { EXPECT_EQ(ReadFileToString(Dir.File("other.txt")), "other"); }},
        {"99 euro signs and longer names are cut to 255 bytes, keeping the extension",
         nullptr,
         {{std::string(99, '\x80'), "e1"},
          {std::string(99, '\x80'), "e2"},
          {std::string(120, '\x80') + ".pdf", "p1"},
          {std::string(120, '\x80') + ".pdf", "p2"},
          {std::string(99, 'x'), "ascii"}},
         {euros(85), euros(83) + " (2)", euros(83) + ".pdf", euros(82) + " (2).pdf", std::string(99, 'x')},
         nullptr},
    };
    // Before each case the folder is emptied and recreated and the dialog record is cleared, so a
    // case sees only its own files and boxes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(QString::fromStdString(Dir.File("Attachments"))).removeRecursively();
        ForceDirectories(Dir.File("Attachments"));
        Responder->Calls.clear();
        if (c.prepare) c.prepare();
        Show(c.atts);
        // ListBox5 keeps the order of the parts in the mail. The folder listing is sorted by name,
        // so it is compared with a sorted copy.
        EXPECT_EQ(Listed(), c.listed);
        std::vector<std::string> sorted = c.listed;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(Folder(), sorted);
        // The listed names and the parts pair up by index, so each file can be checked against its
        // part's content.
        for (size_t i = 0; i < c.listed.size() && i < c.atts.size(); ++i) {
            // In the euro row, 0x80 becomes a 3-byte UTF-8 sign, so 99 of them make 297 bytes.
            // They are cut to 85 (255 bytes). With " (2)" the limit is 83 (249+4=253). With ".pdf"
            // it is 83 (253), and with " (2).pdf" it is 82 (246+8=254). The 99 x's fit in 99
            // bytes.
            EXPECT_LE(c.listed[i].size(), 255u);
            EXPECT_EQ(ReadFileToString(Att(c.listed[i])), c.atts[i].content) << c.listed[i];
        }
        // None of these names counts as an extraction error, so no box may appear.
        EXPECT_TRUE(Responder->Texts(TDialogRequest::MessageBox).empty());
        if (c.check) c.check();
    }
}

// "." and ".." name no file inside the folder. They are still listed as given, but nothing is
// written for them. The expected box holds one line per refused name, joined by newlines, with no
// newline after the last.
TEST_F(AttachmentFiles, NamesThatNameNoFileAreListedWithTheBoxAndWrittenNowhere) {
    Show({{"..", "dots"}, {".", "dot"}, {"..", "dots again"}, {"ok.txt", "ok"}});
    EXPECT_EQ(Listed(), (std::vector<std::string>{"..", ".", "..", "ok.txt"}));
    EXPECT_EQ(Folder(), std::vector<std::string>{"ok.txt"});
    // One box for the mail, naming each.
    EXPECT_EQ(Responder->Texts(TDialogRequest::MessageBox),
              std::vector<AnsiString>{"Fejl ved udpakning af vedlagt fil:..\nFejl ved udpakning af vedlagt fil:.\n"
                                      "Fejl ved udpakning af vedlagt fil:.."});
}

// Parts named only by Content-Disposition filename= are listed and saved. When a part has both
// name= and filename=, name= wins ("navn.bin"). A part with neither name is not listed.
TEST_F(AttachmentFiles, APartNamedOnlyByItsDispositionIsListedAndSaved) {
    auto part = [](const std::string& Headers, const std::string& Content) {
        QByteArray b64 = QByteArray(Content.data(), qsizetype(Content.size())).toBase64();
        return "--XYZ\r\n" + Headers + "Content-Transfer-Encoding: base64\r\n\r\n" + b64.toStdString() + "\r\n";
    };
    const std::string mail =
        "From: a@example.com\r\nSubject: Bilag\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
        "--XYZ\r\nContent-Type: text/plain\r\n\r\nTekst\r\n" +
        // As Python's email package writes an attachment: no name= at all.
        part("Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"rapport.pdf\"\r\n",
             "%PDF-1.4") +
        // No Content-Type either.
        part("Content-Disposition: attachment; filename=\"noter.txt\"\r\n", "noter") +
        // Both: name= first, as always.
        part(
            "Content-Type: application/octet-stream; name=\"navn.bin\"\r\n"
            "Content-Disposition: attachment; filename=\"filnavn.bin\"\r\n",
            "begge") +
        // Neither: passed over.
        part("Content-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n", "unnamed") +
        "--XYZ--\r\n";
    WriteFileAtomic(Dir.File("mail.dat"), mail);
    Form1->WkPop3Client1->Message()->LoadFromFile(Dir.File("mail.dat"));
    Form1->ShowCurrentMessage();
    // The text part still reaches the body view unchanged.
    EXPECT_EQ(Form1->RichEdit1->toPlainText().toStdString(), "Tekst");
    EXPECT_EQ(Listed(), (std::vector<std::string>{"rapport.pdf", "noter.txt", "navn.bin"}));
    EXPECT_EQ(Folder(), (std::vector<std::string>{"navn.bin", "noter.txt", "rapport.pdf"}));
    EXPECT_EQ(ReadFileToString(Att("rapport.pdf")), "%PDF-1.4");
    EXPECT_EQ(ReadFileToString(Att("noter.txt")), "noter");
    EXPECT_EQ(ReadFileToString(Att("navn.bin")), "begge");
    EXPECT_TRUE(Responder->Texts(TDialogRequest::MessageBox).empty());
}

// A saved attachment is a file of the user like any other program's: 0666 less the umask.
TEST_F(AttachmentFiles, ASavedAttachmentHasTheUsersModeForNewFiles) {
    // The expected mode is 0666 with the mask's bits removed: 022 gives 0644, 077 gives 0600, and
    // 002 gives 0664. The folder is not emptied between rounds, so each round replaces the a.txt
    // of the round before and must still end with the current mask's mode.
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        const mode_t old = umask(mask);
        Show({{"a.txt", "one"}});
        // The old mask is restored right away, so later tests in the run create files as before.
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(Att("a.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    }
}

}  // namespace
