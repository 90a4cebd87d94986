// The settings file as a normal user meets it: a file the user cannot read is left byte for byte
// (and the user is told at start), a rewrite by root leaves the file the user's, and a password
// stored in clear survives when no key can be made. The suite runs as root, so the user's runs
// are this program started again as the servers' helper user.
#include "AnsiText.h"
#include "Dialogs.h"
#include "Forms.h"
#include "IniFiles.h"
#include "SecretStore.h"
#include "Unit1.h"
#include "WindowsTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const HelperUser = "vellumo-mail";

// One start and close of the program in the folder the parent gives, as whoever runs it; the
// texts of the boxes go to "boxes.txt" there (or to VELLUMO_SETTINGS_OUT), followed by a line
// "not closed" when the window stayed open.
TEST_F(WindowsTest, DISABLED_StartAndCloseInGivenFolder) {
    const char* dir = getenv("VELLUMO_SETTINGS_DIR");
    ASSERT_NE(dir, nullptr);
    if (const char* cfg = getenv("VELLUMO_SETTINGS_CFG")) setenv("XDG_CONFIG_HOME", cfg, 1);
    SetProgramFileName(std::string(dir) + "/vellumo");
    Create();
    Form1->show();
    Form1->close();
    const char* outPath = getenv("VELLUMO_SETTINGS_OUT");
    std::ofstream out(outPath ? std::string(outPath) : std::string(dir) + "/boxes.txt", std::ios::app);
    for (const AnsiString& t : Responder->Texts(TDialogRequest::MessageBox)) out << t << "\n";
    if (!Form1->Closed() || Form1->isVisible() || !Application->Terminated()) out << "not closed\n";
}

struct stat StatOf(const std::string& Path) {
    struct stat st {};
    stat(Path.c_str(), &st);
    return st;
}

class SettingsAsUser : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the helper user " << HelperUser;
        const passwd* pw = getpwnam(HelperUser);
        if (!pw) {
            std::string cmd = std::string(
                                  "useradd --system --no-create-home --home-dir /nonexistent --shell "
                                  "/usr/sbin/nologin ") +
                              HelperUser;
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            pw = getpwnam(HelperUser);
        }
        ASSERT_NE(pw, nullptr);
        Uid = pw->pw_uid;
        Gid = pw->pw_gid;
        // The program folder is the user's; the temporary folder above it must let the user in.
        chmod(Dir.Path().c_str(), 0755);
        ASSERT_EQ(chown(Dir.Path().c_str(), Uid, Gid), 0);
    }
    std::string Ini() const { return Dir.File("vellumo.INI"); }
    void PutIni(const std::string& Text, uid_t Owner, gid_t Group, mode_t Mode) {
        WriteFileAtomic(Ini(), Text, 0600);
        ASSERT_EQ(chown(Ini().c_str(), Owner, Group), 0);
        ASSERT_EQ(chmod(Ini().c_str(), Mode), 0);
    }
    // A start and close of the program as the helper user; the boxes it showed.
    std::string RunAsUser(const std::string& Cfg = "") {
        const std::string boxes = Out.empty() ? Dir.File("boxes.txt") : Out;
        unlink(boxes.c_str());
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        EXPECT_GT(n, 0);
        self[n > 0 ? n : 0] = 0;
        std::string cmd = "setpriv --reuid=" + std::to_string(Uid) + " --regid=" + std::to_string(Gid) +
                          " --clear-groups env VELLUMO_SETTINGS_DIR='" + Dir.Path() + "'" +
                          (Cfg.empty() ? "" : " VELLUMO_SETTINGS_CFG='" + Cfg + "'") +
                          (Out.empty() ? "" : " VELLUMO_SETTINGS_OUT='" + Out + "'") + " '" + self +
                          "' --gtest_also_run_disabled_tests"
                          " --gtest_filter=WindowsTest.DISABLED_StartAndCloseInGivenFolder >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
        return FileExists(boxes) ? ReadFileToString(boxes) : "";
    }
    std::string Out;  // where the run writes its boxes, when not in the program folder
    uid_t Uid = 0;
    gid_t Gid = 0;
};

const std::string Settings =
    "[Configuration]\r\npop3server=pop.example.org\r\npop3Username=bob\r\npop3Password=hunter2\r\n"
    "[Adressebog]\r\nemail01=ven@example.org\r\nnavn01=Ven\r\n";

