// A write-only stream that replaces a file whole (TAtomicFile).
#pragma once

#include <cstdint>

#include "Stream.h"
#include "SysUtils.h"

// A write-only stream into a TAtomicFile: what is written lands in the temporary file, Commit
// puts the whole file in place, and a stream destroyed uncommitted leaves the old file as it
// was. A failed write raises at once with the path and the system's reason; only the position
// can be asked for, any other seek raises EWriteError.
class TAtomicFileStream : public TStream {
public:
    explicit TAtomicFileStream(const AnsiString& path, int mode = FileModeDefault) : FFile(path, mode) {}
    const char* ClassName() const override { return "TAtomicFileStream"; }
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    int64_t GetSize() override { return FFile.Written(); }
    void Commit() { FFile.Commit(); }

private:
    TAtomicFile FFile;
};
