#include "WkStrms.h"
#include "BlockStreamOps.h"
#include "WkUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const int64_t TextBufSize = 1 << 16;

TWkAnsiTextStream::TWkAnsiTextStream(TStream* stream, bool ownsStream) : FStream(stream), FOwnsStream(ownsStream) {}

TWkAnsiTextStream::~TWkAnsiTextStream() {
    try {
        ReleaseStream();
    } catch (...) {
        // A destructor must not throw; the data is lost either way.
    }
    std::free(FWBuf);
    std::free(FRBuf);
}

void TWkAnsiTextStream::SetStream(TStream* stream, bool ownsStream) {
    if (stream && stream == FStream) {  // the same stream again: keep it, only the ownership changes
        FOwnsStream = ownsStream;
        return;
    }
    ReleaseStream();
    FStream = stream;
    FOwnsStream = ownsStream;
}

void TWkAnsiTextStream::ReleaseStream() {
    if (!FStream) {
        FWLen = 0;
        FRPos = FRLen = 0;
        return;
    }
    TStream* s = FStream;
    bool owns = FOwnsStream;
    try {
        Flush();
    } catch (...) {
        FStream = nullptr;
        FWLen = 0;
        FRPos = FRLen = 0;
        if (owns) delete s;
        throw;
    }
    FStream = nullptr;
    FRPos = FRLen = 0;
    if (owns) delete s;
}

TStream* TWkAnsiTextStream::DetachStream() {
    Flush();
    DropReadBuffer();
    TStream* s = FStream;
    FStream = nullptr;
    return s;
}

void TWkAnsiTextStream::DropReadBuffer() {
    if (FRLen > FRPos && FStream) FStream->Seek(-(FRLen - FRPos), soFromCurrent);
    FRPos = FRLen = 0;
}

bool TWkAnsiTextStream::FillReadBuffer() {
    if (!FStream) return false;
    if (!FRBuf) {
        FRBuf = static_cast<char*>(std::malloc(size_t(TextBufSize)));
        if (!FRBuf) throw EStreamError("Out of memory");
    }
    FRPos = 0;
    FRLen = FStream->Read(FRBuf, TextBufSize);
    if (FRLen < 0) FRLen = 0;
    return FRLen > 0;
}

bool TWkAnsiTextStream::ReadLine(AnsiString& line) {
    line.clear();
    if (!FStream) return false;
    if (FWLen) Flush();
    if (FRLen == 0) {
        if (char* mem = FStream->DirectMemory()) {
            int64_t pos = FStream->GetPosition();
            int64_t size = FStream->GetSize();
            if (pos >= size) return false;
            TLineSpan l = ScanLine(mem, size_t(pos), size_t(size));
            line.assign(mem + pos, l.Len);
            FStream->Seek(int64_t(l.Next) - pos, soFromCurrent);
            return true;
        }
    }
    bool any = false;
    for (;;) {
        if (FRPos >= FRLen && !FillReadBuffer()) return any;
        any = true;
        const char* start = FRBuf + FRPos;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', size_t(FRLen - FRPos)));
        if (lf) {
            line.append(start, size_t(lf - start));
            FRPos += (lf - start) + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line.append(start, size_t(FRLen - FRPos));
        FRPos = FRLen;
    }
}

AnsiString TWkAnsiTextStream::ReadLine() {
    AnsiString s;
    ReadLine(s);
    return s;
}

bool TWkAnsiTextStream::Eof() {
    if (!FStream) return true;
    if (FWLen) Flush();
    if (FRPos < FRLen) return false;
    if (FRLen == 0 && FStream->DirectMemory()) return FStream->GetPosition() >= FStream->GetSize();
    return !FillReadBuffer();
}

void TWkAnsiTextStream::WriteLine(const char* data, int64_t len) {
    Write(data, len);
    Write(LineTerminator.data(), int64_t(LineTerminator.size()));
}

void TWkAnsiTextStream::WriteLine(const AnsiString& line) { WriteLine(line.data(), int64_t(line.size())); }

void TWkAnsiTextStream::WriteString(const AnsiString& text) { Write(text.data(), int64_t(text.size())); }

void TWkAnsiTextStream::Flush() {
    if (FWLen == 0 || !FStream) {
        FWLen = 0;
        return;
    }
    int64_t n = FWLen;
    FWLen = 0;
    FStream->WriteBuffer(FWBuf, n);
}

int64_t TWkAnsiTextStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    if (!FStream) return 0;  // no storage: writes are dropped
    if (FRLen) DropReadBuffer();
    if (FWLen + count > TextBufSize) {
        Flush();
        if (count >= TextBufSize) {
            FStream->WriteBuffer(buffer, count);
            return count;
        }
    }
    if (!FWBuf) {
        FWBuf = static_cast<char*>(std::malloc(size_t(TextBufSize)));
        if (!FWBuf) throw EStreamError("Out of memory");
    }
    std::memcpy(FWBuf + FWLen, buffer, size_t(count));
    FWLen += count;
    return count;
}

