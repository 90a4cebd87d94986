// Nothing lost, nothing twice, nothing left over: the program is killed with SIGKILL at many
// points of a fetch of ten mails with "Slet emails fra server når de hentes" ticked, and of a
// send before it, started again, and checks again. Each mail must end up stored exactly once,
// its file and its index lines intact, deleted on the server, and no temporary file remains.
#include "E2eSupport.h"
#include "WkMsg.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <QFileInfo>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace {

using e2e::IndexLines;

struct DriverRun {
    bool crashed = false;
    int exitCode = -1;
    std::string out, err;
};

DriverRun Drive(const std::string& AppDir, const std::string& TmpDir, const std::string& Host,
                const std::string& Point = "", int Count = 0, const std::string& SmtpHost = "",
                const std::vector<std::pair<QString, QString>>& Env = {}) {
    QProcess p;
    QStringList args{QString::fromStdString(AppDir), QString::fromStdString(Host)};
    if (!Point.empty()) args << QString::fromStdString(Point) << QString::number(Count);
    if (!SmtpHost.empty()) args << QString::fromStdString(SmtpHost);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", QString::fromStdString(TmpDir));
    for (const auto& [name, value] : Env) env.insert(name, value);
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
    static inline e2e::Servers* Srv = nullptr;
    static inline std::string* StartError = nullptr;
};

// Every stored mail once, file k matching index line k of all four files.
void ExpectStoreComplete(const std::string& Dir, const std::string& Label) {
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
        const std::string& subject = subjects[k - 1];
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
std::vector<std::string> Leftovers(const std::string& Dir) {
    std::vector<std::string> out;
    for (const char* sub : {"", "/Mail", "/SentMail"}) {
        for (const std::string& n : e2e::FolderNames(Dir + sub))
            if (n[0] == '.' || n.find(".tmp") != std::string::npos) out.push_back(sub + ("/" + n));
    }
    return out;
}

int WkFiles(const std::string& Dir) {
    int n = 0;
    for (const auto& name : e2e::FolderNames(Dir)) n += name.rfind("WK_", 0) == 0;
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
    for (const char* p : {"retr-reply", "saved", "store-temp", "indexed", "dele-sent"})
        for (int k : {1, 5, 10}) points.push_back({p, k, false});
    for (int k : {1, 5, 9}) points.push_back({"dele-reply", k, false});  // the last DELE is answered in psQuit
    points.push_back({"quit", 1, false});
    for (const char* p : {"send-data", "send-text", "send-quit"}) points.push_back({p, 1, true});

    for (const auto& [point, k, send] : points) {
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
        for (const auto& name : e2e::FolderNames(appDir + "/SentMail")) {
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

// A rename counts only once its folder is on the disk: every rename of the program into its
// folder, "Mail" or "SentMail" (a mail, an index file, a sent copy, the settings file) is
// followed at once by a sync of that folder, and each DELE and the QUIT come after the stored
// mail's rename and that sync. The calls are observed by a preloaded shim that logs them.
TEST_F(E2eKill, RenamesAreSyncedBeforeTheServerIsToldToDelete) {
    ASSERT_EQ(StartError, nullptr) << *StartError;
    const std::string maildir = Srv->Dovecot.Maildir("bob");
    testservers::ClearMaildir(maildir);
    for (int n = 1; n <= 3; ++n) testservers::PutMessage(maildir, e2e::NumberedMail(n));
    testfiles::TempDir dir("vellumo-sync"), tmp("vellumo-sync-tmp");
    const std::string appDir = QFileInfo(QString::fromStdString(dir.Path())).canonicalFilePath().toStdString();
    const std::string log = tmp.File("calls.log");
    DriverRun run = Drive(appDir, tmp.Path(), Srv->Dovecot.HostText(), "close", 0, Srv->Postfix.HostText(),
                          {{"LD_PRELOAD", CALL_LOG_SHIM}, {"VELLUMO_CALL_LOG", QString::fromStdString(log)}});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_NE(run.out.find("done: Hentede 3 nye emails"), std::string::npos) << run.out << run.err;

    std::vector<std::pair<std::string, std::string>> calls;  // what, argument
    std::istringstream lines(FileExists(log) ? ReadFileToString(log) : "");
    for (std::string line; std::getline(lines, line);) {
        const size_t cut = line.rfind("fsync dir ", 0) == 0 ? 9 : line.find(' ');
        calls.emplace_back(line.substr(0, cut), line.substr(cut + 1));
    }
    auto folderOf = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
    std::set<std::string> renamed;
    int mails = 0, deletes = 0;
    bool quit = false;
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto& [what, arg] = calls[i];
        if (what == "rename" && arg.rfind(appDir + "/", 0) == 0) {
            ASSERT_LT(i + 1, calls.size()) << arg;
            EXPECT_EQ(calls[i + 1], std::make_pair(std::string("fsync dir"), folderOf(arg)))
                << "after the rename of " << arg;
            renamed.insert(arg.substr(appDir.size() + 1));
            if (folderOf(arg) == appDir + "/Mail" && arg.size() == appDir.size() + 16) ++mails;  // Mail/000001.dat
        }
        if (what == "send" && arg.rfind("DELE ", 0) == 0) {
            ++deletes;
            EXPECT_GE(mails, deletes) << arg << " before its mail was stored";
        }
        if (what == "send" && arg == "QUIT" && !quit && deletes > 0) {
            quit = true;
            EXPECT_EQ(mails, 3) << "QUIT before the last mail was stored";
        }
    }
    EXPECT_EQ(mails, 3);
    EXPECT_EQ(deletes, 3);
    EXPECT_TRUE(quit);
    for (const char* file : {"Mail/000001.dat", "Mail/000003.dat", "Mail/UIDLS.dat", "vellumo.INI"})
        EXPECT_TRUE(renamed.count(file)) << file;
    EXPECT_TRUE(
        std::any_of(renamed.begin(), renamed.end(), [](const std::string& f) { return f.rfind("SentMail/", 0) == 0; }));
}

}  // namespace
