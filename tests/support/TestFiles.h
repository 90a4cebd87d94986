// File helpers of the tests: split a text at CR LF, list a folder, read a file, and a fresh
// temporary folder. Only the C++ and POSIX libraries: the tests without Qt use them too.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace testfiles {

// The lines of a text, each without its CR LF; a last line without one counts too.
inline std::vector<std::string> SplitLines(const std::string& Text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(Text.substr(start));
            break;
        }
        lines.push_back(Text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The names in a folder ("." and ".." left out), sorted; none when it cannot be read.
inline std::vector<std::string> FolderNames(const std::string& Dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(Dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The bytes of a file; "" when it cannot be read.
inline std::string ReadFile(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A fresh folder "/tmp/<Prefix>-XXXXXX", removed with all in it when the object goes (the
// path is empty when it could not be made). Always below /tmp: a test that points TMPDIR at
// a folder of its own does not get this one inside it.
class TempDir {
public:
    explicit TempDir(const std::string& Prefix = "vellumo-test") {
        std::string tmpl = "/tmp/" + Prefix + "-XXXXXX";
        if (::mkdtemp(&tmpl[0])) FPath = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};

}  // namespace testfiles