int64_t TWkAnsiTextStream::Read(void* buffer, int64_t count) {
    if (!FStream || count <= 0) return 0;
    Flush();
    int64_t done = 0;
    if (FRPos < FRLen) {
        done = std::min(count, FRLen - FRPos);
        std::memcpy(buffer, FRBuf + FRPos, size_t(done));
        FRPos += done;
        if (FRPos >= FRLen) FRPos = FRLen = 0;
    }
    if (done < count) done += FStream->Read(static_cast<char*>(buffer) + done, count - done);
    return done;
}

int64_t TWkAnsiTextStream::Seek(int64_t offset, int origin) {
    if (!FStream) return 0;
    Flush();
    DropReadBuffer();
    return FStream->Seek(offset, origin);
}

int64_t TWkAnsiTextStream::GetSize() {
    if (!FStream) return 0;
    if (FRLen) DropReadBuffer();
    Flush();
    return FStream->GetSize();
}

void TWkAnsiTextStream::SetSize(int64_t newSize) {
    if (!FStream) return;
    Flush();
    DropReadBuffer();
    FStream->SetSize(newSize);
}

char* TWkAnsiTextStream::DirectMemory() {
    if (!FStream) return nullptr;
    Flush();
    if (FRLen) DropReadBuffer();
    return FStream->DirectMemory();
}

// The mapping guard, for the read-only mappings (files read, such as stored mail; the program's
// own temporary files have their space reserved, and a fault there would lose what was
// written, so it is not hidden). A mapped file that shrinks under its mapping, or whose pages
// cannot be read (a disk error), raises SIGBUS at the first access to a page past what the
// file still holds. The handler puts zero pages in place of the mapping from that page on, marks
// that mapping faulted, and returns: the access is made again and reads zeros. Whoever consumes
// the bytes asks the mapping afterwards (TWkMemMapStream::Faulted) and treats them as lost.
// Mappings are registered and read on the main thread; the handler only reads the table.
// Calling mmap in a handler is outside POSIX's list of safe calls, but on Linux it is a plain
// system call with no lock of the C library. Any other SIGBUS goes to the handler that was
// there before (by default the program ends as it would have).
namespace {

struct TGuardedRange {
    std::atomic<uintptr_t> Begin{0};
    std::atomic<size_t> Length{0};
    std::atomic<int> Prot{0};
    std::atomic<bool> Faulted{false};
};
const int GuardSlots = 512;
TGuardedRange Guarded[GuardSlots];
std::atomic<int64_t> GuardFaults{0};
struct sigaction PreviousBusAction;
std::atomic<bool> GuardInstalled{false};
uintptr_t GuardPage = 4096;

// The slot whose mapping holds Addr, or -1.
int SlotOf(uintptr_t Addr) {
    for (int i = 0; i < GuardSlots; ++i) {
        const uintptr_t b = Guarded[i].Begin.load(std::memory_order_acquire);
        const size_t n = Guarded[i].Length.load(std::memory_order_acquire);
        if (b && Addr >= b && Addr - b < n) return i;
    }
    return -1;
}

// Zero pages over the slot's mapping from Addr's page to its end.
bool ZeroFrom(int Slot, uintptr_t Addr) {
    TGuardedRange& r = Guarded[Slot];
    const uintptr_t b = r.Begin.load(std::memory_order_acquire);
    const uintptr_t e = b + r.Length.load(std::memory_order_acquire);
    uintptr_t from = Addr & ~(GuardPage - 1);
    if (from < b) from = b;
    if (mmap(reinterpret_cast<void*>(from), size_t(e - from), r.Prot.load(), MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
             -1, 0) == MAP_FAILED)
        return false;
    r.Faulted.store(true, std::memory_order_release);
    GuardFaults.fetch_add(1);
    return true;
}

void OnBusError(int sig, siginfo_t* info, void* context) {
    // Only a fault of an access (not a signal sent by kill or tgkill, whose si_code is <= 0)
    // names an address.
    const bool access = info && (info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR);
    if (access) {
        const uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
        const int slot = SlotOf(addr);
        if (slot >= 0 && ZeroFrom(slot, addr)) return;
    }
    const struct sigaction& prev = PreviousBusAction;
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
    } else if (prev.sa_handler == SIG_IGN) {
        // Ignored before: a sent signal stays ignored; a fault cannot be, it ends the program.
        if (!access) return;
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler) {
        prev.sa_handler(sig);
        return;
    }
    // The default action: the program ends as it would have without the guard. Raised again
    // (it is blocked in here), so a sent signal is not lost either; it arrives on return.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGBUS, &dfl, nullptr);
    raise(SIGBUS);
}

