// Protected passwords: malformed values fail cleanly, and a value that does not open here
// is kept exactly as read until a new password is typed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "SecretStore.h"
#include "SysUtils.h"
#include "TempDir.h"

namespace {

class ConfigFolder {
public:
    ConfigFolder() {
        char tmpl[] = "/tmp/vellumo-core-XXXXXX";
        FPath = mkdtemp(tmpl);
    }
    ~ConfigFolder() { std::filesystem::remove_all(FPath); }
    void Use() const { setenv("XDG_CONFIG_HOME", FPath.c_str(), 1); }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

class SecretStoreCore : public ::testing::Test {
protected:
    void SetUp() override { Own.Use(); }
    ConfigFolder Own;
};

}  // namespace

TEST_F(SecretStoreCore, MalformedProtectedValuesDoNotOpen) {
    const std::string good = SecretStore::Protect("pw", "pop3Password");
    const std::string body = good.substr(6);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"prefix alone", ""},
        {"one character", "A"},
        {"bad base64", "!!!!"},
        {"base64 without padding", "QUJDRA"},
        {"blank inside", body.substr(0, 8) + " " + body.substr(8)},
        {"shorter than nonce and tag", "QUJD"},
        {"nonce and tag only", std::string(54, 'A') + "=="},
        {"cut by one group", body.substr(0, body.size() - 4)},
        {"one more group", body + "AAAA"},
        {"trailing line end", body + "\r\n"},
    };
    for (const auto& c : cases) {
        std::string plain = "untouched";
        std::string stored = std::string(SecretStore::Prefix) + c.second;
        EXPECT_FALSE(SecretStore::TryUnprotect(stored, "pop3Password", plain)) << c.first;
        EXPECT_EQ(plain, "") << c.first;
        EXPECT_EQ(SecretStore::Unprotect(stored, "pop3Password"), "") << c.first;
    }
    std::string plain;
    EXPECT_TRUE(SecretStore::TryUnprotect(good, "pop3Password", plain));
    EXPECT_EQ(plain, "pw");
}

// Every way a start can fail to open a value: the value is kept and written back unchanged
// while the field stays empty, and replaced once a new password is typed.
TEST_F(SecretStoreCore, ValueThatDoesNotOpenIsKeptUntilANewPasswordIsTyped) {
    ConfigFolder other;
    other.Use();
    const std::string fromOther = SecretStore::Protect("other secret", "pop3Password");
    Own.Use();
    const std::string ownValue = SecretStore::Protect("own secret", "pop3Password");

    struct Case {
        const char* name;
        std::string stored;
        std::function<void()> before;  // what changed since the value was written
    };
    const std::string keyFile = SecretStore::KeyFilePath();
    const std::string keyBytes = ReadFileToString(keyFile);
    const std::vector<Case> cases = {
        {"another key", fromOther, [] {}},
        {"no key file", ownValue, [&] { ::unlink(keyFile.c_str()); }},
        {"replaced key file", ownValue, [&] { WriteFileAtomic(keyFile, std::string(32, 'k'), 0600); }},
        {"another configuration folder", ownValue, [&] { other.Use(); }},
        {"moved to another key name", SecretStore::Protect("x", "SMTPPassword"), [] {}},
    };
    for (const auto& c : cases) {
        Own.Use();
        WriteFileAtomic(keyFile, keyBytes, 0600);
        c.before();
        SecretStore::StoredPassword read = SecretStore::ReadPassword(c.stored, "pop3Password");
        EXPECT_EQ(read.Password, "") << c.name;
        EXPECT_EQ(read.Kept, c.stored) << c.name;
        EXPECT_EQ(SecretStore::ValueToStore("", read, "pop3Password"), c.stored) << c.name;
        std::string typed = SecretStore::ValueToStore("new one", read, "pop3Password");
        EXPECT_NE(typed, c.stored) << c.name;
        EXPECT_EQ(SecretStore::Unprotect(typed, "pop3Password"), "new one") << c.name;
    }

    // A value that opens, a plain one and none are not kept: closing stores what the field holds.
    Own.Use();
    WriteFileAtomic(keyFile, keyBytes, 0600);
    for (const std::string& stored : {ownValue, std::string("plain pw"), std::string()}) {
        SecretStore::StoredPassword read = SecretStore::ReadPassword(stored, "pop3Password");
        EXPECT_EQ(read.Kept, "") << stored;
        EXPECT_EQ(SecretStore::ValueToStore("", read, "pop3Password"), "") << stored;
    }
    EXPECT_EQ(SecretStore::ReadPassword(ownValue, "pop3Password").Password, "own secret");
    EXPECT_EQ(SecretStore::ReadPassword("plain pw", "pop3Password").Password, "plain pw");
}

