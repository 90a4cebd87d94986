/*
 * Implements the runtime's base classes: persistence by Assign and AssignTo, a string list over a
 * vector of lines, an owning collection of items, and the streams. Assign asks the source's
 * AssignTo, and the base AssignTo raises EConvertError when no class handled the pair. Collection
 * items link and unlink themselves through InsertItem and RemoveItem, so freeing an item is how it
 * leaves its collection. TStream supplies size, whole-buffer and copy helpers over its subclasses'
 * Read, Write and Seek. TMemoryStream keeps small contents in a realloc block and large ones in
 * anonymous mappings recycled through a small spare pool, and TFileStream works on a POSIX
 * descriptor.
 */
#include "Classes.h"
#include "BlockStreamOps.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// -------------------------------------------------------------- TPersistent
void TPersistent::Assign(TPersistent* Source) {
    // The copy is left to the source: its AssignTo override writes into this object when it knows
    // this class, otherwise the base AssignTo below raises.
    if (Source != nullptr) {
        Source->AssignTo(this);
        return;
    }
    throw EConvertError(AnsiString("Cannot assign a nil to a ") + ClassName());
}

// Reached when no override handled the pair. It always raises, naming both classes, with "nil" for
// a null destination.
void TPersistent::AssignTo(TPersistent* Dest) {
    AnsiString src = ClassName();
    AnsiString dst = Dest ? Dest->ClassName() : "nil";
    throw EConvertError("Cannot assign a " + src + " to a " + dst);
}

// ----------------------------------------------------------------- TStrings
[[noreturn]] static void StringsIndexError(int index) {
    throw EStringListError(Format("List index out of bounds (%d)", index));
}

// Indexes are checked against Count(). For example, Get(3) on a three-line list raises
// EStringListError with the index.
const AnsiString& TStrings::Get(int index) const {
    if (index < 0 || index >= Count()) StringsIndexError(index);
    return FLines[size_t(index)];
}

void TStrings::Put(int index, const AnsiString& s) {
    if (index < 0 || index >= Count()) StringsIndexError(index);
    FLines[size_t(index)] = s;
}

// Returns the new line's index, which is the old Count().
int TStrings::Add(const AnsiString& s) {
    FLines.push_back(s);
    return Count() - 1;
}

int TStrings::Add(AnsiString&& s) {
    FLines.push_back(std::move(s));
    return Count() - 1;
}

// Unlike Get and Put, index may equal Count(), which appends at the end.
void TStrings::Insert(int index, const AnsiString& s) {
    if (index < 0 || index > Count()) StringsIndexError(index);
    FLines.insert(FLines.begin() + index, s);
}

void TStrings::Delete(int index) {
    if (index < 0 || index >= Count()) StringsIndexError(index);
    FLines.erase(FLines.begin() + index);
}

void TStrings::Clear() { FLines.clear(); }

// Both indexes are checked before the swap, so a bad one leaves the list unchanged.
void TStrings::Exchange(int a, int b) {
    if (a < 0 || a >= Count()) StringsIndexError(a);
    if (b < 0 || b >= Count()) StringsIndexError(b);
    std::swap(FLines[size_t(a)], FLines[size_t(b)]);
}

// Compares with SameText and returns the first line equal under that comparison, or -1 when none
// is.
int TStrings::IndexOf(const AnsiString& s) const {
    for (size_t i = 0; i < FLines.size(); ++i)
        if (SameText(FLines[i], s)) return int(i);
    return -1;
}

void TStrings::AddStrings(const TStrings& other) {
    // Inserting a vector's own range into itself is not allowed, because the insert may reallocate
    // and invalidate that range, so the lines are copied first.
    if (&other == this) {
        const std::vector<AnsiString> copy = FLines;  // a list added to itself doubles once
        FLines.insert(FLines.end(), copy.begin(), copy.end());
        return;
    }
    FLines.insert(FLines.end(), other.FLines.begin(), other.FLines.end());
}

void TStrings::Assign(const TStrings& other) {
    if (&other == this) return;
    FLines = other.FLines;
}

// Only another TStrings is copied line by line. Any other source goes through TPersistent::Assign
// to that source's AssignTo.
void TStrings::Assign(TPersistent* Source) {
    if (auto* s = dynamic_cast<TStrings*>(Source)) {
        Assign(*s);
        return;
    }
    TPersistent::Assign(Source);
}

