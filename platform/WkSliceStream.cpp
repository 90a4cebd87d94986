/*
 * Reads a stretch of the source stream's memory in place until the first Write or SetSize, when
 * Own copies it into a private memory stream and drops the source. From then on every call goes to
 * that copy.
 */
#include "WkSliceStream.h"

#include "BlockStreamOps.h"

TWkSliceStream::TWkSliceStream(std::shared_ptr<TStream> Source, int64_t Offset, int64_t Size)
    : FSource(std::move(Source)) {
    FData = FSource ? FSource->DirectMemory() : nullptr;
    // A source without direct memory leaves the slice empty: size 0, so reads give nothing.
    FSize = FData ? Size : 0;
    if (FData) FData += Offset;
}

TWkSliceStream::~TWkSliceStream() = default;

void TWkSliceStream::Own() {
    if (FOwn) return;
    std::unique_ptr<TMemoryStream> own(new TMemoryStream);
    if (FSize > 0) own->WriteBuffer(FData, FSize);
    // The copy keeps the slice's position, so reading goes on where it was.
    own->SetPosition(FPosition);
    // Taken before the source is released, so Faulted still answers once FSource is gone.
    FCopiedFaulted = FSource && FSource->Faulted();
    FOwn = std::move(own);
    FSource.reset();
    FData = nullptr;
}

int64_t TWkSliceStream::Read(void* buffer, int64_t count) {
    if (FOwn) return FOwn->Read(buffer, count);
    return blockstream::ReadAt(FData, FSize, FPosition, buffer, count);
}

int64_t TWkSliceStream::Write(const void* buffer, int64_t count) {
    Own();
    return FOwn->Write(buffer, count);
}

int64_t TWkSliceStream::Seek(int64_t offset, int origin) {
    if (FOwn) return FOwn->Seek(offset, origin);
    return FPosition = blockstream::SeekTo(FPosition, FSize, offset, origin);
}

void TWkSliceStream::SetSize(int64_t newSize) {
    Own();
    FOwn->SetSize(newSize);
}

int64_t TWkSliceStream::GetSize() { return FOwn ? FOwn->GetSize() : FSize; }

char* TWkSliceStream::DirectMemory() {
    if (FOwn) return FOwn->DirectMemory();
    // Read only: the coders and line readers read through it, nothing writes through it.
    return const_cast<char*>(FData);
}
