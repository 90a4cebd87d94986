// Helpers for the coder and writer tests: run a coder over a text, read a body.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "WkMsg.h"

namespace msgwrite_test {

using Decoder = void (TWkMimeEntity::*)(TStream*);
using Encoder = void (TWkMimeEntity::*)(TStream*);

inline std::string StreamText(TStream* s) {
    char* m = s->DirectMemory();
    int64_t n = s->GetSize();
    return m && n > 0 ? std::string(m, size_t(n)) : std::string();
}

inline std::string BodyText(TWkMimeEntity& e) { return StreamText(e.Body); }

inline void SetBody(TWkMimeEntity& e, const std::string& text) {
    e.ClearBody();
    if (!text.empty()) e.Body->WriteString(text);
    e.Body->Flush();
}

inline std::string Decode(TWkMimeEntity& e, Decoder fn, const std::string& body) {
    SetBody(e, body);
    TMemoryStream out;
    (e.*fn)(&out);
    return StreamText(&out);
}

inline std::string Encode(TWkMimeEntity& e, Encoder fn, const std::string& source) {
    e.ClearBody();
    TMemoryStream in;
    if (!source.empty()) in.WriteBuffer(source.data(), int64_t(source.size()));
    in.SetPosition(0);
    (e.*fn)(&in);
    e.Body->Flush();
    return BodyText(e);
}

// Deterministic bytes of every value, with runs and 0x90 mixed in.
inline std::string SampleBytes(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345;
        s[i] = char(x >> 24);
    }
    return s;
}

using testfiles::SplitLines;

// One scratch folder per test program, removed when the program ends.
inline std::string TempDir() {
    static testfiles::TempDir scratch("vellumo_msgwrite");
    return scratch.Path();
}

inline std::string MakeFile(const std::string& name, const std::string& data) {
    std::string path = TempDir() + "/" + name;
    WriteFileAtomic(path, data);
    return path;
}

}  // namespace msgwrite_test
