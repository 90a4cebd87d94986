// libFuzzer target: content stored with each transfer encoding extracts as it was, and a
// whole message built from the input, encoded, written and read again gives the same
// headers and contents. The line coders (7bit, 8bit, binary storing, quoted-printable) are
// given their canonical form, CR LF lines; the others take any bytes.
#include <cstring>

#include "FuzzSupport.h"
#include "WkMsg.h"

namespace {

std::string Text(TStream* s) {
    char* m = s->DirectMemory();
    int64_t n = s->GetSize();
    return m && n > 0 ? std::string(m, size_t(n)) : std::string();
}

std::string Extract(TWkMimeEntity* e) {
    TMemoryStream out;
    e->ExtractBodyStream(&out);
    return Text(&out);
}

void Store(TWkMimeEntity* e, const std::string& content, const char* name) {
    TMemoryStream src;
    if (!content.empty()) src.WriteBuffer(content.data(), int64_t(content.size()));
    src.SetPosition(0);
    e->EncodeBodyStream(&src, name);
}

std::string CanonicalFor(TWkMimeEncodingMethod m, const std::string& in) {
    switch (m) {
    case emBase64:
    case emBinHex:
    case emUUEncode:
        return in;
    case emQuoted: {
        // The decoder passes over empty lines at the start of a body.
        std::string t = fuzz::CanonicalLines(in);
        size_t skip = 0;
        while (t.compare(skip, 2, "\r\n") == 0) skip += 2;
        return t.substr(skip);
    }
    default:
        return fuzz::CanonicalLines(in);
    }
}

const TWkMimeEncodingMethod Methods[] = {em7Bit, em8Bit, emBase64, emBinary, emBinHex, emQuoted, emUUEncode};

// Printable header text: no line ends, no blanks at its ends (a header value is trimmed).
std::string HeaderText(const std::string& in) {
    std::string s;
    for (char c : in.substr(0, 60))
        if (static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E) s += c;
    return s.empty() ? "x" : s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = fuzz::Bytes(data, size);

    for (TWkMimeEncodingMethod m : Methods) {
        std::string content = CanonicalFor(m, in);
        TWkMimeEntity e(nullptr);
        e.ContentTransferEncoding = m;
        Store(&e, content, "fuzz.bin");
        FUZZ_CHECK(Extract(&e) == content);
    }

    // A whole message: a quoted-printable text and an attachment in an encoding the input picks.
    const TWkMimeEncodingMethod attach[] = {emBase64, emUUEncode, emBinHex};
    TWkMimeEncodingMethod am = attach[size ? data[0] % 3 : 0];
    std::string text = CanonicalFor(emQuoted, in);
    std::string subject = HeaderText(in);

    TWkMailMessage m;
    m.From = "Sender <s@example.org>";
    m.MailTo->Add("a@example.org");
    m.Subject = subject;
    m.Date = "Tue, 15 Dec 2026 10:00:00 +0100";
    m.ContentType = "multipart";
    m.ContentSubtype = "mixed";
    TWkMimeEntity* plain = m.GetBodyPlain(true);
    plain->ContentTransferEncoding = emQuoted;
    plain->Charset = "windows-1252";
    Store(plain, text, "");
    TWkMimeEntity* part = m.NewMimePart();
    part->ContentType = "application";
    part->ContentSubtype = "octet-stream";
    part->ContentTransferEncoding = am;
    part->FileName = "data.bin";
    part->ContentName = "data.bin";
    part->ContentDisposition = "attachment";
    Store(part, in, "data.bin");
    m.EncodeMessage();
    TMemoryStream saved;
    m.SaveToStream(&saved);
    saved.SetPosition(0);

    TWkMailMessage back;
    back.LoadFromStream(&saved);
    FUZZ_CHECK(!back.DecodeFailed);
    FUZZ_CHECK(back.Subject == subject);
    FUZZ_CHECK(back.From == m.From);
    FUZZ_CHECK(back.MimeParts->GetCount() == m.MimeParts->GetCount());
    for (int i = 0; i < m.MimeParts->GetCount(); ++i) {
        TWkMimeEntity *a = m.MimeParts->GetPart(i), *b = back.MimeParts->GetPart(i);
        FUZZ_CHECK(a->ContentTransferEncoding == b->ContentTransferEncoding);
        FUZZ_CHECK(Extract(a) == Extract(b));
    }
    FUZZ_CHECK(Extract(back.MimeParts->GetPart(back.MimeParts->GetCount() - 1)) == in);
    return 0;
}
