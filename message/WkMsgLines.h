// Internal line scanner and body writer of the message decoders.
// Not part of the unit's interface.
#pragma once

#include <cstring>
#include <memory>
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
            const char* p = R.Data();
            if (FRunB && p == FRunE) {
                FRunE = p + R.Size() + 2;
            } else {
                Flush();
                FRunB = p;
                FRunE = p + R.Size() + 2;
            }
            return;
        }
        Flush();
        Put(R.Data(), int64_t(R.Size()));
        Put("\r\n", 2);
    }
    void EmptyLine() {
        Flush();
        Put("\r\n", 2);
    }
    void Flush() {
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
    void Put(const char* data, int64_t n) {
        if (FPendB) {
            const char* b = FPendB;
            FPendB = nullptr;
            FWritten = true;
            Put(b, int64_t(FPendE - b));
        }
        // No storage (a failed temporary file): the body drops what is written.
        if (FTarget && n > 0) FTarget->WriteBuffer(data, n);
        if (n > 0) FWritten = true;
    }
    TWkAnsiTextStream* FBody;
    TStream* FTarget = nullptr;
    const char* FRunB = nullptr;
    const char* FRunE = nullptr;
    std::shared_ptr<TStream> FShared;
    const char* FPendB = nullptr;
    const char* FPendE = nullptr;
    bool FWritten = false;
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
