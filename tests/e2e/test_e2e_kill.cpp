// Nothing lost, nothing twice, nothing left over: the program is killed with SIGKILL at many
// points of a fetch of ten mails with "Slet emails fra server når de hentes" ticked, and of a
// send before it, started again, and checks again. Each mail must end up stored exactly once,
// its file and its index lines intact, deleted on the server, and no temporary file remains.
#include "E2eSupport.h"
#include "WkMsg.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using e2e::IndexLines;

struct DriverRun {
    bool crashed = false;
    int exitCode = -1;
    std::string out, err;
};

DriverRun Drive(const std::string &AppDir, const std::string &TmpDir, const std::string &Host,
                const std::string &Point = "", int Count = 0, const std::string &SmtpHost = "") {
    QProcess p;
    QStringList args{QString::fromStdString(AppDir), QString::fromStdString(Host)};
    if (!Point.empty()) args << QString::fromStdString(Point) << QString::number(Count);
    if (!SmtpHost.empty()) args << QString::fromStdString(SmtpHost);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", QString::fromStdString(TmpDir));
    p.setProcessEnvironment(env);
    p.start(E2E_FETCH_DRIVER, args);
    DriverRun r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    r.crashed = p.exitStatus() == QProcess::CrashExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

class E2eKill : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Srv = new e2e::Servers;
        if (!Srv->Start(true)) StartError = new std::string(Srv->Error);
    }
    static void TearDownTestSuite() {
        delete Srv;
        delete StartError;
        Srv = nullptr;
        StartError = nullptr;
    }
    static inline e2e::Servers *Srv = nullptr;
    static inline std::string *StartError = nullptr;
};

// Every stored mail once, file k matching index line k of all four files.
void ExpectStoreComplete(const std::string &Dir, const std::string &Label) {
    std::vector<std::string> subjects = IndexLines(Dir + "/Mail/Subjects.dat");
    std::vector<std::string> senders = IndexLines(Dir + "/Mail/Senders.dat");
    std::vector<std::string> dates = IndexLines(Dir + "/Mail/Dates.dat");
    std::vector<std::string> uidls = IndexLines(Dir + "/Mail/UIDLS.dat");
    ASSERT_EQ(subjects.size(), 10u) << Label;
    ASSERT_EQ(senders.size(), 10u) << Label;
    ASSERT_EQ(dates.size(), 10u) << Label;
    ASSERT_EQ(uidls.size(), 10u) << Label;
    EXPECT_EQ(std::set<std::string>(uidls.begin(), uidls.end()).size(), 10u) << Label;
    std::set<std::string> want, got(subjects.begin(), subjects.end());
    for (int n = 1; n <= 10; ++n) want.insert("Besked " + std::to_string(n));
    EXPECT_EQ(got, want) << Label;
    for (int k = 1; k <= 10; ++k) {
        const std::string &subject = subjects[k - 1];
        std::string n = subject.substr(subject.find(' ') + 1);
        EXPECT_EQ(senders[k - 1], "Afsender " + n + " <a" + n + "@example.com>") << Label;
        EXPECT_EQ(dates[k - 1], "05. Marts 2004") << Label;
        std::string file = Dir + "/Mail/" + Format("%06d.dat", k);
        ASSERT_TRUE(FileExists(file)) << Label << " " << file;
        std::string text = ReadFileToString(file);
        EXPECT_NE(text.find("Subject: " + subject + "\r\n"), std::string::npos) << Label << " " << file;
        EXPECT_NE(text.find("\r\n\r\nIndhold " + n + "\r\nLinje to af besked " + n + "\r\n"), std::string::npos)
            << Label << " " << file;
    }
    EXPECT_FALSE(FileExists(Dir + "/Mail/000011.dat")) << Label;
}

// Temporary files of the program's own atomic writes in its folder, "Mail" and "SentMail".
std::vector<std::string> Leftovers(const std::string &Dir) {
    std::vector<std::string> out;
    for (const char *sub : {"", "/Mail", "/SentMail"}) {
        for (const std::string &n : e2e::FolderNames(Dir + sub))
            if (n[0] == '.' || n.find(".tmp") != std::string::npos) out.push_back(sub + ("/" + n));
    }
    return out;
}

int WkFiles(const std::string &Dir) {
    int n = 0;
    for (const auto &name : e2e::FolderNames(Dir)) n += name.rfind("WK_", 0) == 0;
    return n;
}

TEST_F(E2eKill, KilledAnywhereInAFetchOrSendNothingIsLostStoredTwiceOrLeftOver) {
    ASSERT_EQ(StartError, nullptr) << *StartError;
    const std::string maildir = Srv->Dovecot.Maildir("bob");
    const std::string host = Srv->Dovecot.HostText();
    struct Point {
        std::string name;
        int k;
        bool send;
    };
    std::vector<Point> points;
    for (const char *p : {"retr-reply", "saved", "store-temp", "indexed", "dele-sent"})
        for (int k : {1, 5, 10}) points.push_back({p, k, false});
    for (int k : {1, 5, 9}) points.push_back({"dele-reply", k, false});  // the last DELE is answered in psQuit
    points.push_back({"quit", 1, false});
    for (const char *p : {"send-data", "send-text", "send-quit"}) points.push_back({p, 1, true});

    for (const auto &[point, k, send] : points) {
        std::string label = point + " #" + std::to_string(k);
        testservers::ClearMaildir(maildir);
        for (int n = 1; n <= 10; ++n) testservers::PutMessage(maildir, e2e::NumberedMail(n));
        testfiles::TempDir dir("vellumo-kill"), tmp("vellumo-kill-tmp");
        const std::string appDir = dir.Path(), tmpDir = tmp.Path();

        DriverRun killed = Drive(appDir, tmpDir, host, point, k, send ? Srv->Postfix.HostText() : "");
        EXPECT_TRUE(killed.crashed) << label << "\n" << killed.out << killed.err;
        // Whatever a killed process held in the shared temporary folder is gone with it.
        EXPECT_EQ(WkFiles(tmpDir), 0) << label;
        DriverRun again = Drive(appDir, tmpDir, host);
        EXPECT_FALSE(again.crashed) << label;
        EXPECT_EQ(again.exitCode, 0) << label << "\n" << again.out << again.err;
        EXPECT_EQ(again.err.find("dialog:"), std::string::npos) << label << "\n" << again.err;
        ExpectStoreComplete(appDir, label);
        // Every stored mail was deleted on the server, also those whose DELE the kill cut off.
        EXPECT_TRUE(testservers::ListMaildir(maildir).empty()) << label;
        EXPECT_TRUE(Leftovers(appDir).empty()) << label << " " << Leftovers(appDir).front();
        EXPECT_EQ(WkFiles(tmpDir), 0) << label;
        // Sent copies are whole or absent.
        for (const auto &name : e2e::FolderNames(appDir + "/SentMail")) {
            TWkMailMessage m;
            m.LoadFromFile(appDir + "/SentMail/" + name);
            EXPECT_EQ(m.Subject, "Sendt fra driveren") << label << " " << name;
            EXPECT_FALSE(m.DecodeFailed) << label << " " << name;
        }
        // A third run finds nothing new.
        DriverRun third = Drive(appDir, tmpDir, host);
        EXPECT_NE(third.out.find("done: Der er ingen nye emails"), std::string::npos) << label << "\n" << third.out;
    }
}

}  // namespace
