// A read-only stretch of another stream's bytes in place, shared with its owner.
#pragma once

#include <cstdint>
#include <memory>

#include "Classes.h"

// Reads the bytes [Offset, Offset + Size) of a stream that keeps them in memory and does not
// move them (a read-only mapped file), sharing that stream so that it lives as long as the
// stretch is read. The first write or size change copies the stretch into memory and lets the
// stream go: from then on it behaves as a memory stream, position kept.
class TWkSliceStream : public TStream {
public:
    TWkSliceStream(std::shared_ptr<TStream> Source, int64_t Offset, int64_t Size);
    ~TWkSliceStream() override;
    const char* ClassName() const override { return "TWkSliceStream"; }

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    void SetSize(int64_t newSize) override;
    int64_t GetSize() override;
    char* DirectMemory() override;
    // The shared stream's, or whether it was when the stretch was copied.
    bool Faulted() override { return FSource ? FSource->Faulted() : FCopiedFaulted; }
    // True while the bytes are still those of the shared stream.
    bool Shared() const { return FSource != nullptr; }

private:
    void Own();
    std::shared_ptr<TStream> FSource;
    const char* FData = nullptr;
    int64_t FSize = 0;
    int64_t FPosition = 0;
    std::unique_ptr<TMemoryStream> FOwn;
    bool FCopiedFaulted = false;
};
