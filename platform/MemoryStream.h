// A stream of bytes in memory.
#pragma once

#include <cstdint>

#include "Stream.h"
#include "SysUtils.h"

// Bytes in memory. Memory() is valid for Size() bytes; the capacity grows
// geometrically; a write past the end grows the stream.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    ~TMemoryStream() override;
    const char* ClassName() const override { return "TMemoryStream"; }
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    void SetSize(int64_t newSize) override;
    int64_t GetSize() override { return FSize; }

    char* DirectMemory() override { return FMemory; }
    char* Memory() { return FMemory; }
    const char* Memory() const { return FMemory; }
    int64_t GetCapacity() const { return FCapacity; }
    void SetCapacity(int64_t capacity);  // raises the capacity only (never below Size)
    // Like SetSize, but bytes added are not cleared: for a writer that fills them at once.
    void SetSizeUninitialized(int64_t newSize);
    void Clear();
    void LoadFromStream(TStream* stream);  // whole stream from 0
    void SaveToStream(TStream* stream);
    void LoadFromFile(const AnsiString& path);
    void SaveToFile(const AnsiString& path);

private:
    char* FMemory = nullptr;
    int64_t FSize = 0;
    int64_t FPosition = 0;
    int64_t FCapacity = 0;
};
