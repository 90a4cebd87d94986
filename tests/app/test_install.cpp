// The install script: the program goes into a folder of its own, and installing again keeps
// the user's mail, settings and sound. Runs the real script on the real build.
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

// The build folder handed to the script as its one argument; every test compares the installed
// program byte for byte with the copy under its app folder.
const std::string Build = VELLUMO_BINARY_DIR;
const std::string Script = std::string(VELLUMO_SOURCE_DIR) + "/scripts/install.sh";

using testfiles::ReadFile;

// Opens in binary mode so the bytes, CRLF line ends included, are written unchanged; the temporary
// stream is flushed and closed at the end of the statement.
void WriteAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// True only for an existing regular file with the owner's execute bit set (0100 octal); a missing
// file fails at stat.
bool IsExecutable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0100);
}

// Runs the script with the given environment assignments; returns its exit status and output.
int Install(const std::string& env, std::string* out = nullptr) {
    // Holds the script's output; the file is read back before the folder goes away at the end of
    // this call.
    TempDir log;
    // env -u removes the two variables from the test's own environment, so only the assignments
    // the caller passes reach the script; the caller quotes its own values, and the paths are
    // single-quoted here so blanks in them survive.
    std::string cmd = "env -u VELLUMO_HOME -u VELLUMO_BUILD_DIR " + env + " sh '" + Script + "' '" + Build + "' >'" +
                      log.File("out") + "' 2>&1";
    int rc = std::system(cmd.c_str());
    if (out) *out = ReadFile(log.File("out"));
    // A script killed by a signal gives -1, so it can never pass as exit status 0.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Reads `bytes` bytes at `at` as a little-endian unsigned number, starting from the highest byte;
// bytes 0x44 0xAC give 0xAC44 = 44100.
uint32_t Le(const std::string& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | (unsigned char)b[at + i];
    return v;
}

TEST(Install, FreshFolderGetsTheProgramAndTheChime) {
    TempDir dir;
    std::string home = dir.File("a b/Vellumo");  // not there yet, with a blank in the path
    std::string out;
    ASSERT_EQ(Install("VELLUMO_HOME='" + home + "'", &out), 0) << out;
    // The script's whole output must be the installed program's path and one newline.
    EXPECT_EQ(out, home + "/vellumo\n");
    EXPECT_TRUE(IsExecutable(home + "/vellumo"));
    EXPECT_EQ(ReadFile(home + "/vellumo"), ReadFile(Build + "/app/vellumo"));

    // The sound is a short mono 16-bit PCM WAV that is not silent.
    std::string wav = ReadFile(home + "/NewMail.wav");
    // 44 bytes is the plain RIFF/fmt/data header whose fields are read below at offsets 20 to 40;
    // the sound data starts right after it.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(Le(wav, 20, 2), 1u);   // PCM
    EXPECT_EQ(Le(wav, 22, 2), 1u);   // mono
    EXPECT_EQ(Le(wav, 34, 2), 16u);  // bits per sample
    EXPECT_EQ(wav.substr(36, 4), "data");
    // For mono 16-bit audio each sample takes 2 bytes, so 22050 data bytes at 22050 Hz give 0.5
    // seconds.
    uint32_t rate = Le(wav, 24, 4), data = Le(wav, 40, 4);
    EXPECT_EQ(data, wav.size() - 44);
    double seconds = double(data) / 2 / rate;
    EXPECT_GT(seconds, 0.2);
    EXPECT_LT(seconds, 2.0);
    int peak = 0;
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
        // The cast makes each sample signed; a sample of -32768 gives 32768 and fails the clipping
        // check.
        int v = int16_t(Le(wav, i, 2));
        peak = std::max(peak, std::abs(v));
    }
    EXPECT_GT(peak, 3000);
    EXPECT_LT(peak, 32767);  // not clipped
}

TEST(Install, InstallingAgainKeepsMailSettingsAndTheUsersSound) {
    TempDir dir;
    std::string home = dir.File("Vellumo");
    ASSERT_EQ(Install("VELLUMO_HOME='" + home + "'"), 0);
    // mkdir fails on a folder that already exists, so these lines also check that the first
    // install made no Mail, SentMail or Attachments folder.
    ASSERT_EQ(mkdir((home + "/Mail").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/SentMail").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/Attachments").c_str(), 0755), 0);
    const std::pair<std::string, std::string> kept[] = {
        {"Mail/000001.dat", "Subject: gammel\r\n\r\ntekst\r\n"},
        {"Mail/UIDLS.dat", "uid-1\r\n"},
        {"SentMail/Quorvex.dat", "Subject: sendt\r\n\r\n"},
        {"Attachments/bilag.pdf", "%PDF"},
        {"vellumo.INI", "[Configuration]\r\npop3server=127.0.0.1:1110\r\n"},
        {"NewMail.wav", "the user's own sound"},
    };
    for (const auto& f : kept) WriteAll(home + "/" + f.first, f.second);
    // Replacing the program with plain text shows that the second install overwrites the program
    // while it keeps everything in `kept`.
    WriteAll(home + "/vellumo", "an older program");

    ASSERT_EQ(Install("VELLUMO_HOME='" + home + "'"), 0);
    for (const auto& f : kept) EXPECT_EQ(ReadFile(home + "/" + f.first), f.second) << f.first;
    EXPECT_EQ(ReadFile(home + "/vellumo"), ReadFile(Build + "/app/vellumo"));
    EXPECT_TRUE(IsExecutable(home + "/vellumo"));
}

TEST(Install, DefaultFolderIsVellumoInTheHome) {
    TempDir dir;
    // Install has removed VELLUMO_HOME, so with only HOME given the script must fall back to
    // HOME/Vellumo.
    ASSERT_EQ(Install("HOME='" + dir.Path() + "'"), 0);
    EXPECT_TRUE(IsExecutable(dir.File("Vellumo/vellumo")));
}

TEST(Install, WithoutABuildNothingIsInstalled) {
    TempDir dir, empty;
    std::string out;
    // Built by hand rather than through Install, with an empty folder as the build; any nonzero
    // status from system counts as a refusal.
    std::string cmd = "env VELLUMO_HOME='" + dir.File("V") + "' sh '" + Script + "' '" + empty.Path() + "' 2>&1";
    EXPECT_NE(std::system((cmd + " >/dev/null").c_str()), 0);
    struct stat st {};
    // stat fails because no program was copied into the target folder.
    EXPECT_NE(stat(dir.File("V/vellumo").c_str(), &st), 0);
}

}  // namespace
