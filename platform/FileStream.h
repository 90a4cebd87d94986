// A stream over a POSIX file, and the open modes it takes.
#pragma once

#include <cstdint>

#include "Stream.h"
#include "SysUtils.h"

// File modes as the class library knows them.
enum : uint16_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFFFF,
};

// A POSIX file. fmCreate creates or truncates ("Cannot create file %s" on failure);
// the open modes raise EFOpenError "Cannot open file %s".
class TFileStream : public TStream {
public:
    TFileStream(const AnsiString& fileName, uint16_t mode, unsigned createPerms = 0644);
    ~TFileStream() override;
    const char* ClassName() const override { return "TFileStream"; }
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    void SetSize(int64_t newSize) override;
    int Handle() const { return FHandle; }
    const AnsiString& FileName() const { return FFileName; }

private:
    int FHandle = -1;
    AnsiString FFileName;
};
