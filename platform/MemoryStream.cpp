#include "MemoryStream.h"

#include "BlockStreamOps.h"
#include "FileStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>

// Large contents live in an anonymous mapping of their own: it grows by mremap
// without copying, takes huge pages (a 20 MiB text costs a few faults rather than
// thousands), and goes back to the system at once when freed. malloc would keep
// such blocks in its heap once its mmap threshold has risen, copy them on every
// growth and fault them in again page by page. Capacity tells the kinds apart:
// from MappedCapacity on, the memory is mapped.
static const int64_t MappedCapacity = int64_t(1) << 20;

// A few freed mappings are kept for the next large stream (a mail fetch frees
// one message's text and body and builds the next one's at once): touching
// fresh pages is what costs, above all in a virtual machine that hands freed
// memory back to its host. They are marked MADV_FREE, so the system may still
// take their pages when it runs short.
namespace {
struct TSpareMappings {
    static const int Count = 4;
    static const int64_t MaxTotal = int64_t(128) << 20;
    std::mutex Lock;
    char* Memory[Count] = {};
    int64_t Capacity[Count] = {};

    // The largest kept mapping (a stream that crosses into a mapping is mostly
    // still growing); null when none.
    char* Take(int64_t& got) {
        std::lock_guard<std::mutex> g(Lock);
        int best = -1;
        for (int i = 0; i < Count; ++i)
            if (Memory[i] && (best < 0 || Capacity[i] > Capacity[best])) best = i;
        if (best < 0) return nullptr;
        char* m = Memory[best];
        got = Capacity[best];
        Memory[best] = nullptr;
        Capacity[best] = 0;
        return m;
    }

    void Put(char* memory, int64_t capacity) {
        {
            std::lock_guard<std::mutex> g(Lock);
            int64_t total = 0;
            int free = -1;
            for (int i = 0; i < Count; ++i) {
                total += Capacity[i];
                if (!Memory[i] && free < 0) free = i;
            }
            if (free >= 0 && total + capacity <= MaxTotal) {
#ifdef MADV_FREE
                ::madvise(memory, size_t(capacity), MADV_FREE);
#endif
                Memory[free] = memory;
                Capacity[free] = capacity;
                return;
            }
        }
        ::munmap(memory, size_t(capacity));
    }
};

TSpareMappings& SpareMappings() {
    static TSpareMappings* spares = new TSpareMappings;  // never destroyed: streams may outlive statics
    return *spares;
}
}  // namespace

static void FreeStreamMemory(char* memory, int64_t capacity) {
    if (!memory) return;
    if (capacity >= MappedCapacity)
        SpareMappings().Put(memory, capacity);
    else
        std::free(memory);
}

TMemoryStream::~TMemoryStream() { FreeStreamMemory(FMemory, FCapacity); }

void TMemoryStream::SetCapacity(int64_t capacity) {
    if (capacity <= FCapacity) return;
    if (capacity < MappedCapacity) {
        char* p = static_cast<char*>(std::realloc(FMemory, size_t(capacity)));
        if (!p) throw EStreamError("Out of memory while expanding memory stream");
        FMemory = p;
        FCapacity = capacity;
        return;
    }
    capacity = (capacity + 65535) & ~int64_t(65535);
    void* p = MAP_FAILED;
    bool fresh = true;
    if (FCapacity >= MappedCapacity) {
        p = ::mremap(FMemory, size_t(FCapacity), size_t(capacity), MREMAP_MAYMOVE);
    } else {
        int64_t spareCapacity = 0;
        if (char* spare = SpareMappings().Take(spareCapacity)) {
            if (spareCapacity >= capacity) {
                p = spare;
                capacity = spareCapacity;
                fresh = false;
            } else {
                p = ::mremap(spare, size_t(spareCapacity), size_t(capacity), MREMAP_MAYMOVE);
                if (p == MAP_FAILED) ::munmap(spare, size_t(spareCapacity));
            }
        }
        if (p == MAP_FAILED)
            p = ::mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && FSize > 0) std::memcpy(p, FMemory, size_t(FSize));
        if (p != MAP_FAILED) std::free(FMemory);
    }
    if (p == MAP_FAILED) throw EStreamError("Out of memory while expanding memory stream");
#ifdef MADV_HUGEPAGE
    if (fresh) ::madvise(p, size_t(capacity), MADV_HUGEPAGE);
#endif
    FMemory = static_cast<char*>(p);
    FCapacity = capacity;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    return blockstream::ReadAt(FMemory, FSize, FPosition, buffer, count);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    int64_t end = FPosition + count;
    if (end > FCapacity) {
        int64_t cap = std::max<int64_t>(FCapacity + FCapacity / 2, 8192);
        SetCapacity(std::max(cap, end));
    }
    blockstream::WriteAt(FMemory, FSize, FPosition, buffer, count);
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, int origin) {
    return FPosition = blockstream::SeekTo(FPosition, FSize, offset, origin);
}

void TMemoryStream::SetSize(int64_t newSize) {
    if (newSize < 0) newSize = 0;
    if (newSize > FCapacity) SetCapacity(newSize);
    blockstream::Resize(FMemory, FSize, FPosition, newSize);
}

void TMemoryStream::SetSizeUninitialized(int64_t newSize) {
    if (newSize < 0) newSize = 0;
    if (newSize > FCapacity) SetCapacity(newSize);
    FSize = newSize;
    if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
    FreeStreamMemory(FMemory, FCapacity);
    FMemory = nullptr;
    FSize = FPosition = FCapacity = 0;
}

void TMemoryStream::LoadFromStream(TStream* stream) {
    stream->SetPosition(0);
    int64_t n = stream->GetSize();
    SetSize(n);
    if (n > 0) stream->ReadBuffer(FMemory, n);
    FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream* stream) {
    if (FSize > 0) stream->WriteBuffer(FMemory, FSize);
}

void TMemoryStream::LoadFromFile(const AnsiString& path) {
    TFileStream f(path, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&f);
}

void TMemoryStream::SaveToFile(const AnsiString& path) {
    WriteFileAtomic(path, AnsiString(FMemory ? FMemory : "", size_t(FSize)));
}
