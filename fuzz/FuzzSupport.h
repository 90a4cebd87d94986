// Small helpers shared by the fuzz targets (and their replay in the normal build).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A broken property: says which one and stops, so the input is kept as a finding.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

inline std::string Bytes(const uint8_t* data, size_t size) {
    return size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

// Splits at LF; a CR before the LF goes with it. A last piece without LF is kept.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        size_t stop = end;
        if (stop > pos && text[stop - 1] == '\r') --stop;
        out.push_back(text.substr(pos, stop - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// Text made of CR LF lines without other CR or LF: the form in which a line coder
// gives back exactly what it stored.
inline std::string CanonicalLines(const std::string& text) {
    std::string out, cur;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (c == '\n') {
                out += cur + "\r\n";
                cur.clear();
            }
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out += cur + "\r\n";
    return out;
}

}  // namespace fuzz

#include <filesystem>
#include <unistd.h>

namespace fuzz {

// A private scratch folder, memory-backed when the system has one (targets write every
// input to a file), removed when the process ends.
class ScratchFolder {
public:
    const std::string& Path() {
        if (FPath.empty()) {
            std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
            std::string tmpl = base + "/vellumo_fuzz_XXXXXX";
            if (!::mkdtemp(&tmpl[0])) std::abort();
            FPath = tmpl;
        }
        return FPath;
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }

private:
    std::string FPath;
};

}  // namespace fuzz
