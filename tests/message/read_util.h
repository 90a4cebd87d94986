// Helpers for the reading-side tests: build a message from a text, read bodies.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "WkMsg.h"

namespace msgread_test {

inline std::string StreamBytes(TStream* s) {
    char* m = s->DirectMemory();
    int64_t n = s->GetSize();
    if (n <= 0) return std::string();
    if (m) return std::string(m, size_t(n));
    std::string out(size_t(n), '\0');
    int64_t keep = s->GetPosition();
    s->SetPosition(0);
    s->Read(&out[0], n);
    s->SetPosition(keep);
    return out;
}

inline std::string BodyOf(TWkMimeEntity* e) { return StreamBytes(e->Body); }

// Joins lines with CR LF after each, as the text of a message file.
inline std::string Crlf(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\r\n";
    return s;
}

// The text becomes the message text (raw bytes) and is decoded; returns what the decoder raised.
inline std::string DecodeText(TWkMessage& m, const std::string& text) {
    m.NewMessage();
    m.MessageStream->WriteString(text);
    try {
        m.DecodeMessage();
    } catch (const Exception& e) {
        return e.Message;
    }
    return std::string();
}

inline std::vector<std::string> Lines(TStrings* l) { return l->Lines(); }

inline std::string Fixture(const std::string& name) {
    return std::string(VELLUMO_SOURCE_DIR) + "/tests/fixtures/" + name;
}

// A fresh folder used as the temporary folder while the object lives.
class TempDirScope {
public:
    TempDirScope() : Dir(FFolder.Path()) {
        const char* old = std::getenv("TMPDIR");
        HadOld = old != nullptr;
        if (old) Old = old;
        setenv("TMPDIR", Dir.c_str(), 1);
    }
    ~TempDirScope() {
        if (HadOld)
            setenv("TMPDIR", Old.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    std::vector<std::string> Files() const { return testfiles::FolderNames(Dir); }

private:
    testfiles::TempDir FFolder{"msgread_tmp"};

public:
    std::string Dir;

private:
    std::string Old;
    bool HadOld = false;
};

}  // namespace msgread_test
