// Small utilities the mail components rely on.
#pragma once

#include "SysUtils.h"

// The system's temporary folder ($TMPDIR, else /tmp) with a trailing "/".
AnsiString GetTemporaryPath();
// A new unique file in `path` whose name begins with `prefix`; the empty file is
// created (mode 0600). Returns the full name; raises EWkBaseException on failure.
AnsiString GetTemporaryFile(const AnsiString& path, const AnsiString& prefix);
// The same, keeping the descriptor open for the caller (who closes it).
AnsiString GetTemporaryFileFd(const AnsiString& path, const AnsiString& prefix, int& fd);

// The component pack's short version text: "v1,16" + "ß" (Windows-1252 byte 0xDF),
// as a Danish system formats it.
AnsiString WkShortVersion();

// Lower-case hexadecimal MD5 of the bytes (platform/qt).
AnsiString MD5SumOfString(const AnsiString& s);
// Lets pending events run once, without user input (platform/qt).
void SafeYield();
// As SafeYield, but waits for an event first when none is pending, at most MaxMs (0: for as
// long as it takes, when the caller has a timer of its own running).
void SafeWait(uint32_t MaxMs);
