// A fresh folder per test, removed afterwards (no Qt: the core tests build without it).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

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
