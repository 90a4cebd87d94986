// The mail store end to end: what the real window stores of a mail fetched from Dovecot is the
// text as received, showing it gives the mail of the moment of receipt, and a store that
// cannot be written says what failed and records nothing.
#include "E2eFixture.h"

#include <QProcess>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const AnsiString FetchFailed = "Fejl ved hentning af email";

// The model of a message, as text: every entity's content fields and its decoded body.
void Describe(TWkMimeEntity* E, int Depth, std::string& Out) {
    std::string pad(size_t(Depth) * 2, ' ');
    Out += pad + "type " + E->ContentType + "/" + E->ContentSubtype + " enc " +
           std::to_string(int(E->ContentTransferEncoding)) + " name " + E->ContentName + " disp " +
           E->ContentDisposition + " file " + E->FileName + "\n";
    TMemoryStream body;
    try {
        E->ExtractBodyStream(&body);
    } catch (const std::exception& x) {
        Out += pad + "body raised " + x.what() + "\n";
    }
    Out += pad + "body " + std::string(body.Memory() ? body.Memory() : "", size_t(body.GetSize())) + "\n";
    for (int i = 0; i < E->MimeParts->GetCount(); ++i) Describe(E->MimeParts->GetPart(i), Depth + 1, Out);
}

std::string Model(TWkMailMessage* M) {
    std::string out = "from " + M->From + "\nsubject " + M->Subject + "\ndate " + M->Date + "\nheaders " +
                      std::to_string(M->Headers->Count()) + "\n";
    Describe(M, 0, out);
    return out;
}

// What the window shows of the message now loaded.
struct Shown {
    std::string sender, subject, date, text, html;
    std::vector<std::string> attachments;  // listed name and file content
    bool operator==(const Shown& o) const {
        return sender == o.sender && subject == o.subject && date == o.date && text == o.text && html == o.html &&
               attachments == o.attachments;
    }
};

class E2eStore : public E2eTest {
protected:
    static void SetUpTestSuite() {
        WithPostfix = false;
        E2eTest::SetUpTestSuite();
    }
    Shown Showing() const {
        Shown s{Form1->Edit4->text().toStdString(),
                Form1->Edit5->text().toStdString(),
                Form1->Edit3->text().toStdString(),
                Form1->RichEdit1->toPlainText().toStdString(),
                "",
                {}};
        if (Form1->Button7->isEnabled()) s.html = ReadFileToString(Path("MessageAsHTML.html"));
        for (int i = 0; i < Form1->ListBox5->count(); ++i) {
            std::string name = Form1->ListBox5->item(i)->text().toStdString();
            std::string file = Path("Attachments/" + name);
            s.attachments.push_back(name + "=" + (FileExists(file) ? ReadFileToString(file) : "<none>"));
        }
        return s;
    }
    // Temporary files of the program's own writes anywhere in its folder.
    std::vector<std::string> TempFiles() const {
        std::vector<std::string> out;
        for (const char* sub : {"", "Mail", "SentMail"}) {
            QDir d(QString::fromStdString(Path(sub)));
            for (const QString& n : d.entryList(QDir::Files | QDir::Hidden))
                if (n.startsWith('.') || n.contains(".tmp")) out.push_back(std::string(sub) + "/" + n.toStdString());
        }
        return out;
    }
};

std::string Lines(const std::vector<std::string>& L) {
    std::string s;
    for (const auto& l : L) s += l + "\r\n";
    return s;
}