// A key file that is there but cannot serve as the key is never replaced: the passwords
// protected with it open again once it is readable. Until then a value read is stored back as
// read, also when a new password was typed: that one is not stored at all (never in clear), and
// the caller is told it was not saved.
TEST_F(SecretStoreCore, AKeyFileThatCannotBeReadIsNeverReplaced) {
    const std::string keyFile = SecretStore::KeyFilePath();
    const std::string protectedValue = SecretStore::Protect("own secret", "pop3Password");
    const std::string keyBytes = ReadFileToString(keyFile);
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::function<void()> repair;
    };
    const std::vector<Case> cases = {
        {"a short key file", [&] { WriteFileAtomic(keyFile, "short", 0600); }, [] {}},
        {"a key file too long", [&] { WriteFileAtomic(keyFile, keyBytes + "x", 0600); }, [] {}},
        {"an empty key file", [&] { WriteFileAtomic(keyFile, "", 0600); }, [] {}},
        {"a folder in its place", [&] { ::mkdir(keyFile.c_str(), 0700); }, [&] { ::rmdir(keyFile.c_str()); }},
        {"a link in its place",
         [&] {
             WriteFileAtomic(keyFile + ".real", keyBytes, 0600);
             ::symlink((keyFile + ".real").c_str(), keyFile.c_str());
         },
         [&] { ::unlink((keyFile + ".real").c_str()); }},
        {"another user's file",
         [&] {
             WriteFileAtomic(keyFile, keyBytes, 0600);
             if (::chown(keyFile.c_str(), 12345, 12345) != 0) GTEST_SKIP() << "needs root to give the file away";
         },
         [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(keyFile.c_str());
        c.damage();
        const auto folderBefore = testfiles::FolderNames(SecretStore::KeyFolder());
        struct stat before {};
        ASSERT_EQ(::lstat(keyFile.c_str(), &before), 0);
        const std::string bytesBefore = S_ISREG(before.st_mode) ? ReadFileToString(keyFile) : "";

        EXPECT_THROW(SecretStore::Protect("new one", "pop3Password"), std::runtime_error);
        SecretStore::StoredPassword kept = SecretStore::ReadPassword(protectedValue, "pop3Password");
        EXPECT_EQ(kept.Password, "");
        const SecretStore::StoredPassword plain = SecretStore::ReadPassword("plain pw", "SMTPPassword");
        const SecretStore::StoredPassword none = SecretStore::ReadPassword("", "SMTPPassword");
        struct Close {
            const char* what;
            std::string typed;
            const SecretStore::StoredPassword& read;
            const char* key;
            std::string stored;
            bool notSaved;
        };
        const std::vector<Close> closes = {
            {"a kept value, nothing typed", "", kept, "pop3Password", protectedValue, false},
            {"a kept value, a new password", "new one", kept, "pop3Password", protectedValue, true},
            {"a plain value, unchanged", "plain pw", plain, "SMTPPassword", "plain pw", false},
            {"a plain value, a new password", "new one", plain, "SMTPPassword", "plain pw", true},
            {"a plain value, cleared", "", plain, "SMTPPassword", "", false},
            {"no value, a first password", "new one", none, "SMTPPassword", "", true},
            {"no value, nothing typed", "", none, "SMTPPassword", "", false},
        };
        for (const Close& w : closes) {
            bool notSaved = !w.notSaved;
            const std::string stored = SecretStore::ValueToStore(w.typed, w.read, w.key, &notSaved);
            EXPECT_TRUE(stored == w.stored) << w.what;
            EXPECT_EQ(notSaved, w.notSaved) << w.what;
            EXPECT_EQ(stored.find("new one"), std::string::npos) << w.what;
        }

        // Nothing was made or replaced.
        struct stat after {};
        ASSERT_EQ(::lstat(keyFile.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (S_ISREG(after.st_mode)) {
            EXPECT_TRUE(ReadFileToString(keyFile) == bytesBefore);
        }
        EXPECT_EQ(testfiles::FolderNames(SecretStore::KeyFolder()), folderBefore);
        c.repair();
        ::unlink(keyFile.c_str());
    }
    // With the key back, the value read opens again and a new password is protected.
    WriteFileAtomic(keyFile, keyBytes, 0600);
    EXPECT_EQ(SecretStore::Unprotect(protectedValue, "pop3Password"), "own secret");
    SecretStore::StoredPassword kept = SecretStore::ReadPassword(protectedValue, "pop3Password");
    bool notSaved = true;
    const std::string typed = SecretStore::ValueToStore("new one", kept, "pop3Password", &notSaved);
    EXPECT_FALSE(notSaved);
    EXPECT_TRUE(SecretStore::IsProtected(typed));
    EXPECT_EQ(SecretStore::Unprotect(typed, "pop3Password"), "new one");
    EXPECT_TRUE(ReadFileToString(keyFile) == keyBytes);
}

// A missing key is made once, whole, with nothing left beside it; a value that opened and was
// not changed is stored back byte for byte.
TEST_F(SecretStoreCore, AMissingKeyIsMadeAndAnUnchangedValueStaysAsRead) {
    ::unlink(SecretStore::KeyFilePath().c_str());
    const std::string stored = SecretStore::Protect("pw", "pop3Password");
    EXPECT_EQ(testfiles::FolderNames(SecretStore::KeyFolder()), std::vector<std::string>{"secret.key"});
    EXPECT_EQ(FileSizeOf(SecretStore::KeyFilePath()), 32);
    SecretStore::StoredPassword read = SecretStore::ReadPassword(stored, "pop3Password");
    EXPECT_EQ(read.Password, "pw");
    bool notSaved = true;
    EXPECT_EQ(SecretStore::ValueToStore("pw", read, "pop3Password", &notSaved), stored);
    EXPECT_FALSE(notSaved);
    const std::string changed = SecretStore::ValueToStore("pw2", read, "pop3Password", &notSaved);
    EXPECT_FALSE(notSaved);
    EXPECT_EQ(SecretStore::Unprotect(changed, "pop3Password"), "pw2");
    EXPECT_EQ(SecretStore::ValueToStore("", read, "pop3Password"), "");  // cleared by the user
}

namespace {

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        FOld = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
        setenv("XDG_CONFIG_HOME", FDir.Path().c_str(), 1);
    }
    void TearDown() override { setenv("XDG_CONFIG_HOME", FOld.c_str(), 1); }
    TempDir FDir;
    std::string FOld;
};

TEST_F(SecretStoreTest, RoundTripWithAPrivateKeyFile) {
    EXPECT_EQ(SecretStore::KeyFilePath(), FDir.Path() + "/vellumo/secret.key");
    std::string stored = SecretStore::Protect("hemmeligt \xE6\xF8\xE5", "pop3Password");
    EXPECT_TRUE(SecretStore::IsProtected(stored));
    EXPECT_EQ(stored.find("hemmeligt"), std::string::npos);
    EXPECT_EQ(ModeOf(SecretStore::KeyFilePath()), 0600u);
    EXPECT_EQ(ModeOf(SecretStore::KeyFolder()), 0700u);
    EXPECT_EQ(SecretStore::Unprotect(stored, "pop3Password"), "hemmeligt \xE6\xF8\xE5");
    // Two protections of the same password differ (a fresh nonce each time).
    EXPECT_NE(SecretStore::Protect("x", "k"), SecretStore::Protect("x", "k"));
}

TEST_F(SecretStoreTest, PlainValuesAreReadAsTheyAre) {
    EXPECT_FALSE(SecretStore::IsProtected("hunter2"));
    EXPECT_EQ(SecretStore::Unprotect("hunter2", "pop3Password"), "hunter2");
    EXPECT_EQ(SecretStore::Unprotect("", "pop3Password"), "");
    EXPECT_EQ(SecretStore::Protect("", "pop3Password"), "");
}

TEST_F(SecretStoreTest, WrongMissingOrDamagedKeyGivesEmptyPassword) {
    std::string stored = SecretStore::Protect("pw", "pop3Password");
    // Another settings key does not open it.
    EXPECT_EQ(SecretStore::Unprotect(stored, "SMTPPassword"), "");
    // Damaged text.
    std::string damaged = stored;
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(SecretStore::Unprotect(damaged, "pop3Password"), "");
    EXPECT_EQ(SecretStore::Unprotect(std::string(SecretStore::Prefix) + "!!notbase64", "pop3Password"), "");
    EXPECT_EQ(SecretStore::Unprotect(SecretStore::Prefix, "pop3Password"), "");
    // A short key file.
    WriteFile(SecretStore::KeyFilePath(), "short");
    EXPECT_EQ(SecretStore::Unprotect(stored, "pop3Password"), "");
    // Another key.
    ::unlink(SecretStore::KeyFilePath().c_str());
    std::string other = SecretStore::Protect("pw2", "pop3Password");  // makes a new key
    EXPECT_EQ(SecretStore::Unprotect(stored, "pop3Password"), "");
    EXPECT_EQ(SecretStore::Unprotect(other, "pop3Password"), "pw2");
    // No key at all.
    ::unlink(SecretStore::KeyFilePath().c_str());
    EXPECT_EQ(SecretStore::Unprotect(other, "pop3Password"), "");
}

TEST_F(SecretStoreTest, KeyFolderAndKeyFileAreMadePrivateAgain) {
    // A folder left open to others gets a new key only after it is made private.
    ::mkdir(SecretStore::KeyFolder().c_str(), 0755);
    ::chmod(SecretStore::KeyFolder().c_str(), 0755);
    std::string stored = SecretStore::Protect("pw", "pop3Password");
    EXPECT_EQ(ModeOf(SecretStore::KeyFolder()), 0700u);
    // A key file that others could read is closed again when it is next used.
    ::chmod(SecretStore::KeyFilePath().c_str(), 0644);
    EXPECT_EQ(SecretStore::Unprotect(stored, "pop3Password"), "pw");
    EXPECT_EQ(ModeOf(SecretStore::KeyFilePath()), 0600u);
}

TEST(SecretStore, WithoutHomeTheKeyStaysInTheAccountsHome) {
    std::string oldXdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    std::string folder = SecretStore::KeyFolder();
    setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
    setenv("HOME", oldHome.c_str(), 1);
    EXPECT_NE(folder.rfind("/tmp", 0), 0u) << folder;
    EXPECT_EQ(folder.substr(folder.size() - 16), "/.config/vellumo") << folder;
}

}  // namespace
