/*
 * Writes go straight to the TAtomicFile. A seek can only report the count written so far; any
 * other seek raises.
 */
#include "AtomicFileStream.h"

int64_t TAtomicFileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    FFile.Write(buffer, count);
    return count;
}

int64_t TAtomicFileStream::Seek(int64_t offset, int origin) {
    if (offset == 0 && origin != soFromBeginning) return FFile.Written();
    throw EWriteError("Stream write error Filename: " + FFile.Path());
}
