// Strings, numbers, file names, dates and the exception family.
// AnsiString holds bytes (Windows-1252 text); positions in the Delphi-style
// routines (Pos, Copy, Delete) are 1-based, as their callers count them.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

using AnsiString = std::string;
using TDateTime = double;  // days since 30 December 1899, time of day as fraction

class Exception : public std::exception {
public:
    explicit Exception(const AnsiString& msg) : Message(msg) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return Message.c_str(); }
    virtual const char* ClassName() const { return "Exception"; }
    AnsiString Message;
    // The system's error number behind a failed file operation (errno), 0 when none.
    int OsError = 0;
};

#define VELLUMO_DECLARE_EXCEPTION(Name, Base)                    \
    class Name : public Base {                                   \
    public:                                                      \
        using Base::Base;                                        \
        const char* ClassName() const override { return #Name; } \
    };

VELLUMO_DECLARE_EXCEPTION(EConvertError, Exception)
VELLUMO_DECLARE_EXCEPTION(EListError, Exception)
VELLUMO_DECLARE_EXCEPTION(EStringListError, Exception)
VELLUMO_DECLARE_EXCEPTION(EStreamError, Exception)
VELLUMO_DECLARE_EXCEPTION(EFCreateError, EStreamError)
VELLUMO_DECLARE_EXCEPTION(EFOpenError, EStreamError)
VELLUMO_DECLARE_EXCEPTION(EReadError, EStreamError)
VELLUMO_DECLARE_EXCEPTION(EWriteError, EStreamError)
VELLUMO_DECLARE_EXCEPTION(EInOutError, Exception)
VELLUMO_DECLARE_EXCEPTION(EInvalidOperation, Exception)
// The mail components' own family.
VELLUMO_DECLARE_EXCEPTION(EWkBaseException, Exception)

// All case and blank handling is ASCII only and locale-free; a "blank" for
// Trim is any byte <= 0x20.
AnsiString Trim(const AnsiString& s);
// The trimmed part of s in place, without a copy.
std::string_view TrimView(std::string_view s);
AnsiString TrimLeft(const AnsiString& s);
AnsiString TrimRight(const AnsiString& s);
// CR and LF made Replacement: a text bound for one line (an index entry, a header value, a
// settings value) must not split it or start a line of its own.
AnsiString ReplaceLineBreaks(AnsiString s, char Replacement = ' ');
AnsiString LowerCase(const AnsiString& s);
AnsiString UpperCase(const AnsiString& s);
int CompareText(const AnsiString& a, const AnsiString& b);  // <0, 0, >0 ignoring A-Z case
bool SameText(const AnsiString& a, const AnsiString& b);
inline char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// 1-based position of sub in s, 0 when absent (an empty sub gives 0).
int Pos(const AnsiString& sub, const AnsiString& s);
// Copy(s, index, count): 1-based, clamped; index < 1 counts from 1, past the end gives "".
AnsiString Copy(const AnsiString& s, int64_t index, int64_t count);
// Delete(s, index, count) in place, 1-based, clamped.
void Delete(AnsiString& s, int64_t index, int64_t count);

AnsiString IntToStr(int64_t v);
// Upper-case hex, at least `digits` digits; negative values as 32-bit two's complement.
AnsiString IntToHex(int64_t v, int digits);
// Val-like: leading blanks, optional sign, decimal or "$"/"0x" hex, nothing trailing,
// 32-bit range. StrToInt raises EConvertError "'%s' is not a valid integer value".
int StrToInt(const AnsiString& s);
int StrToIntDef(const AnsiString& s, int def);
bool TryStrToInt(const AnsiString& s, int& out);
// The one reader of decimal numbers that come from outside (listing lines, size=, ports,
// settings). The whole text must be the number: at least one digit and nothing after it, within
// [Min, Max]; dfBlanks allows leading blanks and TABs, dfSign a "+" or "-". Never overflows,
// however many digits it is given.
enum TDecimalForm : unsigned { dfDigits = 0, dfBlanks = 1, dfSign = 2 };
bool ReadDecimal(std::string_view Text, int64_t Min, int64_t Max, int64_t& Value, unsigned Form = dfDigits);
// printf-style formatting into an AnsiString.
AnsiString Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The separators of a path are "/", "\" and ":".
bool IsPathDelimiter(char c);
AnsiString ExtractFileName(const AnsiString& path);  // after the last separator
AnsiString ExtractFilePath(const AnsiString& path);  // up to and including the last separator
AnsiString ExtractFileExt(const AnsiString& path);   // from the last "." after the last separator, dot included
AnsiString ChangeFileExt(const AnsiString& path, const AnsiString& ext);
AnsiString IncludeTrailingPathDelimiter(const AnsiString& dir);  // adds "/"
bool FileExists(const AnsiString& path);                         // a regular file
bool DirectoryExists(const AnsiString& path);
bool CreateDir(const AnsiString& path);  // true on success or when it exists as a folder
bool ForceDirectories(const AnsiString& path);
bool DeleteFile(const AnsiString& path);
bool RenameFile(const AnsiString& from, const AnsiString& to);  // replaces an existing target
int64_t FileSizeOf(const AnsiString& path);                     // -1 when missing
// A whole file written through a temporary file beside it ("." + name + ".XXXXXX", same
// folder): Write as often as needed, then Commit fsyncs, closes and renames it over Path. A file
// not committed (a failed write, an exception on the way) is removed, so neither a crash nor a
// full disk leaves half a file or harms the file being replaced. Failures raise EFCreateError
// "Cannot create file <path>: <reason>" or EWriteError "Stream write error: <reason> Filename:
// <path>". Mode: the new file's permissions, or one of the two below.
// Whenever a file's permissions are kept, so is its owner where the process may change it
// (a rewrite by root leaves the user's file the user's).
enum : int {
    FileModeDefault = -1,  // 0644 less the umask
    FileModeKeep = -2,     // those of the file replaced, else as FileModeDefault
    FileModeUser = -3,     // 0666 less the umask: what any program's new file of the user gets
    FileModeKeepFlag = 0x10000,
};
// Those of the file replaced, else exactly Mode for a new file.
constexpr int FileModeKeepOr(int Mode) { return FileModeKeepFlag | (Mode & 07777); }
// The errors of a failed file write or create, with the path and the system's reason for errno
// Err: "Stream write error: <reason> Filename: <path>", "Cannot create file <path>: <reason>".
[[noreturn]] void RaiseWriteError(const AnsiString& Path, int Err);
[[noreturn]] void RaiseCreateError(const AnsiString& Path, int Err);
// Writes Size bytes to the descriptor Fd, going on after interrupted and short writes. Returns
// how many were written: fewer than Size when a write failed, with errno in *Err (ENOSPC for a
// write that took nothing).
int64_t WriteAll(int Fd, const void* Data, int64_t Size, int* Err = nullptr);
// The same with pwrite, at Offset of the file (the descriptor's own offset left alone).
int64_t WriteAllAt(int Fd, const void* Data, int64_t Size, int64_t Offset, int* Err = nullptr);
class TAtomicFile {
public:
    explicit TAtomicFile(const AnsiString& Path, int Mode = FileModeDefault);
    ~TAtomicFile();
    TAtomicFile(const TAtomicFile&) = delete;
    TAtomicFile& operator=(const TAtomicFile&) = delete;
    void Write(const void* Data, int64_t Size);
    // Asks the system to start writing what was written so far to the disk, so that the sync
    // of Commit has less to wait for. Only a hint: nothing is reported.
    void StartWriteback();
    void Commit();
    int64_t Written() const { return FWritten; }
    const AnsiString& Path() const { return FPath; }
    [[noreturn]] void RaiseWrite(int Err) const;

private:
    AnsiString FPath, FTempName;
    int FFd = -1;
    int64_t FWritten = 0;
    int64_t FWritebackFrom = 0;
};
// `data` written whole through a TAtomicFile; `mode` is the new file's permissions exactly.
void WriteFileAtomic(const AnsiString& path, const AnsiString& data, unsigned mode = 0644);
void WriteFileAtomic(const AnsiString& path, const void* data, int64_t size, int mode);
// Reads a whole file; raises EFOpenError "Cannot open file %s" when it cannot be read.
AnsiString ReadFileToString(const AnsiString& path);

TDateTime Now();                                     // local time
TDateTime Date();                                    // today, fraction 0
TDateTime EncodeDate(int year, int month, int day);  // raises EConvertError on a bad date
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);
int DayOfWeek(TDateTime dt);  // 1 = Sunday .. 7 = Saturday
// Danish Windows locale: d dd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz,
// 'quoted' and "quoted" literals; "mm" after "h"/"hh" means minutes.
AnsiString FormatDateTime(const AnsiString& fmt, TDateTime dt);
// Danish short month names "jan" .. "dec" (index 1..12) and long names.
extern const char* const ShortMonthNames[13];
extern const char* const LongMonthNames[13];

// Milliseconds since an arbitrary start, 32 bits, wrapping like GetTickCount.
uint32_t GetTickCount();
// Pseudo-random generator: Randomize seeds it from the clock; Random(n) gives 0..n-1.
void Randomize();
int Random(int range);
