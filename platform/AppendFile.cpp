/*
 * Appends records to one file through a descriptor opened with O_APPEND, and keeps the length
 * found at open so that CutBack can truncate back to it. Nothing throws: each step returns false
 * on failure and the errno goes into FErr.
 */
#include "AppendFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

TAppendFile::TAppendFile(const AnsiString& Path) : FPath(Path) {
    FFd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (FFd < 0) {
        FErr = errno;
        return;
    }
    FStart = ::lseek(FFd, 0, SEEK_END);
    if (FStart < 0) FErr = errno;
}

TAppendFile::~TAppendFile() { Close(); }

bool TAppendFile::Fail(int Err) {
    // Only the first failure's errno is kept, so Error() names what went wrong first. Each later
    // failure still returns false.
    if (FErr == 0) FErr = Err;
    return false;
}

bool TAppendFile::Append(const void* Data, int64_t Size) {
    if (FFd < 0) return Fail(EBADF);
    if (FStart < 0) return false;  // nothing to cut back to: append nothing
    int err = 0;
    if (WriteAll(FFd, Data, Size, &err) < Size) return Fail(err);
    return true;
}

bool TAppendFile::Sync() {
    if (FFd < 0) return Fail(EBADF);
    if (::fsync(FFd) != 0) return Fail(errno);
    return true;
}

void TAppendFile::CutBack() {
    if (FFd >= 0 && FStart >= 0 && ::ftruncate(FFd, FStart) != 0) {
        // Left longer: see the header.
    }
}

void TAppendFile::Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
}