void InstallGuard() {
    if (GuardInstalled.exchange(true)) return;
    GuardPage = uintptr_t(sysconf(_SC_PAGESIZE));
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &PreviousBusAction);
}

// The slot of a mapping, or -1 when all are taken (the mapping is then not guarded).
int GuardRange(char* data, int64_t size, int prot) {
    InstallGuard();
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    for (int i = 0; i < GuardSlots; ++i) {
        uintptr_t expected = 0;
        if (Guarded[i].Begin.load() != 0) continue;
        Guarded[i].Length.store(0);
        if (!Guarded[i].Begin.compare_exchange_strong(expected, begin)) continue;
        Guarded[i].Prot.store(prot);
        Guarded[i].Faulted.store(false);
        Guarded[i].Length.store(size_t(size), std::memory_order_release);
        return i;
    }
    return -1;
}

void DropRange(int slot) {
    if (slot < 0) return;
    Guarded[slot].Length.store(0);
    Guarded[slot].Begin.store(0, std::memory_order_release);
}

}  // namespace

bool WkReadUnderGuard(const void* Data, int64_t Size) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(Data);
    const int slot = Size > 0 ? SlotOf(p) : -1;
    if (slot < 0) return false;
    if (Guarded[slot].Faulted.load()) return true;
    // Each page in turn, in user space, where a page the file no longer holds faults into the
    // guard; up to the end of the bytes or of the mapping.
    const uintptr_t end =
        std::min<uintptr_t>(p + uintptr_t(Size), Guarded[slot].Begin.load() + Guarded[slot].Length.load());
    for (uintptr_t a = p; a < end && !Guarded[slot].Faulted.load(); a = (a & ~(GuardPage - 1)) + GuardPage)
        (void)*reinterpret_cast<const volatile char*>(a);
    return Guarded[slot].Faulted.load();
}

void RaiseMappingFault(const AnsiString& FileName) {
    throw EWkMappingFault("File changed or unreadable while it was read Filename: " + FileName);
}

int64_t WkMappingFaults() { return GuardFaults.load(); }

TWkMemMapStream::TWkMemMapStream(const AnsiString& fileName, bool readOnly, bool deleteOnFree)
    : FFileName(fileName), FReadOnly(readOnly), FDeleteOnFree(deleteOnFree) {}

TWkMemMapStream::TWkMemMapStream(int fd, const AnsiString& fileName, bool deleteOnFree)
    : FFileName(fileName), FReadOnly(false), FDeleteOnFree(deleteOnFree), FFd(fd) {
    // A temporary file lives on its descriptor only: a killed process leaves no copy of
    // its content in the shared temporary folder.
    if (FDeleteOnFree && FFd >= 0 && !FFileName.empty()) ::unlink(FFileName.c_str());
    if (FFd >= 0) FDeleteOnFree = false;
}

TWkMemMapStream::~TWkMemMapStream() { Close(); }

void TWkMemMapStream::Fail(int err) {
    AnsiString text = std::strerror(err);
    Close();
    throw EWkBaseException(text + " Filename: " + FFileName);
}