TEST_F(E2eStore, ReceivedTextsAreStoredByteForByteAndShowAsAtReceipt) {
    const std::string from =
        "From: Afsender <a@example.com>\r\nTo: bob@localhost\r\nDate: Fri, 05 Mar 2004 10:30:00 +0100\r\n";
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain", from + "Subject: Almindelig\r\n\r\nHej Bob\r\n.linje med punktum\r\n..to punktummer\r\n"},
        {"qp text",
         from + "Subject: =?iso-8859-1?Q?K=F8benhavn?=\r\nMIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                "K=F8benhavn er en by=\r\n med soft break\r\n"},
        {"multipart as attachment",
         from +
             "Subject: Del som bilag\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B1\"\r\n"
             "Content-Disposition: attachment\r\n\r\n" +
             Lines({"--B1", "Content-Type: text/plain", "", "Teksten", "--B1",
                    "Content-Type: application/octet-stream; name=\"a.bin\"", "Content-Transfer-Encoding: base64", "",
                    "QUJD", "--B1--"})},
        {"part headers without empty line",
         from +
             "Subject: Ingen tom linje\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B2\"\r\n\r\n" +
             Lines({"--B2", "Content-Type: text/plain", "tekst lige efter hovedet", "mere tekst", "--B2--"})},
        {"part headers that are not MIME fields",
         from + "Subject: Andre felter\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B3\"\r\n\r\n" +
             Lines({"--B3", "X-Part-Note: ikke mime", "Content-Type: text/plain", "Subject: et emne i en del", "",
                    "deltekst", "--B3--"})},
        {"body lines beginning with Content-",
         from + "Subject: Content-linjer\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" +
             Lines({"Content-Type: text/html", "Content-Length: 12", "", "resten af teksten"})},
        {"two Content-Type headers",
         from +
             "Subject: To typer\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Type: text/html\r\n\r\n" +
             Lines({"<p>hvilken</p>"})},
        {"whole-message attachment 7bit",
         from +
             "Subject: Bilag 7bit\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; name=\"note.txt\"\r\n"
             "Content-Transfer-Encoding: 7bit\r\nContent-Disposition: attachment; filename=\"note.txt\"\r\n\r\n" +
             Lines({"linje et", "linje to"})},
        {"whole-message attachment 8bit",
         from +
             "Subject: Bilag 8bit\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1; "
             "name=\"otte.txt\"\r\n"
             "Content-Transfer-Encoding: 8bit\r\nContent-Disposition: attachment\r\n\r\n" +
             Lines({"bl\xE5"
                    "b\xE6rgr\xF8"
                    "d",
                    "anden linje"})},
        {"whole-message attachment quoted-printable",
         from +
             "Subject: Bilag qp\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; name=\"qp.txt\"\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\nContent-Disposition: attachment\r\n\r\n" +
             Lines({"bl=E5b=E6r=", "gr=F8d", "slut"})},
    };
    // Fetched from the end of the list: Put in reverse, so file k is case k.
    for (auto it = cases.rbegin(); it != cases.rend(); ++it) Put(it->text);
    CreateForms(true);
    std::vector<std::string> atReceipt;
    std::vector<Shown> shownAtReceipt;
    Form1->OnFetchStep = [&](const char* p) {
        if (std::string(p) != "saved") return;
        atReceipt.push_back(Model(Form1->WkPop3Client1->Message()));
        // Shown right away from the model of the moment (nothing uses it after the store).
        Form1->ShowCurrentMessage();
        shownAtReceipt.push_back(Showing());
    };
    ASSERT_TRUE(Check());
    ASSERT_EQ(Status(), "Hentede " + std::to_string(cases.size()) + " nye emails");
    ASSERT_EQ(atReceipt.size(), cases.size());
    Form1->OnFetchStep = nullptr;
    for (size_t k = 1; k <= cases.size(); ++k) {
        const Case& c = cases[k - 1];
        EXPECT_EQ(ReadFileToString(Path(Format("Mail/%06d.dat", int(k)))), c.text) << c.name;
        // Loading the file gives the model of the moment of receipt...
        TWkMailMessage loaded;
        loaded.LoadFromFile(Path(Format("Mail/%06d.dat", int(k))));
        EXPECT_EQ(Model(&loaded), atReceipt[k - 1]) << c.name;
        // ...and choosing its row shows what that model showed.
        Form1->StringGrid1->ClickCell(1, int(k));
        EXPECT_TRUE(Showing() == shownAtReceipt[k - 1]) << c.name << "\n"
                                                        << Showing().text << "\n---\n"
                                                        << shownAtReceipt[k - 1].text;
    }
    EXPECT_TRUE(TempFiles().empty());
}

