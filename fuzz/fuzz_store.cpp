// libFuzzer target: a received text is stored as it came and read back from the file; the
// model read from the file must be the model read at receipt.
#include <cstring>
#include <unistd.h>

#include "FuzzSupport.h"
#include "WkMsg.h"

namespace {

fuzz::ScratchFolder g_scratch;

std::string g_path;

std::string Text(TStream* s) {
    char* m = s->DirectMemory();
    int64_t n = s->GetSize();
    return m && n > 0 ? std::string(m, size_t(n)) : std::string();
}

std::string Join(TStrings* l) {
    std::string s;
    for (int i = 0; l && i < l->Count(); ++i) s += l->Get(i) + "\n";
    return s;
}

// The parts of the model that a reader of the mail sees.
std::string Describe(TWkMimeEntity* e, int depth) {
    std::string d = std::to_string(depth) + "|" + e->ContentType + "/" + e->ContentSubtype + "|" +
                    std::to_string(int(e->ContentTransferEncoding)) + "|" + e->ContentName + "|" + e->FileName + "|" +
                    e->Boundary + "|" + e->Charset + "|" + e->ContentDisposition + "|" +
                    std::to_string(e->ContentSize) + "|" + std::to_string(e->IsMultipart) + "\n";
    d += e->Body ? Text(e->Body) : std::string("(no body)");
    d += "\n";
    for (int i = 0; i < e->MimeParts->GetCount(); ++i) d += Describe(e->MimeParts->GetPart(i), depth + 1);
    return d;
}

std::string Describe(TWkMailMessage& m) {
    std::string d = m.From + "|" + m.Subject + "|" + m.Date + "|" + m.MessageID + "|" + m.ReplyTo + "|" +
                    std::to_string(m.DecodeFailed) + "\n" + Join(m.MailTo) + Join(m.CC) + Join(m.UserFields) +
                    Join(m.Received);
    return d + Describe(&m, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = g_scratch.Path();
    g_path = std::string(dir) + "/000001.dat";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_path.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    const std::string in = fuzz::Bytes(data, size);

    TMemoryStream received;
    if (size) received.WriteBuffer(data, int64_t(size));
    received.SetPosition(0);
    TWkMailMessage atReceipt;
    atReceipt.LoadFromStream(&received);

    WriteFileAtomic(g_path, in, 0600);
    TWkMailMessage stored;
    if (in.empty()) {
        // An empty file cannot be opened as a message: loading says so and leaves it cleared.
        bool raised = false;
        try {
            stored.LoadFromFile(g_path);
        } catch (const EWkBaseException&) {
            raised = true;
        }
        FUZZ_CHECK(raised && stored.GetSize() == 0);
        return 0;
    }
    stored.LoadFromFile(g_path);
    FUZZ_CHECK(Describe(stored) == Describe(atReceipt));
    return 0;
}
