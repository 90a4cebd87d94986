// libFuzzer target: arbitrary bytes as the settings file and as stored passwords. Every key
// reads without harm, a written value reads back as written and leaves the other keys as
// they were, and a protected value either opens or fails cleanly (and is then kept as read).
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "IniFiles.h"
#include "SecretStore.h"

namespace {

fuzz::ScratchFolder g_scratch;

std::string g_dir;

const char* const Keys[] = {"pop3server",   "pop3Username",  "pop3Password", "SMTPServer", "SMTPPassword",
                            "timerEnabled", "timerInterval", "email01",      "navn01"};

// (section, key) pairs named by the file itself, so that the fuzzer's own names are read too.
std::vector<std::pair<std::string, std::string>> NamesOf(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string section = "Configuration";
    for (const std::string& line : fuzz::Lines(text)) {
        size_t open = line.find('['), close = line.find(']');
        if (open != std::string::npos && close != std::string::npos && close > open)
            section = line.substr(open + 1, close - open - 1);
        size_t eq = line.find('=');
        if (eq != std::string::npos) out.emplace_back(section, line.substr(0, eq));
        if (out.size() >= 16) break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = g_scratch.Path();
    g_dir = dir;
    // The password key lives in a private configuration folder of this run.
    setenv("XDG_CONFIG_HOME", (g_dir + "/config").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_dir.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    const std::string in = fuzz::Bytes(data, size);
    const std::string path = g_dir + "/settings.INI";
    WriteFileAtomic(path, in, 0600);

    TIniFile ini(path);
    auto names = NamesOf(in);
    for (const char* k : Keys) names.emplace_back("Configuration", k);
    std::vector<AnsiString> before;
    for (const auto& n : names) {
        AnsiString v = ini.ReadString(n.first, n.second, "\x01");
        FUZZ_CHECK(v.size() <= 2047);
        FUZZ_CHECK(ini.ValueExists(n.first, n.second) || v == "\x01");
        ini.ReadInteger(n.first, n.second, 7);
        before.push_back(v);

        // Every stored value opens or fails cleanly; one that fails is kept as read.
        std::string plain;
        bool opened = SecretStore::TryUnprotect(v, n.second, plain);
        FUZZ_CHECK(opened || plain.empty());
        SecretStore::StoredPassword read = SecretStore::ReadPassword(v, n.second);
        if (!opened) {
            FUZZ_CHECK(read.Password.empty() && read.Kept == v);
            FUZZ_CHECK(SecretStore::ValueToStore("", read, n.second) == v);
        }
        // Behind the prefix, the fuzzer's bytes as a protected value never open.
        std::string forged = std::string(SecretStore::Prefix) + v;
        FUZZ_CHECK(!SecretStore::TryUnprotect(forged, n.second, plain) && plain.empty());
    }

    // A plain value written under a name of the file reads back as written; no other key moves.
    if (!names.empty()) {
        const auto& target = names[size % names.size()];
        std::string value;
        for (char c : in.substr(0, 40))
            if (c != '\r' && c != '\n' && c != '"' && c != '\'' && c != ' ' && c != '\t' && c != '\0') value += c;
        try {
            ini.WriteString(target.first, target.second, value);
        } catch (const EIniFileException&) {
            return 0;
        }
        TIniFile again(path);
        AnsiString got = again.ReadString(target.first, target.second, "\x01");
        // Names that the format cannot hold (blanks around, "=" or "]" inside, a ";" or "["
        // first) need not come back; every other one must.
        const std::string &s = target.first, &k = target.second;
        bool plainNames = !s.empty() && !k.empty() && s.find_first_of("]\r\n\0", 0, 4) == std::string::npos &&
                          k.find_first_of("=\r\n\0", 0, 4) == std::string::npos && k[0] != ';' && k[0] != '[' &&
                          s.find_first_of(" \t") != 0 && k.find_first_of(" \t") != 0 && s.back() != ' ' &&
                          s.back() != '\t' && k.back() != ' ' && k.back() != '\t';
        if (plainNames) {
            FUZZ_CHECK(got == value);
            for (size_t i = 0; i < names.size(); ++i)
                if (!SameText(names[i].first, s) || !SameText(names[i].second, k))
                    FUZZ_CHECK(again.ReadString(names[i].first, names[i].second, "\x01") == before[i]);
        }
    }

    // A password protected here opens here, and only under its own key name.
    std::string secret = in.substr(0, 64);
    if (!secret.empty()) {
        std::string stored = SecretStore::Protect(secret, "pop3Password");
        std::string plain;
        FUZZ_CHECK(SecretStore::TryUnprotect(stored, "pop3Password", plain) && plain == secret);
        FUZZ_CHECK(!SecretStore::TryUnprotect(stored, "SMTPPassword", plain) && plain.empty());
        // Cut or changed, it fails cleanly.
        std::string cut = stored.substr(0, stored.size() - 1 - size % 7);
        SecretStore::TryUnprotect(cut, "pop3Password", plain);
        std::string changed = stored;
        changed[6 + size % (changed.size() - 6)] ^= 1;
        SecretStore::TryUnprotect(changed, "pop3Password", plain);
    }
    return 0;
}