// Fetches a small mail and then one that cannot be stored; the failure must name the path
// and the reason, leave the status "Fejl ved hentning af email", and record nothing of it.
class E2eStoreFull : public E2eStore {
protected:
    void ExpectFailedStoreOfSecondMail(const std::function<void()>& Break, const std::function<void()>& Mend,
                                       const std::string& Reason, const std::string& Label) {
        Put(e2e::MakeMail({"From: Stor <s@example.com>", "Subject: Stor", "Date: 5 Mar 2004"},
                          std::vector<std::string>(3000, std::string(70, 'x'))));
        Put(e2e::NumberedMail(2));
        CreateForms();
        Form3->CheckBox1->setChecked(true);
        Form1->OnFetchStep = [&](const char* p) {
            if (std::string(p) == "indexed") Break();
        };
        Application->ShownExceptions.clear();
        bool ended = Check();
        Form1->OnFetchStep = nullptr;
        Mend();
        ASSERT_TRUE(ended) << Label;
        EXPECT_EQ(Status(), FetchFailed) << Label;
        ASSERT_EQ(Application->ShownExceptions.size(), 1u) << Label;
        const std::string shown = Application->ShownExceptions[0];
        EXPECT_NE(shown.find(Path("Mail/000002.dat")), std::string::npos) << Label << ": " << shown;
        EXPECT_NE(shown.find(Reason), std::string::npos) << Label << ": " << shown;
        // The first is stored and deleted, the second neither recorded nor deleted.
        EXPECT_EQ(Proxy->Commands(),
                  (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 2", "RETR 1", "DELE 2", "QUIT"}))
            << Label;
        EXPECT_EQ(e2e::IndexLines(Path("Mail/Subjects.dat")), std::vector<std::string>{"Besked 2"}) << Label;
        EXPECT_EQ(e2e::IndexLines(Path("Mail/UIDLS.dat")).size(), 1u) << Label;
        EXPECT_FALSE(FileExists(Path("Mail/000002.dat"))) << Label;
        EXPECT_EQ(testservers::ListMaildir(Maildir()).size(), 1u) << Label;
        EXPECT_TRUE(TempFiles().empty()) << Label;

        // With room again the next check fetches it under the same number.
        Proxy->ClientLines.clear();
        ASSERT_TRUE(Check());
        EXPECT_EQ(Status(), "Hentede 1 nye emails") << Label;
        EXPECT_EQ(e2e::IndexLines(Path("Mail/Subjects.dat")), (std::vector<std::string>{"Besked 2", "Stor"})) << Label;
        EXPECT_TRUE(testservers::ListMaildir(Maildir()).empty()) << Label;
    }
};

TEST_F(E2eStoreFull, AFileSizeLimitFailsTheStoreWithItsReason) {
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ExpectFailedStoreOfSecondMail(
        [&] {
            struct rlimit lim = saved;
            lim.rlim_cur = 100000;
            setrlimit(RLIMIT_FSIZE, &lim);
        },
        [&] { setrlimit(RLIMIT_FSIZE, &saved); }, "File too large", "file-size limit");
    std::signal(SIGXFSZ, oldHandler);
}

TEST_F(E2eStoreFull, AnUnwritableMailFolderFailsTheStoreWithItsReason) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    const std::string mail = Path("Mail");
    ExpectFailedStoreOfSecondMail([&] { chmod(mail.c_str(), 0555); }, [&] { chmod(mail.c_str(), 0755); },
                                  "Permission denied", "unwritable folder");
}

TEST_F(E2eStoreFull, AFullDiskFailsTheStoreWithItsReason) {
    // "Mail" is a small tmpfs from the start (the folder the program locks); after the first
    // mail is stored a filler file takes the room that is left.
    const std::string mail = Path("Mail");
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string probe = Path("probe");
    mkdir(probe.c_str(), 0755);
    if (mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
    umount(probe.c_str());
    mkdir(mail.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", mail.c_str(), "tmpfs", 0, "size=400k"), 0);
    // Also when an assertion ends the test early. The program may still hold the folder open:
    // detached, the mount is gone once it lets go.
    struct Unmount {
        std::string Path;
        ~Unmount() { umount2(Path.c_str(), MNT_DETACH); }
    } unmount{mail};
    const std::string filler = mail + "/filler";
    ExpectFailedStoreOfSecondMail(
        [&] {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const std::string chunk(4096, 'f');
            while (::write(fd, chunk.data(), chunk.size()) > 0) {}
            ::close(fd);
        },
        [&] { ::unlink(filler.c_str()); }, "No space left on device", "full disk");
}

}  // namespace
