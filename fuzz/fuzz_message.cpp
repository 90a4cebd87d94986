// libFuzzer target: arbitrary bytes as a message file. Loads it, extracts every
// part (with its own transfer encoding and with one chosen by the input), checks
// that what the encoders write decodes back exactly, and encodes the message.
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

void Walk(TWkMimeEntity* e, int depth, TWkMimeEncodingMethod other, int& budget) {
    if (--budget < 0) return;
    std::string content = Extract(e);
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
