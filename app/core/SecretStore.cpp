#include "SecretStore.h"

#include "SysUtils.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace SecretStore {

const char* const Prefix = "vsec1:";

namespace {

constexpr size_t KeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t NonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t TagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

bool InitSodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

struct Key {
    unsigned char bytes[KeySize];
    bool valid = false;
    Key() { std::memset(bytes, 0, sizeof bytes); }
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

// An existing file or folder of ours that others may read or write is brought back to
// owner-only access; one that belongs to someone else is not used.
bool MakePrivate(int fd, mode_t keep) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & keep) != 0) return false;
    return true;
}

// What the key file gives: no file (a key may be made), a key, or a file that is there but
// cannot serve as the key (unreadable, damaged, another owner's, not a plain file). Such a file
// is left as it is: a password protected with it opens again once it is readable.
enum class KeyState { Missing, Usable, Unusable };

KeyState ReadKey(Key& key) {
    int fd = ::open(KeyFilePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? KeyState::Missing : KeyState::Unusable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !MakePrivate(fd, 0600)) {
        ::close(fd);
        return KeyState::Unusable;
    }
    unsigned char buf[KeySize + 1];
    ssize_t got = 0, n = 0;
    while (got < (ssize_t)sizeof buf &&
           ((n = ::read(fd, buf + got, sizeof buf - got)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) got += n;
    ::close(fd);
    if (n < 0 || got != (ssize_t)KeySize) {
        sodium_memzero(buf, sizeof buf);
        return KeyState::Unusable;
    }
    std::memcpy(key.bytes, buf, KeySize);
    sodium_memzero(buf, sizeof buf);
    key.valid = true;
    return KeyState::Usable;
}

void MakeFolder(const std::string& path) {
    // Create each missing level; the last one is private to the user.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), pos == path.size() ? 0700 : 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("Cannot create folder " + part);
        }
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    bool ok = fd >= 0 && MakePrivate(fd, 0700);
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("Key folder " + path + " is not private");
}

// Puts Temp at Path unless something is there already (EEXIST then).
int PlaceNew(const std::string& Temp, const std::string& Path) {
    if (::renameat2(AT_FDCWD, Temp.c_str(), AT_FDCWD, Path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without that kind of rename: a hard link fails on an existing name too.
    if (::link(Temp.c_str(), Path.c_str()) != 0) return -1;
    ::unlink(Temp.c_str());
    return 0;
}

// Writes a fresh key where none is. It is written whole beside its place and put there only
// while the name is free, so a key file that appeared meanwhile (another run of the program)
// is used, never replaced.
void CreateKey(Key& key) {
    MakeFolder(KeyFolder());
    const std::string path = KeyFilePath();
    randombytes_buf(key.bytes, KeySize);
    std::string temp = KeyFolder() + "/.secret.key.XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot write key file " + path);
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, key.bytes, KeySize) == int64_t(KeySize) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    const int placed = ok ? PlaceNew(temp, path) : -1;
    const int err = errno;
    ::unlink(temp.c_str());
    if (placed != 0) {
        if (ok && err == EEXIST && ReadKey(key) == KeyState::Usable) return;
        key.valid = false;
        throw std::runtime_error("Cannot write key file " + path);
    }
    const int dir = ::open(KeyFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    key.valid = true;
}

std::string ToBase64(const std::vector<unsigned char>& data) {
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool FromBase64(const std::string& text, std::vector<unsigned char>& data) {
    data.clear();
    // Nothing after the prefix is no value: the decoder must not be handed an empty buffer.
    if (text.empty()) return false;
    data.assign(text.size(), 0);
    size_t len = 0;
    if (sodium_base642bin(data.data(), data.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    data.resize(len);
    return true;
}

}  // namespace

std::string KeyFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        // Never a shared folder such as /tmp: without HOME, the home of the account.
        const char* home = std::getenv("HOME");
        if (!home || *home != '/') {
            const struct passwd* pw = ::getpwuid(::geteuid());
            home = pw && pw->pw_dir && *pw->pw_dir == '/' ? pw->pw_dir : nullptr;
        }
        base = std::string(home ? home : "/nonexistent") + "/.config";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/vellumo";
}

std::string KeyFilePath() { return KeyFolder() + "/secret.key"; }

bool IsProtected(const std::string& value) { return value.compare(0, std::strlen(Prefix), Prefix) == 0; }

std::string Protect(const std::string& plain, const std::string& name) {
    if (plain.empty()) return std::string();
    if (!InitSodium()) throw std::runtime_error("Cannot start the crypto library");
    Key key;
    switch (ReadKey(key)) {
    case KeyState::Usable:
        break;
    case KeyState::Missing:
        CreateKey(key);
        break;
    case KeyState::Unusable:
        throw std::runtime_error("Cannot read key file " + KeyFilePath());
    }
    std::vector<unsigned char> out(NonceSize + plain.size() + TagSize);
    randombytes_buf(out.data(), NonceSize);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data() + NonceSize, &clen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(name.data()), name.size(), nullptr, out.data(), key.bytes);
    out.resize(NonceSize + clen);
    return std::string(Prefix) + ToBase64(out);
}

bool TryUnprotect(const std::string& stored, const std::string& name, std::string& plain) {
    plain.clear();
    if (!IsProtected(stored)) {
        plain = stored;
        return true;
    }
    try {
        if (!InitSodium()) return false;
        std::vector<unsigned char> data;
        if (!FromBase64(stored.substr(std::strlen(Prefix)), data)) return false;
        if (data.size() < NonceSize + TagSize) return false;
        Key key;
        if (ReadKey(key) != KeyState::Usable) return false;
        std::vector<unsigned char> out(data.size() - NonceSize - TagSize + 1);
        unsigned long long plen = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                out.data(), &plen, nullptr, data.data() + NonceSize, data.size() - NonceSize,
                reinterpret_cast<const unsigned char*>(name.data()), name.size(), data.data(), key.bytes) != 0)
            return false;
        plain.assign(reinterpret_cast<const char*>(out.data()), size_t(plen));
        sodium_memzero(out.data(), out.size());
        return true;
    } catch (...) {
        plain.clear();
        return false;
    }
}

std::string Unprotect(const std::string& stored, const std::string& name) {
    std::string plain;
    TryUnprotect(stored, name, plain);
    return plain;
}

StoredPassword ReadPassword(const std::string& stored, const std::string& name) {
    StoredPassword r;
    if (!TryUnprotect(stored, name, r.Password)) r.Kept = stored;
    r.Stored = stored;
    r.InClear = !stored.empty() && !IsProtected(stored);
    return r;
}

std::string ValueToStore(const std::string& password, const StoredPassword& read, const std::string& name,
                         bool* notSaved) {
    if (notSaved) *notSaved = false;
    // Unchanged: a protected value goes back byte for byte (it needs no key to be kept).
    if (password == read.Password && !read.InClear) return read.Stored;
    try {
        return Protect(password, name);
    } catch (const std::exception&) {
        // No key to be had: what was stored stays as it was. A new password is not written
        // at all (never in clear); the caller tells the user it was not saved.
        if (notSaved && password != read.Password) *notSaved = true;
        return read.Stored;
    }
}

}  // namespace SecretStore