// Every line gets CR LF, the last one too, and the total is summed first so the result is
// allocated once. For example, "a" and "bc" give the 7 bytes "a\r\nbc\r\n".
AnsiString TStrings::GetText() const {
    size_t total = 0;
    for (const auto& l : FLines) total += l.size() + 2;
    AnsiString r;
    r.reserve(total);
    for (const auto& l : FLines) {
        r += l;
        r += "\r\n";
    }
    return r;
}

// A line ends at CR LF, at a lone LF or at a lone CR. The counting pass counts each LF, plus each
// CR not followed by an LF, so CR LF counts once, and one slot more is reserved for an
// unterminated last line.
void TStrings::SetText(const AnsiString& text) {
    Clear();
    const char* p = text.data();
    const size_t n = text.size();
    // The lines are counted first: a list of 100,000 lines then grows once, not by copies.
    size_t lines = 0;
    for (size_t i = 0; i < n; ++i)
        if (p[i] == '\n' || (p[i] == '\r' && (i + 1 == n || p[i + 1] != '\n'))) ++lines;
    FLines.reserve(lines + 1);
    size_t i = 0, start = 0;
    while (i < n) {
        const char c = p[i];
        if (c == '\r' || c == '\n') {
            FLines.emplace_back(p + start, i - start);
            // A CR directly followed by LF is a single line end, so the LF is stepped over here
            // rather than ending an empty line.
            if (c == '\r' && i + 1 < n && p[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    // Text after the last line end becomes a final line. Text ending in a line end adds no empty
    // line, so "a\r\nb\n" gives the two lines "a" and "b".
    if (start < n) FLines.emplace_back(p + start, n - start);
}

// The name is the text before the first "=". A line without "=" has an empty name, while a line
// "=x" also gives empty.
AnsiString TStrings::Names(int index) const {
    const AnsiString& s = Get(index);
    size_t p = s.find('=');
    return p == AnsiString::npos ? AnsiString() : s.substr(0, p);
}

// Lines without "=" are skipped. The first line whose name matches under SameText wins.
int TStrings::IndexOfName(const AnsiString& name) const {
    for (size_t i = 0; i < FLines.size(); ++i) {
        size_t p = FLines[i].find('=');
        if (p != AnsiString::npos && SameText(FLines[i].substr(0, p), name)) return int(i);
    }
    return -1;
}

// Returns everything after the first "=", so "k=a=b" gives "a=b". A missing name and an empty
// value both give an empty string.
AnsiString TStrings::Values(const AnsiString& name) const {
    int i = IndexOfName(name);
    if (i < 0) return AnsiString();
    const AnsiString& s = FLines[size_t(i)];
    return s.substr(s.find('=') + 1);
}

// Reads from the stream's current position to its end. A short read keeps only what arrived, and a
// negative result counts as nothing read.
void TStrings::LoadFromStream(TStream* stream) {
    int64_t size = stream->GetSize() - stream->GetPosition();
    AnsiString buf;
    if (size > 0) {
        buf.resize(size_t(size));
        int64_t got = stream->Read(&buf[0], size);
        buf.resize(size_t(got < 0 ? 0 : got));
    }
    SetText(buf);
}

void TStrings::SaveToStream(TStream* stream) const {
    AnsiString t = GetText();
    stream->WriteBuffer(t.data(), int64_t(t.size()));
}

void TStrings::LoadFromFile(const AnsiString& path) { SetText(ReadFileToString(path)); }

void TStrings::SaveToFile(const AnsiString& path) const { WriteFileAtomic(path, GetText()); }

// ---------------------------------------------------------- TCollectionItem
TCollectionItem::TCollectionItem(TCollection* Collection) { SetCollection(Collection); }

TCollectionItem::~TCollectionItem() { SetCollection(nullptr); }

// Moving an item between collections: RemoveItem clears FCollection and InsertItem sets it, so the
// field follows whichever list holds the item. Passing the current collection does nothing.
void TCollectionItem::SetCollection(TCollection* c) {
    if (c == FCollection) return;
    if (FCollection) FCollection->RemoveItem(this);
    if (c) c->InsertItem(this);
}

// Linear search of the owner's list. Returns -1 for an item with no collection.
int TCollectionItem::GetIndex() const {
    if (!FCollection) return -1;
    auto& v = FCollection->FItems;
    auto it = std::find(v.begin(), v.end(), this);
    return it == v.end() ? -1 : int(it - v.begin());
}

// -------------------------------------------------------------- TCollection
[[noreturn]] static void ListIndexError(int index) { throw EListError(Format("List index out of bounds (%d)", index)); }

TCollection::~TCollection() { Clear(); }

TCollectionItem* TCollection::GetItem(int index) const {
    if (index < 0 || index >= Count()) ListIndexError(index);
    return FItems[size_t(index)];
}

void TCollection::Clear() {
    while (!FItems.empty()) delete FItems.back();  // each item unlinks itself
}

// GetItem checks the index. The item's destructor then removes it from FItems through
// SetCollection(nullptr).
void TCollection::Delete(int index) { delete GetItem(index); }

void TCollection::InsertItem(TCollectionItem* item) {
    FItems.push_back(item);
    item->FCollection = this;
}

void TCollection::RemoveItem(TCollectionItem* item) {
    // Clear frees from the back, so search from there: clearing stays linear.
    auto it = std::find(FItems.rbegin(), FItems.rend(), item);
    // std::next(it).base() turns the reverse iterator into the forward iterator of the same
    // element. An item not found is left out of the list, but its FCollection is still cleared.
    if (it != FItems.rend()) FItems.erase(std::next(it).base());
    item->FCollection = nullptr;
}

TCollectionItem* TCollection::NewItem() { return new TCollectionItem(this); }

// After Clear, each source item in turn is copied into a fresh item from NewItem. Assigning a
// collection to itself would clear the source before copying it, hence the early return.
void TCollection::Assign(TPersistent* Source) {
    auto* src = dynamic_cast<TCollection*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    if (src == this) return;
    Clear();
    for (auto* item : src->FItems) NewItem()->Assign(item);
}

// ------------------------------------------------------------------ TStream
void TStream::SetSize(int64_t) {}

// The default size comes from three seeks: note the position, seek to the end for the size, then
// go back. It works for any stream whose Seek returns the new position.
int64_t TStream::GetSize() {
    int64_t pos = Seek(0, soFromCurrent);
    int64_t size = Seek(0, soFromEnd);
    Seek(pos, soFromBeginning);
    return size;
}

// A count of zero or less does nothing. Any shorter read raises, so callers never see a partial
// buffer.
void TStream::ReadBuffer(void* buffer, int64_t count) {
    if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// A count of 0 means the whole source from its start. For example, a 100 KiB source is copied as
// 65536 bytes and then 36864.
int64_t TStream::CopyFrom(TStream* source, int64_t count) {
    if (count == 0) {
        source->SetPosition(0);
        count = source->GetSize();
    }
    if (count <= 0) return 0;
    // A source that exposes its memory is written in one call from that memory, then its position
    // is moved past the copied bytes.
    if (char* mem = source->DirectMemory()) {
        int64_t pos = source->GetPosition();
        int64_t avail = source->GetSize() - pos;
        // Too few bytes raise before anything is written. In the chunked path, earlier chunks may
        // already be written when ReadBuffer raises.
        if (avail < count) throw EReadError("Stream read error");
        WriteBuffer(mem + pos, count);
        source->Seek(count, soFromCurrent);
        return count;
    }
    const int64_t kBuf = 1 << 16;
    // The buffer is the smaller of count and 64 KiB, so small copies allocate little.
    std::vector<char> buf(size_t(std::min(count, kBuf)));
    int64_t left = count;
    while (left > 0) {
        int64_t n = std::min(left, int64_t(buf.size()));
        source->ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return count;
}

// ------------------------------------------------------------ TMemoryStream
// Large contents live in an anonymous mapping of their own: it grows by mremap
// without copying, takes huge pages (a 20 MiB text costs a few faults rather than
// thousands), and goes back to the system at once when freed. malloc would keep
// such blocks in its heap once its mmap threshold has risen, copy them on every
// growth and fault them in again page by page. Capacity tells the kinds apart:
// from kMappedCapacity on, the memory is mapped.
static const int64_t kMappedCapacity = int64_t(1) << 20;

// A few freed mappings are kept for the next large stream (a mail fetch frees
// one message's text and body and builds the next one's at once): touching
// fresh pages is what costs, above all in a virtual machine that hands freed
// memory back to its host. They are marked MADV_FREE, so the system may still
// take their pages when it runs short.
namespace {
struct TSpareMappings {
    static const int kCount = 4;
    static const int64_t kMaxTotal = int64_t(128) << 20;
    std::mutex Lock;
    char* Memory[kCount] = {};
    int64_t Capacity[kCount] = {};

    // The largest kept mapping (a stream that crosses into a mapping is mostly
    // still growing); null when none.
    char* Take(int64_t& got) {
        // The chosen mapping leaves its slot before the lock is released, so no two streams can
        // take the same one.
        std::lock_guard<std::mutex> g(Lock);
        int best = -1;
        for (int i = 0; i < kCount; ++i)
            if (Memory[i] && (best < 0 || Capacity[i] > Capacity[best])) best = i;
        if (best < 0) return nullptr;
        char* m = Memory[best];
        got = Capacity[best];
        Memory[best] = nullptr;
        Capacity[best] = 0;
        return m;
    }

    // A mapping is kept only while a slot is free and the kept total stays within kMaxTotal. For
    // example, with 100 MiB kept, a 40 MiB mapping is unmapped. munmap runs after the lock's scope
    // has ended.
    void Put(char* memory, int64_t capacity) {
        {
            std::lock_guard<std::mutex> g(Lock);
            int64_t total = 0;
            int free = -1;
            for (int i = 0; i < kCount; ++i) {
                total += Capacity[i];
                if (!Memory[i] && free < 0) free = i;
            }
            if (free >= 0 && total + capacity <= kMaxTotal) {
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

// Capacity tells the allocator apart: a block of kMappedCapacity or more was mapped and goes to
// the spare pool, and a smaller one came from realloc and goes to std::free.
static void FreeStreamMemory(char* memory, int64_t capacity) {
    if (!memory) return;
    if (capacity >= kMappedCapacity)
        SpareMappings().Put(memory, capacity);
    else
        std::free(memory);
}

TMemoryStream::~TMemoryStream() { FreeStreamMemory(FMemory, FCapacity); }

// Capacity only grows. Below 1 MiB the heap block is reallocated; from 1 MiB on, the memory is a
// mapping: an existing mapping is grown by mremap, otherwise the stream takes a spare or a new
// mapping and copies its bytes over.
void TMemoryStream::SetCapacity(int64_t capacity) {
    if (capacity <= FCapacity) return;
    if (capacity < kMappedCapacity) {
        char* p = static_cast<char*>(std::realloc(FMemory, size_t(capacity)));
        if (!p) throw EStreamError("Out of memory while expanding memory stream");
        FMemory = p;
        FCapacity = capacity;
        return;
    }
    // Mappings are a multiple of 64 KiB. For example, 1,100,000 bytes round up to 1,114,112, which
    // is 17 × 65536.
    capacity = (capacity + 65535) & ~int64_t(65535);
    void* p = MAP_FAILED;
    bool fresh = true;
    if (FCapacity >= kMappedCapacity) {
        p = ::mremap(FMemory, size_t(FCapacity), size_t(capacity), MREMAP_MAYMOVE);
    } else {
        int64_t spareCapacity = 0;
        if (char* spare = SpareMappings().Take(spareCapacity)) {
            // A spare large enough is used whole. The capacity becomes the spare's own, so a later
            // mremap or free uses its real length.
            if (spareCapacity >= capacity) {
                p = spare;
                capacity = spareCapacity;
                fresh = false;
            } else {
                p = ::mremap(spare, size_t(spareCapacity), size_t(capacity), MREMAP_MAYMOVE);
                // When the spare cannot be grown it is unmapped, and a fresh mapping is tried
                // instead.
                if (p == MAP_FAILED) ::munmap(spare, size_t(spareCapacity));
            }
        }
        if (p == MAP_FAILED)
            p = ::mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Only the FSize bytes in use are copied, and the heap block is freed only once the new
        // memory exists. On failure the stream keeps its old block and the throw below follows.
        if (p != MAP_FAILED && FSize > 0) std::memcpy(p, FMemory, size_t(FSize));
        if (p != MAP_FAILED) std::free(FMemory);
    }
    if (p == MAP_FAILED) throw EStreamError("Out of memory while expanding memory stream");
#ifdef MADV_HUGEPAGE
    // A spare reused whole skips the advice. Every fresh or grown mapping gets it.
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
        // Capacity grows to at least half again, at least 8192, and at least the write's end. For
        // example, 8192 grows to 12288 for a write ending at 9000.
        int64_t cap = std::max<int64_t>(FCapacity + FCapacity / 2, 8192);
        SetCapacity(std::max(cap, end));
    }
    // A write past the end after a seek leaves zeros in the gap.
    blockstream::WriteAt(FMemory, FSize, FPosition, buffer, count);
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, int origin) {
    return FPosition = blockstream::SeekTo(FPosition, FSize, offset, origin);
}

// A negative size counts as 0. Added bytes are zeros, and the position is pulled back inside the
// new size.
void TMemoryStream::SetSize(int64_t newSize) {
    if (newSize < 0) newSize = 0;
    if (newSize > FCapacity) SetCapacity(newSize);
    blockstream::Resize(FMemory, FSize, FPosition, newSize);
}

// Like SetSize, but bytes added keep whatever the block held, for callers that fill them at once.
void TMemoryStream::SetSizeUninitialized(int64_t newSize) {
    if (newSize < 0) newSize = 0;
    if (newSize > FCapacity) SetCapacity(newSize);
    FSize = newSize;
    if (FPosition > FSize) FPosition = FSize;
}

// The block goes back through FreeStreamMemory, so a mapped one may be reused by the next large
// stream.
void TMemoryStream::Clear() {
    FreeStreamMemory(FMemory, FCapacity);
    FMemory = nullptr;
    FSize = FPosition = FCapacity = 0;
}

// The source is read whole from its start, whatever its position was. A short read raises in
// ReadBuffer, and this stream's position is left at 0.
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

// An empty stream may have no block, so "" is passed in place of a null pointer.
void TMemoryStream::SaveToFile(const AnsiString& path) {
    WriteFileAtomic(path, AnsiString(FMemory ? FMemory : "", size_t(FSize)));
}

// -------------------------------------------------------------- TFileStream
TFileStream::TFileStream(const AnsiString& fileName, uint16_t mode, unsigned createPerms) : FFileName(fileName) {
    // fmCreate opens read-write, creating or truncating the file with createPerms. Other modes
    // take their access from the low two bits and never create a file.
    if (mode == fmCreate) {
        FHandle = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, createPerms);
        if (FHandle < 0) throw EFCreateError("Cannot create file " + fileName);
    } else {
        int acc = (mode & 3) == fmOpenWrite ? O_WRONLY : (mode & 3) == fmOpenReadWrite ? O_RDWR : O_RDONLY;
        FHandle = ::open(fileName.c_str(), acc | O_CLOEXEC);
        if (FHandle < 0) throw EFOpenError("Cannot open file " + fileName);
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

// Loops until count bytes, end of file or an error, retrying after EINTR. It returns what was
// read, which is 0 at the end or on an immediate error.
int64_t TFileStream::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    char* p = static_cast<char*>(buffer);
    while (done < count) {
        ssize_t n = ::read(FHandle, p + done, size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) { return WriteAll(FHandle, buffer, count); }

// Returns the new position, or -1 when lseek fails.
int64_t TFileStream::Seek(int64_t offset, int origin) {
    int whence = origin == soFromBeginning ? SEEK_SET : origin == soFromCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(FHandle, off_t(offset), whence);
    return r < 0 ? -1 : int64_t(r);
}

// Truncates or extends through ftruncate and raises EWriteError on failure. The file position is
// not moved.
void TFileStream::SetSize(int64_t newSize) {
    if (::ftruncate(FHandle, off_t(newSize)) != 0) throw EWriteError("Stream write error");
}

// -------------------------------------------------------- TAtomicFileStream
int64_t TAtomicFileStream::Write(const void* buffer, int64_t count) {
    // A failed write raises inside FFile.Write, so returning means all count bytes were taken.
    if (count <= 0) return 0;
    FFile.Write(buffer, count);
    return count;
}

int64_t TAtomicFileStream::Seek(int64_t offset, int origin) {
    // Only a zero offset from the current position or the end is accepted, and it returns the
    // bytes written. Any other seek, including Seek(0, soFromBeginning), raises with the path.
    if (offset == 0 && origin != soFromBeginning) return FFile.Written();
    throw EWriteError("Stream write error Filename: " + FFile.Path());
}