TEST_F(SettingsAsUser, FileTheUserCannotReadIsKeptByteForByte) {
    struct Case {
        const char* what;
        bool rootOwns;
        mode_t mode;
    } cases[] = {
        {"root's file after a run with sudo", true, 0600},
        {"the user's own file with mode 000", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutIni(Settings, c.rootOwns ? 0 : Uid, c.rootOwns ? 0 : Gid, c.mode);
        const std::string boxes = RunAsUser();
        EXPECT_EQ(ReadFileToString(Ini()), Settings);
        struct stat st = StatOf(Ini());
        EXPECT_EQ(st.st_uid, c.rootOwns ? 0 : Uid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(boxes, "Indstillingsfilen " + Ini() +
                             " kan ikke l\xE6ses. Standardindstillingerne bruges, og filen \xE6ndres ikke, n\xE5r "
                             "programmet lukkes.\n");
    }
}

TEST_F(SettingsAsUser, PlainPasswordSurvivesWithoutAUsableConfigurationFolder) {
    // A file where the configuration folder should be: no key can be made.
    WriteFileAtomic(Dir.File("not-a-folder"), "x");
    PutIni(Settings, Uid, Gid, 0600);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(RunAsUser(Dir.File("not-a-folder")), "");
        TIniFile f(Ini());
        EXPECT_EQ(f.ReadString("Configuration", "pop3Password", ""), "hunter2");
        EXPECT_EQ(f.ReadString("Configuration", "pop3server", ""), "pop.example.org");
    }
}

TEST_F(SettingsAsUser, RewriteByRootKeepsOwnerAndMode) {
    PutIni(Settings, Uid, Gid, 0640);
    Create();
    Form1->show();
    Form1->close();
    Application->ResetTerminated();
    struct stat st = StatOf(Ini());
    EXPECT_EQ(st.st_uid, Uid);
    EXPECT_EQ(st.st_gid, Gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    TIniFile f(Ini());
    EXPECT_EQ(f.ReadString("Adressebog", "navn06", "missing"), "");  // written whole
    // And the user can still read it, once this window has let go of the mail folder.
    delete Form3;
    Form3 = nullptr;
    delete Form1;
    Form1 = nullptr;
    EXPECT_EQ(RunAsUser(), "");
}

// A program folder the user may not write into: one Danish box at closing, the program ends,
// the settings file as it was.
TEST_F(SettingsAsUser, AFolderTheUserCannotWriteEndsTheProgramWithABox) {
    PutIni(Settings, Uid, Gid, 0600);
    for (const char* sub : {"Mail", "SentMail", "Attachments"}) {
        mkdir(Dir.File(sub).c_str(), 0755);
        ASSERT_EQ(chown(Dir.File(sub).c_str(), Uid, Gid), 0);
    }
    TempDir outDir;
    chmod(outDir.Path().c_str(), 0777);
    Out = outDir.File("boxes.txt");
    ASSERT_EQ(chown(Dir.Path().c_str(), 0, 0), 0);  // root's folder, open to read only
    const std::string boxes = RunAsUser();
    EXPECT_EQ(boxes, "Indstillingerne kunne ikke gemmes i " + Ini() +
                         " (programmet m\xE5 ikke skrive i mappen).\n\rFilen er ikke \xE6ndret, og programmet "
                         "lukkes uden at gemme dem.\n");
    EXPECT_EQ(ReadFileToString(Ini()), Settings);
    EXPECT_EQ(StatOf(Ini()).st_uid, Uid);
}

// The user's own key file that the user cannot read (mode 000): left byte for byte, no key made
// over it, and the protected password written back as it was read.
TEST_F(SettingsAsUser, AKeyFileTheUserCannotReadIsLeftAsItIs) {
    TempDir cfg;
    chmod(cfg.Path().c_str(), 0755);
    const std::string ownConfig = getenv("XDG_CONFIG_HOME");
    setenv("XDG_CONFIG_HOME", cfg.Path().c_str(), 1);
    const std::string pop3 = SecretStore::Protect("pop secret", "pop3Password");
    setenv("XDG_CONFIG_HOME", ownConfig.c_str(), 1);
    const std::string folder = cfg.File("vellumo"), key = folder + "/secret.key";
    const std::string keyBytes = ReadFileToString(key);
    ASSERT_EQ(chown(folder.c_str(), Uid, Gid), 0);
    ASSERT_EQ(chown(key.c_str(), Uid, Gid), 0);
    ASSERT_EQ(chmod(key.c_str(), 0), 0);
    // The password in clear would be protected at closing, with a key made over the old one.
    const std::string settings = "[Configuration]\r\npop3Password=" + pop3 + "\r\nSMTPPassword=in clear\r\n";
    PutIni(settings, Uid, Gid, 0600);

    EXPECT_EQ(RunAsUser(cfg.Path()), "");
    EXPECT_EQ(ReadFileToString(key), keyBytes);
    EXPECT_EQ(StatOf(key).st_mode & 07777, 0u);
    EXPECT_EQ(testfiles::FolderNames(folder), std::vector<std::string>{"secret.key"});
    EXPECT_EQ(TIniFile(Ini()).ReadString("Configuration", "pop3Password", ""), pop3);
    EXPECT_EQ(TIniFile(Ini()).ReadString("Configuration", "SMTPPassword", ""), "in clear");
}

}  // namespace
