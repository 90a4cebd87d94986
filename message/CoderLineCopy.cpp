// Line copy: each line of the body, or of the source, with CR LF.
#include <cstring>

#include "CoderLineCopy.h"
#include "WkMsg.h"

using namespace wkcoding;

namespace {

inline __attribute__((always_inline)) int64_t CopyLineInline(const uint8_t* in, int64_t size, int64_t pos,
                                                             TOutBuffer& out) {
    const uint8_t* p = in + pos;
    const void* lf = memchr(p, '\n', size_t(size - pos));
    int64_t end = lf ? static_cast<const uint8_t*>(lf) - in : size;
    int64_t textEnd = end;
    if (lf && textEnd > pos && in[textEnd - 1] == '\r') --textEnd;
    out.Append(p, textEnd - pos);
    out.Append("\r\n", 2);
    return lf ? end + 1 : size;
}

}  // namespace

namespace wkcoding {

int64_t CopyLine(const uint8_t* in, int64_t size, int64_t pos, TOutBuffer& out) {
    return CopyLineInline(in, size, pos, out);
}

}  // namespace wkcoding

void TWkMimeEntity::Decode8Bit(TStream* Target) {
    TRawView in = RawView(Body);
    TCodingProgress progress(this, in.Size);
    ReserveFor(Target, in.Size + in.Size / 32 + 16);
    TOutBuffer out(Target, in.Size + in.Size / 16 + 64, MaxDecodedSize);
    // A long line goes out a window at a time, so a target that takes only the start of the
    // text stops the copy before the rest of the line is even read.
    const int64_t window = int64_t(1) << 16;
    int64_t pos = 0;
    while (pos < in.Size && in.Data && !progress.Aborted()) {
        const int64_t limit = in.Size - pos > window ? pos + window : in.Size;
        const uint8_t* p = in.Data + pos;
        const void* lf = memchr(p, '\n', size_t(limit - pos));
        if (!lf && limit < in.Size) {
            // No line end in this window: its bytes, a CR at its end kept for the next (it
            // may stand right before the line feed).
            const int64_t n = limit - pos - (in.Data[limit - 1] == '\r' ? 1 : 0);
            out.Append(p, n);
            pos += n;
        } else {
            const int64_t end = lf ? static_cast<const uint8_t*>(lf) - in.Data : in.Size;
            const int64_t textEnd = lf && end > pos && in.Data[end - 1] == '\r' ? end - 1 : end;
            out.Append(p, textEnd - pos);
            out.Append("\r\n", 2);
            pos = lf ? end + 1 : in.Size;
        }
        StepDone(progress, out, out.Position());
    }
    EndCoding(progress, out, out.Position());
    Body->SetPosition(pos);
}

void TWkMimeEntity::Encode8Bit(TStream* Source) {
    std::unique_ptr<uint8_t[]> scratch;
    TRawView in = WholeStream(Source, scratch);
    TCodingProgress progress(this, in.Size);
    TOutBuffer out(Body, in.Size + in.Size / 16 + 64);
    int64_t pos = 0;
    while (pos < in.Size && !progress.Aborted()) {
        pos = CopyLineInline(in.Data, in.Size, pos, out);
        StepDone(progress, out, pos);
    }
    EndCoding(progress, out, pos);
}
