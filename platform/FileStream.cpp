/*
 * Wraps a POSIX file descriptor as a TStream. The constructor opens or creates the file and throws
 * on failure, so every later call works on a valid handle. Reads retry until the count is met,
 * writes go through WriteAll, and the descriptor is closed on destruction.
 */
#include "FileStream.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

TFileStream::TFileStream(const AnsiString& fileName, uint16_t mode, unsigned createPerms) : FFileName(fileName) {
    if (mode == fmCreate) {
        FHandle = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, createPerms);
        if (FHandle < 0) throw EFCreateError("Cannot create file " + fileName);
    } else {
        // Only the low two bits choose the access mode; the share flags are not passed to open.
        // fmCreate is tested first because its low bits would read as 3.
        int acc = (mode & 3) == fmOpenWrite ? O_WRONLY : (mode & 3) == fmOpenReadWrite ? O_RDWR : O_RDONLY;
        FHandle = ::open(fileName.c_str(), acc | O_CLOEXEC);
        if (FHandle < 0) throw EFOpenError("Cannot open file " + fileName);
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    char* p = static_cast<char*>(buffer);
    // Short reads are repeated and EINTR is retried; end of file or an error stops the loop and
    // returns the bytes read so far.
    while (done < count) {
        ssize_t n = ::read(FHandle, p + done, size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) { return WriteAll(FHandle, buffer, count); }

int64_t TFileStream::Seek(int64_t offset, int origin) {
    int whence = origin == soFromBeginning ? SEEK_SET : origin == soFromCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(FHandle, off_t(offset), whence);
    // A failed lseek gives -1 rather than throwing.
    return r < 0 ? -1 : int64_t(r);
}

void TFileStream::SetSize(int64_t newSize) {
    if (::ftruncate(FHandle, off_t(newSize)) != 0) throw EWriteError("Stream write error");
}
