// Internal line scanner and body writer of the message decoders.
// Not part of the unit's interface.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "WkMsg.h"
#include "WkSliceStream.h"

// Reads the lines of a text stream with the stream's own rules (a line ends at
// LF, a CR right before the LF is dropped, the last line may lack its LF, reading
// at the end gives an empty line). When the stream keeps its bytes in memory the
// lines are scanned in place and the stream's position is set past the last line
// read when the scanner is done; otherwise the stream is read line by line.
class TWkLineReader {
public:
    explicit TWkLineReader(TWkAnsiTextStream* AStream) : Stream(AStream) {
        FMem = AStream ? AStream->DirectMemory() : nullptr;
        if (FMem) {
            FPos = AStream->GetPosition();
            FSize = AStream->GetSize();
            if (FPos > FSize) FPos = FSize;
        }
    }
    ~TWkLineReader() { Commit(); }
    TWkLineReader(const TWkLineReader&) = delete;
    TWkLineReader& operator=(const TWkLineReader&) = delete;

    // Reads the next line (empty at the end).
    void Next() {
        Consumed = false;
        if (FMem) {
            if (FPos >= FSize) {
                FLine = FMem + FSize;
                FLen = 0;
                FCRLF = false;
                return;
            }
            TLineSpan l = ScanLine(FMem, size_t(FPos), size_t(FSize));
            FLine = FMem + FPos;
            FLen = l.Len;
            FCRLF = l.CRLF;
            FPos = int64_t(l.Next);
            return;
        }
        FBuf.clear();
        if (Stream) Stream->ReadLine(FBuf);
        FLine = FBuf.data();
        FLen = FBuf.size();
        FCRLF = false;
    }

    // Passes over the whole lines after the current one that do not begin with "--" (with
    // BeginWord: whose first character after blanks is no "b" or "B", so that none can be a
    // uuencode "begin" line) and are not the text's last line, as Next() would one by one;
    // [B, E) are their bytes, line ends included. False when there are none (or the text is
    // not scanned in place).
    bool SkipPlainLines(const char*& B, const char*& E, bool BeginWord = false) {
        if (!FMem || FPos >= FSize) return false;
        const char* const start = FMem + FPos;
        const char* const end = FMem + FSize;
        // The first line that may be one of those, at or after the next one.
        const char* stop = end;
        if (BeginWord) {
            bool lineStart = true;
            const char* line = start;
            for (const char* p = start; p < end; ++p) {
                const char c = *p;
                if (c == '\n') {
                    lineStart = true;
                    line = p + 1;
                } else if (lineStart && c != ' ' && c != '\t') {
                    if (c == 'b' || c == 'B') {
                        stop = line;
                        break;
                    }
                    lineStart = false;
                }
            }
        } else {
            for (const char* p = start; p < end;) {
                const char* d = static_cast<const char*>(std::memchr(p, '-', size_t(end - p)));
                if (!d) break;
                if (d + 1 < end && d[1] == '-' && (d == start || d[-1] == '\n')) {
                    stop = d;
                    break;
                }
                p = d + 1;
            }
        }
        // The lines before it; without one, all but the last line.
        const char* last = stop;
        if (stop == end) {
            const char* tail = end[-1] == '\n' ? end - 1 : end;
            const void* lf = tail > start ? memrchr(start, '\n', size_t(tail - start)) : nullptr;
            last = lf ? static_cast<const char*>(lf) + 1 : start;
        }
        if (last <= start) return false;
        B = start;
        E = last;
        FPos = int64_t(last - FMem);
        return true;
    }

    bool Eof() const {
        if (FMem) return FPos >= FSize;
        return !Stream || Stream->Eof();
    }

    const char* Data() const { return FLine; }
    size_t Size() const { return FLen; }
    bool Empty() const { return FLen == 0; }
    std::string_view Line() const { return std::string_view(FLine, FLen); }
    AnsiString Str() const { return AnsiString(FLine, FLen); }
    // True when the line stands in the scanned memory followed by CR LF, so that
    // Data() .. Data() + Size() + 2 is the line with its line end.
    bool RawCRLF() const { return FCRLF; }

    bool StartsWithDashes() const { return FLen >= 2 && FLine[0] == '-' && FLine[1] == '-'; }
    bool Equals(const AnsiString& s) const { return FLen == s.size() && std::memcmp(FLine, s.data(), FLen) == 0; }
    bool StartsWith(const AnsiString& s) const {
        return FLen >= s.size() && std::memcmp(FLine, s.data(), s.size()) == 0;
    }