void TWkMemMapStream::Open() {
    if (FOpened) return;
    if (FReadOnly) {
        // O_NONBLOCK: a FIFO or device given as a file fails below instead of hanging here.
        FFd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (FFd < 0) Fail(errno);
        struct stat st;
        if (fstat(FFd, &st) != 0) Fail(errno);
        if (st.st_size == 0) Fail(EINVAL);  // an empty file cannot be mapped
        void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, FFd, 0);
        if (p == MAP_FAILED) Fail(errno);
        FData = static_cast<char*>(p);
        FMapSize = FSize = int64_t(st.st_size);
        FFaulted = false;
        FGuard = GuardRange(FData, FMapSize, PROT_READ);
    } else {
        if (FFd < 0) {
            FFd = ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (FFd < 0) Fail(errno);
            if (FDeleteOnFree) {
                ::unlink(FFileName.c_str());
                FDeleteOnFree = false;
            }
        } else if (ftruncate(FFd, 0) != 0) {
            Fail(errno);
        }
        int e = posix_fallocate(FFd, 0, InitialMapSize);
        if (e != 0) Fail(e);
        void* p = mmap(nullptr, size_t(InitialMapSize), PROT_READ | PROT_WRITE, MAP_SHARED, FFd, 0);
        if (p == MAP_FAILED) Fail(errno);
        FData = static_cast<char*>(p);
        FMapSize = InitialMapSize;
        FSize = 0;
    }
    FPosition = 0;
    FOpened = true;
}

bool TWkMemMapStream::Faulted() {
    return FFaulted || (FGuard >= 0 && Guarded[FGuard].Faulted.load(std::memory_order_acquire));
}

void TWkMemMapStream::Close() {
    FFaulted = Faulted();
    DropRange(FGuard);
    FGuard = -1;
    if (FData) munmap(FData, size_t(FMapSize));
    FData = nullptr;
    if (FFd >= 0) {
        if (!FReadOnly && FOpened && ftruncate(FFd, off_t(FSize)) != 0) {
            // The data is already in the file; a failed cut only leaves slack.
        }
        ::close(FFd);
        FFd = -1;
    }
    if (FDeleteOnFree && !FFileName.empty()) ::unlink(FFileName.c_str());
    FDeleteOnFree = false;
    FOpened = false;
    FMapSize = FSize = FPosition = 0;
}

void TWkMemMapStream::Grow(int64_t needed) {
    if (needed <= FMapSize) return;
    int64_t ns = std::max(needed, FMapSize * 2);
    ns = (ns + 65535) & ~int64_t(65535);
    int e = posix_fallocate(FFd, 0, ns);
    if (e != 0) throw EWkBaseException(AnsiString(std::strerror(e)) + " Filename: " + FFileName);
    void* p = mremap(FData, size_t(FMapSize), size_t(ns), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw EWkBaseException(AnsiString(std::strerror(errno)) + " Filename: " + FFileName);
    FData = static_cast<char*>(p);
    FMapSize = ns;
}

int64_t TWkMemMapStream::Read(void* buffer, int64_t count) {
    return blockstream::ReadAt(FData, FSize, FPosition, buffer, count);
}

int64_t TWkMemMapStream::Write(const void* buffer, int64_t count) {
    if (!FData || FReadOnly || count <= 0) return 0;
    int64_t end = FPosition + count;
    Grow(end);
    if (count >= LargeWrite && FPosition <= FSize) {
        // Through the descriptor: the mapping sees the same pages, and they are not made part
        // of this process until they are read.
        int err = 0;
        if (WriteAllAt(FFd, buffer, count, FPosition, &err) < count)
            throw EWkBaseException(AnsiString(std::strerror(err)) + " Filename: " + FFileName);
        FPosition = end;
        if (FPosition > FSize) FSize = FPosition;
        return count;
    }
    blockstream::WriteAt(FData, FSize, FPosition, buffer, count);
    return count;
}

int64_t TWkMemMapStream::Seek(int64_t offset, int origin) {
    return FPosition = blockstream::SeekTo(FPosition, FSize, offset, origin);
}

void TWkMemMapStream::SetSize(int64_t newSize) {
    if (!FData || FReadOnly) return;
    if (newSize < 0) newSize = 0;
    Grow(newSize);
    blockstream::Resize(FData, FSize, FPosition, newSize);
}

std::unique_ptr<TWkMemMapStream> NewTemporaryMappedFile() {
    int fd = -1;
    AnsiString name = GetTemporaryFileFd(GetTemporaryPath(), "WK_", fd);
    std::unique_ptr<TWkMemMapStream> m(new TWkMemMapStream(fd, name, true));
    m->Open();
    return m;
}
