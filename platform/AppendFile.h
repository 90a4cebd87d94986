// A file appended to in place, for records added one at a time (index lines, marks).
#pragma once
#include "SysUtils.h"

#include <sys/types.h>

// Opens Path for appending, creating it (0644 less the umask) when missing, and notes its
// length, so that CutBack can take back what a failed step appended. Nothing raises: each step
// says whether it worked and Error() holds the errno of the first that did not.
class TAppendFile {
public:
    explicit TAppendFile(const AnsiString& Path);
    ~TAppendFile();
    TAppendFile(const TAppendFile&) = delete;
    TAppendFile& operator=(const TAppendFile&) = delete;

    // False when the file could not be opened or created.
    bool IsOpen() const { return FFd >= 0; }
    // All of Size bytes at the end, or false.
    bool Append(const void* Data, int64_t Size);
    bool Append(const AnsiString& Text) { return Append(Text.data(), int64_t(Text.size())); }
    // To the disk now.
    bool Sync();
    // Back to the length it had when opened. Where that fails the file stays longer; what
    // reads it must bear a partial last record.
    void CutBack();
    void Close();
    int Error() const { return FErr; }
    const AnsiString& Path() const { return FPath; }

private:
    bool Fail(int Err);
    AnsiString FPath;
    int FFd = -1;
    off_t FStart = -1;
    int FErr = 0;
};