    // Lines stay valid after the next read (they stand in the scanned memory).
    bool Stable() const { return FMem != nullptr; }

    void Commit() {
        if (FMem && Stream && !FCommitted) {
            FCommitted = true;
            Stream->SetPosition(FPos);
        }
    }

    TWkAnsiTextStream* Stream;
    // Set when an entity has dealt with the final line of the text, so that the
    // entities around it do not store that line a second time.
    bool Consumed = false;
    // Nesting level of the entity being decoded and entities that may still be made.
    int Depth = 0;
    int Budget = WkMaxMimeEntities;
    // The scanned text's own stream when it is a read-only mapped file that bodies may share.
    std::shared_ptr<TStream> Shared;

private:
    char* FMem = nullptr;
    int64_t FPos = 0;
    int64_t FSize = 0;
    const char* FLine = "";
    size_t FLen = 0;
    bool FCRLF = false;
    bool FCommitted = false;
    AnsiString FBuf;
};

// Writes decoded lines into a body, each with CR LF, straight into the body's
// storage (the text stream's own buffer is written out first). Consecutive lines
// that stand in the scanned text with CR LF are gathered and written as one block.
// Given the scanned text's shared stream, a body that turns out to be one such block
// becomes a stretch of that text instead of a copy of it.
class TWkBodyWriter {
public:
    explicit TWkBodyWriter(TWkAnsiTextStream* ABody) : FBody(ABody) {
        ABody->Seek(0, soFromCurrent);  // writes out the buffer and drops read-ahead
        FTarget = ABody->GetStream();
    }
    ~TWkBodyWriter() {
        try {
            Finish();
        } catch (...) {
            // Only reached while another exception unwinds; that one is reported.
        }
    }
    TWkBodyWriter(const TWkBodyWriter&) = delete;
    TWkBodyWriter& operator=(const TWkBodyWriter&) = delete;

    // The body may share Text (the stream the scanned lines stand in) while nothing is written.
    void ShareWith(const std::shared_ptr<TStream>& Text) {
        if (!FWritten && FTarget && FTarget->GetSize() == 0) FShared = Text;
    }

    void Line(const TWkLineReader& R) {
        if (R.RawCRLF()) {
            Run(R.Data(), R.Data() + R.Size() + 2);
            return;
        }
        FlushRun();
        Put(R.Data(), int64_t(R.Size()));
        Put("\r\n", 2);
    }
    // Whole lines as they stand in the scanned text, [B, E) ending in a line feed: each
    // written with CR LF, as Line() writes them.
    void Lines(const char* B, const char* E) {
        while (B < E) {
            const char* lf = static_cast<const char*>(std::memchr(B, '\n', size_t(E - B)));
            if (!lf) lf = E - 1;  // not reached: the stretch ends in a line feed
            if (lf > B && lf[-1] == '\r') {
                Run(B, lf + 1);
                B = lf + 1;
                continue;
            }
            // A bare line feed: from here on the bytes are copied, each bare one made CR LF.
            FlushRun();
            NormalizedCopy(B, E);
            return;
        }
    }
    void EmptyLine() {
        FlushRun();
        Put("\r\n", 2);
    }
    // Everything written so far stands in the body.
    void Flush() {
        FlushRun();
        Drain();
    }
    // The last line is written: a body of one kept-back block becomes that stretch of the text.
    void Finish() {
        Flush();
        if (!FPendB) return;
        const char* base = FShared->DirectMemory();
        TStream* slice = new TWkSliceStream(FShared, FPendB - base, FPendE - FPendB);
        FPendB = nullptr;
        slice->Seek(0, soFromEnd);  // where the copy would have left it
        FBody->SetStream(slice, true);
        FTarget = slice;
    }

private:
    static constexpr int64_t BufSize = int64_t(256) << 10;

