// libFuzzer target: arbitrary bytes as a message file. Loads it, extracts every
// part (with its own transfer encoding and with one chosen by the input), checks
// that what the encoders write decodes back exactly, and encodes the message.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "WkMsg.h"

namespace {

const TWkMimeEncodingMethod Methods[] = {em7Bit, em8Bit, emBase64, emBinary, emBinHex, emQuoted, emUUEncode, emUnknown};

std::string Extract(TWkMimeEntity* e) {
    TMemoryStream out;
    try {
        e->ExtractBodyStream(&out);
    } catch (const Exception&) {
        return std::string();
    }
    return out.GetSize() ? std::string(out.Memory(), size_t(out.GetSize())) : std::string();
}

// Content stored with an exact coder must come back byte for byte.
void CheckRoundTrip(const std::string& content, TWkMimeEncodingMethod method) {
    if (content.empty()) return;
    TWkMimeEntity e(nullptr);
    e.ContentTransferEncoding = method;
    TMemoryStream src;
    src.WriteBuffer(content.data(), int64_t(content.size()));
    src.SetPosition(0);
    e.EncodeBodyStream(&src, "fuzz.bin");
    TMemoryStream back;
    e.ExtractBodyStream(&back);
    if (back.GetSize() != int64_t(content.size()) || memcmp(back.Memory(), content.data(), content.size()) != 0)
        __builtin_trap();
}

// What showing takes of a body must be the start of what the whole decode gives, cut where
// the whole text would be: the first Bound bytes, and the lines of a string list's text up to
// a line and a byte bound.
void CheckShownStart(TWkMimeEntity* e, const std::string& content, bool whole, int64_t bound) {
    TMemoryStream start;
    bool cut = false;
    try {
        cut = e->ExtractBodyStream(&start, bound);
    } catch (const Exception&) {
        if (whole) __builtin_trap();  // the start fails where the whole did not
        return;
    }
    if (!whole) return;  // the whole failed past the start
    const std::string got = start.GetSize() ? std::string(start.Memory(), size_t(start.GetSize())) : std::string();
    if (cut != (int64_t(content.size()) > bound) || got != content.substr(0, size_t(bound))) __builtin_trap();
    const int maxLines = int(bound % 7) + 1;
    TStringList lines;
    cut = e->ExtractBodyStrings(&lines, maxLines, bound);
    size_t i = 0;
    int64_t bytes = 0;
    int n = 0;
    bool wantCut = false;
    while (i < content.size()) {
        if (n >= maxLines || bytes >= bound) {
            wantCut = true;
            break;
        }
        size_t j = content.find_first_of("\r\n", i);
        if (j == std::string::npos) j = content.size();
        const int64_t take = std::min<int64_t>(int64_t(j - i), bound - bytes);
        if (n >= lines.Count() || lines.Get(n) != content.substr(i, size_t(take))) __builtin_trap();
        ++n;
        bytes += take + 1;
        if (take < int64_t(j - i)) {
            wantCut = true;
            break;
        }
        i = j + 1 < content.size() && content[j] == '\r' && content[j + 1] == '\n' ? j + 2 : j + 1;
    }
    if (cut != wantCut || lines.Count() != n) __builtin_trap();
}

void Walk(TWkMimeEntity* e, int depth, TWkMimeEncodingMethod other, int& budget) {
    if (--budget < 0) return;
    std::string content = Extract(e);
    {
        TMemoryStream probe;
        bool whole = true;
        try {
            e->ExtractBodyStream(&probe);
        } catch (const Exception&) {
            whole = false;
        }
        CheckShownStart(e, content, whole, int64_t(content.size() / 2 + depth));
    }
    TWkMimeEncodingMethod own = e->ContentTransferEncoding;
    e->ContentTransferEncoding = other;
    std::string again = Extract(e);
    e->ContentTransferEncoding = own;
    if (budget > 40) {
        CheckRoundTrip(content, emBase64);
        CheckRoundTrip(again, emUUEncode);
        CheckRoundTrip(content, emBinHex);
    }
    {
        // Quoted-printable and the line copy must at least decode what they wrote.
        TWkMimeEntity q(nullptr);
        q.ContentTransferEncoding = (depth & 1) ? emQuoted : em8Bit;
        TMemoryStream src;
        if (!again.empty()) src.WriteBuffer(again.data(), int64_t(again.size()));
        src.SetPosition(0);
        q.EncodeBodyStream(&src, "x");
        Extract(&q);
    }
    for (int i = 0; i < e->MimeParts->GetCount(); ++i) Walk(e->MimeParts->GetPart(i), depth + 1, other, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryStream s;
    if (size) s.WriteBuffer(data, int64_t(size));
    TWkMailMessage m;
    m.LoadFromStream(&s);
    int budget = 200;
    Walk(&m, 0, Methods[size ? data[0] % 8 : 0], budget);
    try {
        m.EncodeMessage();
        TMemoryStream text;
        m.SaveToStream(&text);
        TWkMailMessage again;
        again.LoadFromStream(&text);
        again.EncodeMessage();
    } catch (const Exception&) {}
    return 0;
}
