// A fresh folder per test, removed afterwards, and small file helpers (no Qt: the core tests
// build without it).
#pragma once
#include "SysUtils.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vellumo-core-XXXXXX";
        if (mkdtemp(tmpl)) FPath = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string Path() const { return FPath; }
    std::string File(const std::string &name) const { return Path() + "/" + name; }

private:
    std::string FPath;
};

inline void WriteFile(const std::string &path, const std::string &data) { WriteFileAtomic(path, data, 0644); }

// The permission bits of a file or folder; 0 when it is not there.
inline unsigned ModeOf(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}