    void Run(const char* b, const char* e) {
        if (FRunB && b == FRunE) {
            FRunE = e;
        } else {
            FlushRun();
            FRunB = b;
            FRunE = e;
        }
    }
    void FlushRun() {
        if (!FRunB) return;
        const char* b = FRunB;
        FRunB = nullptr;
        if (FShared && !FWritten && !FPendB) {
            FPendB = b;  // kept back: it may be the whole body
            FPendE = FRunE;
            return;
        }
        Put(b, int64_t(FRunE - b));
    }
    void NormalizedCopy(const char* b, const char* e) {
        ClaimPending();
        FWritten = true;
        char prev = '\n';  // a line starts after a line feed
        while (b < e) {
            // Each byte gives at most two.
            const int64_t room = std::max<int64_t>(BufSize - int64_t(FBuf.size()), 2);
            const int64_t take = std::min<int64_t>(e - b, room / 2);
            const size_t at = FBuf.size();
            FBuf.resize(at + size_t(2 * take));
            char* o = &FBuf[at];
            for (const char* const stop = b + take; b < stop; ++b) {
                const char c = *b;
                if (c == '\n' && prev != '\r') *o++ = '\r';
                *o++ = c;
                prev = c;
            }
            FBuf.resize(size_t(o - FBuf.data()));
            if (int64_t(FBuf.size()) >= BufSize - 1) Drain();
        }
    }
    void ClaimPending() {
        if (FPendB) {
            const char* b = FPendB;
            FPendB = nullptr;
            FWritten = true;
            Put(b, int64_t(FPendE - b));
        }
    }
    void Put(const char* data, int64_t n) {
        ClaimPending();
        if (n <= 0) return;
        FWritten = true;
        // No storage (a failed temporary file): the body drops what is written.
        if (!FTarget) return;
        // A block goes straight to the body; only small pieces (lines of bare line feeds,
        // their line ends) are gathered.
        if (n >= BufSize || (FBuf.empty() && n >= 4096)) {
            Drain();
            WriteOut(data, n);
            return;
        }
        if (int64_t(FBuf.size()) + n > BufSize) Drain();
        FBuf.append(data, size_t(n));
    }
    void Drain() {
        if (FBuf.empty()) return;
        if (FTarget) WriteOut(FBuf.data(), int64_t(FBuf.size()));
        FBuf.clear();
    }
    void WriteOut(const char* data, int64_t n) {
        // A body grown past the large-content size leaves memory for a temporary file.
        if (auto* ms = dynamic_cast<TMemoryStream*>(FTarget)) {
            if (!FNoSpill && ms->GetSize() + n > WkLargeContentSize) {
                std::unique_ptr<TWkMemMapStream> file;
                try {
                    file = NewTemporaryMappedFile();
                    if (ms->GetSize() > 0) file->WriteBuffer(ms->Memory(), ms->GetSize());
                    file->SetPosition(ms->GetPosition());
                } catch (const Exception&) {
                    file.reset();
                    FNoSpill = true;  // no temporary file: the body stays in memory
                }
                if (file) {
                    FTarget = file.get();
                    FBody->SetStream(file.release(), true);
                }
            }
        }
        FTarget->WriteBuffer(data, n);
    }
    TWkAnsiTextStream* FBody;
    TStream* FTarget = nullptr;
    const char* FRunB = nullptr;
    const char* FRunE = nullptr;
    std::shared_ptr<TStream> FShared;
    const char* FPendB = nullptr;
    const char* FPendE = nullptr;
    bool FWritten = false;
    bool FNoSpill = false;
    std::string FBuf;  // gathered writes, grown as needed up to BufSize
};

// The lines of a header block as the decoder collects them: views into the
// scanned text, or copies when the text is read line by line.
// Only the first WkMaxHeaderLines lines within WkMaxHeaderBytes are kept; once a
// line does not fit, it and every later line of the block are read past.
struct TWkHeaderLines {
    std::vector<std::string_view> Lines;
    std::vector<std::unique_ptr<AnsiString>> Store;
    int64_t Bytes = 0;
    bool Full = false;
    void Add(const TWkLineReader& R) {
        if (Full) return;
        int64_t n = int64_t(R.Size()) + 2;
        if (Lines.size() >= size_t(WkMaxHeaderLines) || Bytes + n > WkMaxHeaderBytes) {
            Full = true;
            return;
        }
        Bytes += n;
        if (R.Stable()) {
            Lines.push_back(R.Line());
        } else {
            Store.emplace_back(new AnsiString(R.Str()));
            Lines.emplace_back(*Store.back());
        }
    }
};

// The entities of the tree below root, root included: what the entity budget has spent.
int CountEntities(TWkMimeEntity* root);
