// Buffered text stream and memory-mapped file stream.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "Classes.h"

// One line of a text in memory, from `pos` of `size` bytes: a line ends at LF, a CR right
// before the LF is no part of it, the last line may lack its LF. Len is the line's length
// without its line end, Next where the next line starts, CRLF whether it ended in CR LF.
struct TLineSpan {
    size_t Len;
    size_t Next;
    bool CRLF;
};
inline TLineSpan ScanLine(const char* data, size_t pos, size_t size) {
    const char* start = data + pos;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', size - pos));
    if (!lf) return {size - pos, size, false};
    size_t len = size_t(lf - start);
    bool crlf = len > 0 && lf[-1] == '\r';
    return {crlf ? len - 1 : len, pos + len + 1, crlf};
}

// Line reader and writer over another stream.
// Reading: a line ends at LF; a CR right before the LF is dropped; any other CR
// stays in the line; the last line may lack its LF. Eof() is true right after the
// last line (no phantom empty line after a final LF); ReadLine at the end gives "".
// Writing is buffered: the buffer is flushed before the wrapped stream is read,
// sought, replaced or released. WriteLine appends the line terminator (CR LF).
class TWkAnsiTextStream : public TStream {
public:
    // Wraps `stream` (may be null: then it reads as empty and drops writes).
    explicit TWkAnsiTextStream(TStream* stream = nullptr, bool ownsStream = true);
    ~TWkAnsiTextStream() override;
    const char* ClassName() const override { return "TWkAnsiTextStream"; }

    // The wrapped stream. SetStream releases the old one (flushing it, freeing it when owned).
    TStream* GetStream() const { return FStream; }
    bool OwnsStream() const { return FOwnsStream; }
    void SetStream(TStream* stream, bool ownsStream = true);
    // Flushes and frees (when owned) the wrapped stream; afterwards none is wrapped.
    void ReleaseStream();
    // Flushes and gives the wrapped stream up without freeing it.
    TStream* DetachStream();

    bool ReadLine(AnsiString& line);  // false at the end (line is then "")
    AnsiString ReadLine();
    bool Eof();

    void WriteLine(const AnsiString& line);
    void WriteLine(const char* data, int64_t len);
    void WriteString(const AnsiString& text);
    void Flush();

    AnsiString LineTerminator = "\r\n";

    // TStream: positions and sizes are those of the wrapped stream (after a flush).
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    int64_t GetSize() override;
    void SetSize(int64_t newSize) override;
    char* DirectMemory() override;  // flushes first
    bool Faulted() override { return FStream && FStream->Faulted(); }

private:
    void DropReadBuffer();
    bool FillReadBuffer();
    TStream* FStream = nullptr;
    bool FOwnsStream = true;
    // Write buffer.
    char* FWBuf = nullptr;
    int64_t FWLen = 0;
    // Read buffer (not used when the wrapped stream has direct memory).
    char* FRBuf = nullptr;
    int64_t FRPos = 0;
    int64_t FRLen = 0;
};

// A file mapped into memory with mmap. Read-only (guarded, see WkMappingFaults): maps the existing file whole
// (an unopenable or empty file raises EWkBaseException with the system's error
// text + " Filename: " + the path). Read-write: the file is created anew (or the
// given descriptor is used), space is reserved with posix_fallocate and the
// mapping starts at 65,536 bytes and grows as data is written past its end. The
// logical size is not the mapping size; the file is cut to the logical size when
// released. With deleteOnFree the file is removed as soon as it is open (it lives on its
// descriptor until the stream is freed), or when the stream is freed if it never opened.
class TWkMemMapStream : public TStream {
public:
    TWkMemMapStream(const AnsiString& fileName, bool readOnly, bool deleteOnFree);
    // Read-write over an already open descriptor (taken over, closed when freed).
    TWkMemMapStream(int fd, const AnsiString& fileName, bool deleteOnFree);
    ~TWkMemMapStream() override;
    const char* ClassName() const override { return "TWkMemMapStream"; }

    void Open();   // maps the file; raises EWkBaseException on failure
    void Close();  // unmaps and closes (and deletes when so marked)
    bool IsOpen() const { return FData != nullptr || (FOpened && FSize == 0); }

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    int64_t GetSize() override { return FSize; }
    void SetSize(int64_t newSize) override;
    char* DirectMemory() override { return FData; }
    char* Memory() { return FData; }
    const AnsiString& FileName() const { return FFileName; }
    bool ReadOnly() const { return FReadOnly; }
    // A read-only mapping whose file could not be read where it was mapped (it shrank, a disk
    // error): from the first page that failed on it reads zeros. Kept after Close.
    bool Faulted() override;

    static const int64_t InitialMapSize = 65536;
    // Writes of at least this many bytes go through the descriptor rather than the mapping.
    static const int64_t LargeWrite = 65536;

private:
    void Grow(int64_t needed);
    [[noreturn]] void Fail(int err);
    AnsiString FFileName;
    bool FReadOnly;
    bool FDeleteOnFree;
    bool FOpened = false;
    int FFd = -1;
    char* FData = nullptr;
    int64_t FMapSize = 0;
    int64_t FSize = 0;
    int64_t FPosition = 0;
    int FGuard = -1;  // its slot in the mapping guard
    bool FFaulted = false;
};

// How many times a file mapped read-only could not be read where it was mapped (it shrank under its
// mapping, or a disk error): each such fault puts zeros in place of the rest of that mapping,
// marks that mapping (TWkMemMapStream::Faulted) and counts here, and the program goes on.
int64_t WkMappingFaults();

// The system gave EFAULT for bytes handed to it (write, pwrite): when they lie in a guarded
// mapping, they are read here page by page so that a page its file no longer holds faults into
// the guard. True when that mapping is faulted now (the bytes read as zeros from there on, so
// the call can be made again); false for bytes of no guarded mapping.
bool WkReadUnderGuard(const void* Data, int64_t Size);

// What was read from a mapped file that faulted is lost: whoever would send or save it raises
// this ("File changed or unreadable while it was read Filename: " + the path).
VELLUMO_DECLARE_EXCEPTION(EWkMappingFault, EWkBaseException)
[[noreturn]] void RaiseMappingFault(const AnsiString& FileName);

// A new mapped file in the temporary folder ("WK_" and a unique part) for a text or body too
// large for memory, open, empty and removed from the folder already: it lives on its
// descriptor until freed. The descriptor the unique name was made with is kept, so the name is
// never made again by another.
std::unique_ptr<TWkMemMapStream> NewTemporaryMappedFile();
