// libFuzzer target: every transfer-encoding decoder of the message model on raw body bytes.
// Base64 and quoted-printable are also checked against plain reference decoders written
// here from the rules of the coders; binary must come back unchanged.
#include <cstring>

#include "FuzzSupport.h"
#include "WkMsg.h"

namespace {

std::string Text(TStream* s) {
    char* m = s->DirectMemory();
    int64_t n = s->GetSize();
    return m && n > 0 ? std::string(m, size_t(n)) : std::string();
}

void SetBody(TWkMimeEntity& e, const std::string& text) {
    e.ClearBody();
    if (!text.empty()) e.Body->WriteString(text);
    e.Body->Flush();
}

// Runs one decoder; false when it raised (the output so far is kept).
bool Run(TWkMimeEntity& e, void (TWkMimeEntity::*decode)(TStream*), std::string& out) {
    TMemoryStream target;
    bool ok = true;
    try {
        (e.*decode)(&target);
    } catch (const Exception&) {
        ok = false;
    }
    out = Text(&target);
    return ok;
}

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Groups of four alphabet characters, every other byte ("=" too) skipped; a last group of
// three gives two bytes, of two one byte, of one nothing.
std::string RefBase64(const std::string& in) {
    std::string out;
    int v[4], n = 0;
    for (unsigned char c : in) {
        int x = Base64Value(c);
        if (x < 0) continue;
        v[n++] = x;
        if (n == 4) {
            out += char((v[0] << 2) | (v[1] >> 4));
            out += char(((v[1] << 4) | (v[2] >> 2)) & 255);
            out += char(((v[2] << 6) | v[3]) & 255);
            n = 0;
        }
    }
    if (n >= 2) out += char((v[0] << 2) | (v[1] >> 4));
    if (n == 3) out += char(((v[1] << 4) | (v[2] >> 2)) & 255);
    return out;
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Quoted-printable, one line (up to and including CR, LF dropped) at a time; a line reaching
// 1000 bytes before its CR raises. `known` is false where the rules leave the result open
// (an escape whose first character is no hex digit).
bool RefQuoted(const std::string& in, std::string& out, bool& known) {
    out.clear();
    known = true;
    size_t pos = 0;
    while (pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
    for (;;) {
        std::string line;
        for (;;) {
            if (line.size() >= 1000) return false;
            if (pos >= in.size()) break;
            char c = in[pos++];
            if (c == '\n') continue;
            line += c;
            if (c == '\r') break;
        }
        if (line.empty()) return true;
        std::string lo;
        long mark = -1;
        for (size_t i = 0; i < line.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            if (c == ' ' || c == '\t') {
                if (mark < 0) mark = long(lo.size());
                lo += char(c);
            } else if (c == '\r') {
                if (mark >= 0) lo.resize(size_t(mark));
                lo += "\r\n";
                mark = -1;
            } else if (c == '=') {
                mark = -1;
                if (line.size() - i - 1 < 2) break;
                int hi = HexValue(static_cast<unsigned char>(line[i + 1]));
                int low = HexValue(static_cast<unsigned char>(line[i + 2]));
                if (hi < 0) known = false;
                lo += char(16 * (hi < 0 ? 0 : hi) + (low < 0 ? 0 : low));
                i += 2;
            } else if (c >= 0x21 && c <= 0x7E) {
                lo += char(c);
                mark = -1;
            }
        }
        out += lo;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = fuzz::Bytes(data, size);
    TWkMimeEntity e(nullptr);
    SetBody(e, in);
    std::string out;

    FUZZ_CHECK(Run(e, &TWkMimeEntity::DecodeBase64, out));
    FUZZ_CHECK(out == RefBase64(in));

    std::string ref;
    bool known = true;
    bool refOk = RefQuoted(in, ref, known);
    bool ok = Run(e, &TWkMimeEntity::DecodeQuoted, out);
    if (known) {
        FUZZ_CHECK(ok == refOk);
        FUZZ_CHECK(out == ref);
    }

    Run(e, &TWkMimeEntity::Decode8Bit, out);
    Run(e, &TWkMimeEntity::DecodeUUEncode, out);
    Run(e, &TWkMimeEntity::DecodeBinHex, out);

    // Binary is extracted as the bytes stored.
    e.ContentTransferEncoding = emBinary;
    TMemoryStream raw;
    e.ExtractBodyStream(&raw);
    FUZZ_CHECK(Text(&raw) == in);
    return 0;
}
