/*
 * Byte-string, integer, path, file, date and random helpers for the platform layer. Pos, Copy and
 * Delete use 1-based indexes, and decimal integer parsing goes through ReadDecimal, which checks
 * the range while it reads digits. Files are written through TAtomicFile: the data goes to a
 * hidden temporary file beside the target, is synced and renamed over the target, and then the
 * folder is synced. Dates are day counts held in doubles whose day 0 is 30 Dec 1899, converted
 * through a proleptic Gregorian serial day count.
 */
#include "SysUtils.h"
#include "WkStrms.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <vector>
#include <algorithm>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// The space and every control byte below it count as blank; bytes above 0x7F are never blank.
static inline bool IsBlank(unsigned char c) { return c <= 0x20; }

// The result points into s, so it is valid only while s is; Trim copies it.
std::string_view TrimView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

AnsiString Trim(const AnsiString& s) { return AnsiString(TrimView(s)); }

AnsiString ReplaceLineBreaks(AnsiString s, char Replacement) {
    for (char& c : s)
        if (c == '\r' || c == '\n') c = Replacement;
    return s;
}

AnsiString TrimLeft(const AnsiString& s) {
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b])) ++b;
    return s.substr(b);
}

AnsiString TrimRight(const AnsiString& s) {
    size_t e = s.size();
    while (e > 0 && IsBlank(s[e - 1])) --e;
    return s.substr(0, e);
}

AnsiString LowerCase(const AnsiString& s) {
    AnsiString r(s);
    for (char& c : r) c = LowerChar(c);
    return r;
}

AnsiString UpperCase(const AnsiString& s) {
    AnsiString r(s);
    for (char& c : r) c = UpperChar(c);
    return r;
}

// Bytes compare as unsigned after LowerChar. When one string is a prefix of the other, the shorter
// sorts first: "ab" against "ABC" gives -1.
int CompareText(const AnsiString& a, const AnsiString& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int ca = (unsigned char)LowerChar(a[i]);
        int cb = (unsigned char)LowerChar(b[i]);
        if (ca != cb) return ca - cb;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool SameText(const AnsiString& a, const AnsiString& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    return true;
}

// The result is 1-based: Pos("c", "abc") is 3. A miss and an empty sub both give 0.
int Pos(const AnsiString& sub, const AnsiString& s) {
    if (sub.empty()) return 0;
    size_t p = s.find(sub);
    return p == AnsiString::npos ? 0 : int(p + 1);
}

AnsiString Copy(const AnsiString& s, int64_t index, int64_t count) {
    // An index below 1 is treated as 1, and the count is cut at the end of s: Copy("abcdef", 0, 3)
    // is "abc" and Copy("abc", 2, 99) is "bc".
    if (index < 1) index = 1;
    if (count <= 0 || index > int64_t(s.size())) return AnsiString();
    size_t start = size_t(index - 1);
    size_t avail = s.size() - start;
    size_t n = count > int64_t(avail) ? avail : size_t(count);
    return s.substr(start, n);
}

void Delete(AnsiString& s, int64_t index, int64_t count) {
    // Unlike Copy, an index below 1 leaves s unchanged.
    if (index < 1 || count <= 0 || index > int64_t(s.size())) return;
    size_t start = size_t(index - 1);
    size_t avail = s.size() - start;
    size_t n = count > int64_t(avail) ? avail : size_t(count);
    s.erase(start, n);
}

AnsiString IntToStr(int64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", (long long)v);
    return buf;
}

AnsiString IntToHex(int64_t v, int digits) {
    // A negative value keeps only its low 32 bits, so IntToHex(-1, 4) gives "FFFFFFFF". The digits
    // argument only pads; it never cuts.
    uint64_t u = v < 0 ? uint64_t(uint32_t(int32_t(v))) : uint64_t(v);
    char buf[40];
    snprintf(buf, sizeof buf, "%llX", (unsigned long long)u);
    AnsiString r(buf);
    if (digits > 0 && int(r.size()) < digits) r.insert(0, size_t(digits) - r.size(), '0');
    return r;
}

bool ReadDecimal(std::string_view Text, int64_t Min, int64_t Max, int64_t& Value, unsigned Form) {
    size_t i = 0, n = Text.size();
    // dfBlanks allows leading spaces and TABs, and dfSign allows one leading + or -. Any other
    // non-digit fails, trailing text included.
    if (Form & dfBlanks)
        while (i < n && (Text[i] == ' ' || Text[i] == '\t')) ++i;
    bool neg = false;
    if ((Form & dfSign) && i < n && (Text[i] == '+' || Text[i] == '-')) neg = Text[i++] == '-';
    if (i >= n) return false;
    // The largest magnitude the range allows on this side; reading stops before passing it,
    // so no digit count can wrap.
    uint64_t limit = 0;
    // -(Min + 1) + 1 takes the magnitude without negating INT64_MIN itself; for Min = INT32_MIN
    // the limit is 2147483648.
    if (neg)
        limit = Min < 0 ? uint64_t(-(Min + 1)) + 1 : 0;
    else
        limit = Max < 0 ? 0 : uint64_t(Max);
    uint64_t v = 0;
    for (; i < n; ++i) {
        unsigned char c = (unsigned char)Text[i];
        if (c < '0' || c > '9') return false;
        unsigned d = c - '0';
        // Rejects a digit before v * 10 + d can pass the limit. With limit 2147483647 and v
        // 214748364, d 8 fails because (2147483647 - 8) / 10 is 214748363, while d 7 passes and
        // gives 2147483647.
        if (d > limit || v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    // Built as -(v - 1) - 1, so a magnitude of 2^63 becomes INT64_MIN without overflowing.
    int64_t r = neg ? (v == 0 ? 0 : -int64_t(v - 1) - 1) : int64_t(v);
    // The range is still checked here: with Min 10 and Max 100, "5" stays under the digit limit
    // yet is below Min.
    if (r < Min || r > Max) return false;
    Value = r;
    return true;
}

bool TryStrToInt(const AnsiString& s, int& out) {
    size_t i = 0, n = s.size();
    while (i < n && s[i] == ' ') ++i;
    size_t sign = i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    bool hex = false;
    // A '$' or a 0x/0X prefix after the optional sign selects hex. "0x" alone then fails at the
    // length check below.
    if (i < n && s[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (!hex) {
        // Spaces (not TABs) were skipped above; the sign and digits are read as one.
        int64_t v = 0;
        // The decimal text restarts at the sign, so ReadDecimal sees "-12" whole. A space after
        // the sign, or a trailing space, fails.
        if (!ReadDecimal(std::string_view(s).substr(sign), INT32_MIN, INT32_MAX, v, dfSign)) return false;
        out = int(v);
        return true;
    }
    if (i >= n) return false;
    bool neg = s[sign] == '-';
    int64_t v = 0;
    for (; i < n; ++i) {
        unsigned char c = (unsigned char)s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + d;
        // The cap lets the magnitude reach 2^32, so "-$80000000" can become INT32_MIN, while
        // longer digit runs stop before v can overflow.
        if (v > int64_t(UINT32_MAX) + 1) return false;
    }
    if (neg) v = -v;
    // Hex literals may name the full 32-bit pattern.
    if (v > int64_t(UINT32_MAX) || v < INT32_MIN) return false;
    // "$FFFFFFFF" is 4294967295, which passes the check above and comes back as -1 through the
    // 32-bit cast.
    out = int(int32_t(uint32_t(v)));
    return true;
}

int StrToInt(const AnsiString& s) {
    int v;
    if (!TryStrToInt(s, v)) throw EConvertError("'" + s + "' is not a valid integer value");
    return v;
}

int StrToIntDef(const AnsiString& s, int def) {
    int v;
    return TryStrToInt(s, v) ? v : def;
}

AnsiString Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // The first call only measures, and it consumes ap, so the copy ap2 feeds the second call. The
    // extra byte holds the terminator and is trimmed afterwards. A negative result and an empty
    // one both give "".
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    AnsiString r;
    if (n > 0) {
        r.resize(size_t(n) + 1);
        vsnprintf(&r[0], size_t(n) + 1, fmt, ap2);
        r.resize(size_t(n));
    }
    va_end(ap2);
    return r;
}

bool IsPathDelimiter(char c) { return c == '/' || c == '\\' || c == ':'; }

// '/', '\' and ':' all end a directory part here, so "c:x.txt" has the file name "x.txt".
static size_t LastDelimiter(const AnsiString& path) {
    for (size_t i = path.size(); i > 0; --i)
        if (IsPathDelimiter(path[i - 1])) return i - 1;
    return AnsiString::npos;
}

AnsiString ExtractFileName(const AnsiString& path) {
    size_t p = LastDelimiter(path);
    return p == AnsiString::npos ? path : path.substr(p + 1);
}

AnsiString ExtractFilePath(const AnsiString& path) {
    size_t p = LastDelimiter(path);
    return p == AnsiString::npos ? AnsiString() : path.substr(0, p + 1);
}

AnsiString ExtractFileExt(const AnsiString& path) {
    size_t d = LastDelimiter(path);
    size_t dot = path.rfind('.');
    // A dot counts only after the last delimiter: "a.b/c" has no extension, and "x.tar.gz" has
    // ".gz".
    if (dot == AnsiString::npos || (d != AnsiString::npos && dot < d)) return AnsiString();
    return path.substr(dot);
}

AnsiString ChangeFileExt(const AnsiString& path, const AnsiString& ext) {
    AnsiString e = ExtractFileExt(path);
    return path.substr(0, path.size() - e.size()) + ext;
}

AnsiString IncludeTrailingPathDelimiter(const AnsiString& dir) {
    // Only '/' counts as already trailing here; a final '\' or ':' still gets a '/' added.
    if (!dir.empty() && dir.back() == '/') return dir;
    return dir + "/";
}

bool FileExists(const AnsiString& path) {
    struct stat st;
    // Only a regular file counts; a directory with that name gives false.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const AnsiString& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDir(const AnsiString& path) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    // EEXIST alone is not success: the name must already be a directory, not a file.
    return errno == EEXIST && DirectoryExists(path);
}

bool ForceDirectories(const AnsiString& path) {
    if (path.empty()) return false;
    // Trailing slashes are dropped, but a lone "/" is kept. Parents are made first by recursion:
    // "/a/b" creates "/a" and then "/a/b", and a slash at offset 0 ends the recursion.
    AnsiString p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (DirectoryExists(p)) return true;
    size_t slash = p.rfind('/');
    if (slash != AnsiString::npos && slash > 0 && !ForceDirectories(p.substr(0, slash))) return false;
    return CreateDir(p);
}

bool DeleteFile(const AnsiString& path) { return unlink(path.c_str()) == 0; }

bool RenameFile(const AnsiString& from, const AnsiString& to) { return rename(from.c_str(), to.c_str()) == 0; }

int64_t FileSizeOf(const AnsiString& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_size);
}

// Writes of more than this go in pieces: one write() call is not asked for more.
static const size_t MaxWriteChunk = size_t(1) << 30;

static AnsiString Reason(int err) { return AnsiString(strerror(err)); }

// OsError carries the errno for callers that catch the exception.
void RaiseWriteError(const AnsiString& Path, int Err) {
    EWriteError e("Stream write error: " + Reason(Err) + " Filename: " + Path);
    e.OsError = Err;
    throw e;
}

void RaiseCreateError(const AnsiString& Path, int Err) {
    EFCreateError e("Cannot create file " + Path + ": " + Reason(Err));
    e.OsError = Err;
    throw e;
}

TAtomicFile::TAtomicFile(const AnsiString& Path, int Mode) : FPath(Path) {
    // "." + name + ".XXXXXX" must fit a file name too: a long name is cut (before a whole
    // UTF-8 character).
    AnsiString name = ExtractFileName(Path);
    // The 8 is "." plus ".XXXXXX", so the whole temporary name stays within 255 bytes.
    const size_t maxName = 255 - 8;
    if (name.size() > maxName) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut lands at the start of a
        // character.
        size_t cut = maxName;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    AnsiString tmpl = ExtractFilePath(Path) + "." + name + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkostemp replaces the XXXXXX in buf with a new name and creates that file exclusively,
    // close-on-exec.
    FFd = mkostemp(buf.data(), O_CLOEXEC);
    if (FFd < 0) RaiseCreateError(Path, errno);
    FTempName.assign(buf.data());
    struct stat st;
    // Keeping applies to FileModeKeep, or to a non-negative Mode with FileModeKeepFlag set. The
    // next line then masks off that flag along with every other non-permission bit.
    const bool keep = Mode == FileModeKeep || (Mode >= 0 && (Mode & FileModeKeepFlag));
    if (Mode >= 0) Mode &= 07777;
    // The existing target's permission bits replace Mode only when the target is a regular file;
    // otherwise a non-negative Mode is used as given.
    if (keep && stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        Mode = int(st.st_mode & 07777);
        // Only root may give a file away; for anyone else this fails and the file is theirs.
        if (st.st_uid != geteuid() || st.st_gid != getegid())
            if (fchown(FFd, st.st_uid, st.st_gid) != 0) { /* not allowed: stays ours */
            }
    } else if (Mode < 0) {
        // The umask can only be read by setting it, so it is set to 0 and put straight back.
        // FileModeUser gives 0666 less the mask, and any other negative mode gives 0644 less it;
        // with mask 022 both come to 0644.
        mode_t mask = umask(0);
        umask(mask);
        Mode = int((Mode == FileModeUser ? 0666 : 0644) & ~mask);
    }
    // fchmod sets these bits exactly, without the umask, on the owner-only file that mkostemp
    // created.
    fchmod(FFd, mode_t(Mode));
}

TAtomicFile::~TAtomicFile() {
    if (FFd >= 0) close(FFd);
    // An uncommitted temporary file is removed here. After Commit the name is empty and nothing is
    // unlinked.
    if (!FTempName.empty()) unlink(FTempName.c_str());
}

// Writes at the descriptor's offset, or at At when it is not negative. Bytes of a mapped file
// that no longer holds them give EFAULT here, where the process itself would have faulted:
// read in user space, they fault into the mapping guard and read as zeros, and the writing
// goes on (the mapping tells whoever consumes it that they are lost).
static int64_t WriteLoop(int Fd, const void* Data, int64_t Size, int64_t At, int* Err) {
    const char* p = static_cast<const char*>(Data);
    int64_t done = 0;
    int64_t retriedAt = -1;  // once per place: a second EFAULT there has another cause
    while (done < Size) {
        const size_t n = std::min(size_t(Size - done), MaxWriteChunk);
        // pwrite leaves the descriptor's offset untouched; write advances it.
        ssize_t w = At >= 0 ? ::pwrite(Fd, p + done, n, off_t(At + done)) : ::write(Fd, p + done, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EFAULT && retriedAt != done && WkReadUnderGuard(p + done, Size - done)) {
            retriedAt = done;
            continue;
        }
        // A write of 0 bytes would repeat forever, so it ends the loop and is reported as ENOSPC.
        if (w <= 0) {
            if (Err) *Err = w < 0 ? errno : ENOSPC;
            break;
        }
        done += w;
    }
    // Returns the bytes written; fewer than Size means *Err was set.
    return done;
}

int64_t WriteAll(int Fd, const void* Data, int64_t Size, int* Err) { return WriteLoop(Fd, Data, Size, -1, Err); }

int64_t WriteAllAt(int Fd, const void* Data, int64_t Size, int64_t Offset, int* Err) {
    // A negative offset writes from offset 0, because a negative At would select the descriptor's
    // own offset instead.
    return WriteLoop(Fd, Data, Size, Offset < 0 ? 0 : Offset, Err);
}

void TAtomicFile::RaiseWrite(int Err) const { RaiseWriteError(FPath, Err); }

void TAtomicFile::Write(const void* Data, int64_t Size) {
    if (FFd < 0) RaiseWrite(EBADF);
    int err = 0;
    const int64_t written = WriteAll(FFd, Data, Size, &err);
    // Counted even on a partial write, so StartWriteback covers every byte handed to the file.
    FWritten += written;
    if (written < Size) RaiseWrite(err);
}

void TAtomicFile::StartWriteback() {
    if (FFd >= 0 && FWritten > FWritebackFrom) {
        // Starts writeback of only the bytes written since the last call, without waiting; the
        // fsync in Commit still does the waiting.
        sync_file_range(FFd, FWritebackFrom, FWritten - FWritebackFrom, SYNC_FILE_RANGE_WRITE);
        FWritebackFrom = FWritten;
    }
}

// A rename is on the disk only once its folder is: synced before the caller acts on the new
// file (tells a server to delete the original, reports the settings saved).
static void SyncFolderOf(const AnsiString& Path) {
    // The folder as the system sees it: "\" and ":" are bytes of file names here.
    const size_t slash = Path.rfind('/');
    // A path without '/' names the current folder.
    const AnsiString dir = slash == AnsiString::npos ? AnsiString(".") : Path.substr(0, slash + 1);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) RaiseWriteError(Path, errno);
    int r;
    // fsync is retried while a signal interrupts it, and errno is saved before close can change
    // it.
    while ((r = fsync(fd)) != 0 && errno == EINTR) {}
    int err = errno;
    close(fd);
    // EINVAL: a file system that cannot sync a folder, where nothing more can be done.
    if (r != 0 && err != EINVAL) RaiseWriteError(Path, err);
}

void TAtomicFile::Commit() {
    if (FFd < 0) RaiseWrite(EBADF);
    // The data is synced before the rename, so the target name is never given to a file whose
    // bytes are not yet on the disk.
    if (fsync(FFd) != 0) RaiseWrite(errno);
    int fd = FFd;
    // FFd is cleared before close, so neither a failing close nor the destructor closes it a
    // second time.
    FFd = -1;
    if (close(fd) != 0) RaiseWrite(errno);
    if (rename(FTempName.c_str(), FPath.c_str()) != 0) RaiseCreateError(FPath, errno);
    // Cleared so the destructor has no temporary file left to remove.
    FTempName.clear();
    SyncFolderOf(FPath);
}

void WriteFileAtomic(const AnsiString& path, const void* data, int64_t size, int mode) {
    TAtomicFile file(path, mode);
    file.Write(data, size);
    file.Commit();
}

void WriteFileAtomic(const AnsiString& path, const AnsiString& data, unsigned mode) {
    // Masking with 07777 makes the mode non-negative, so this overload never reaches the
    // constructor's negative modes.
    WriteFileAtomic(path, data.data(), int64_t(data.size()), int(mode & 07777));
}

AnsiString ReadFileToString(const AnsiString& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EFOpenError("Cannot open file " + path);
    // Read straight into a string of the file's size: growing it by appending copies a large
    // file several times over.
    AnsiString r;
    struct stat st;
    // Only a regular file with a positive size is sized in advance; pipes and files that report 0
    // are read entirely through more.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) r.resize(size_t(st.st_size));
    size_t have = 0;
    char more[65536];  // past the known size (a file that grew, or one without a size)
    for (;;) {
        const bool inPlace = have < r.size();
        // Once the presized part is full, one more read is still needed to see the end of file,
        // even when the size was exact.
        ssize_t n = inPlace ? ::read(fd, &r[have], r.size() - have) : ::read(fd, more, sizeof more);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            throw EReadError("Stream read error");
        }
        if (n == 0) break;
        if (!inPlace) {
            r.append(more, size_t(n));
        }
        have += size_t(n);
    }
    close(fd);
    // Cuts the string back when the file shrank while it was being read.
    r.resize(have);
    return r;
}

const char* const ShortMonthNames[13] = {"",    "jan", "feb", "mar", "apr", "maj", "jun",
                                         "jul", "aug", "sep", "okt", "nov", "dec"};
const char* const LongMonthNames[13] = {"",     "januar", "februar",   "marts",   "april",    "maj",     "juni",
                                        "juli", "august", "september", "oktober", "november", "december"};
static const char* const ShortDayNames[8] = {"", "sø", "ma", "ti", "on", "to", "fr", "lø"};
static const char* const LongDayNames[8] = {"", "søndag", "mandag", "tirsdag", "onsdag", "torsdag", "fredag", "lørdag"};

static bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
static int DaysInMonth(int y, int m) {
    static const int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12: TryEncodeDate tests the month before it calls this.
    return m == 2 && IsLeap(y) ? 29 : d[m - 1];
}

// Days from 0001-01-01 (day 1) to the given date, proleptic Gregorian.
static int64_t SerialDay(int y, int m, int d) {
    int64_t days = 0;
    int64_t yy = y - 1;
    // yy / 4 - yy / 100 + yy / 400 counts the leap days before year y. For 0001-01-01, yy is 0 and
    // the result is day 1.
    days = yy * 365 + yy / 4 - yy / 100 + yy / 400;
    for (int i = 1; i < m; ++i) days += DaysInMonth(y, i);
    return days + d;
}
// Day 0 of TDateTime, so EncodeDate(1900, 1, 1) is 2.0.
static const int64_t DelphiEpoch = SerialDay(1899, 12, 30);

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    out = double(SerialDay(year, month, day) - DelphiEpoch);
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime r;
    if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
    return r;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
    if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999) return false;
    // The time is a fraction of a day: 12:00:00.000 is 0.5.
    out = (((hour * 60.0 + min) * 60.0 + sec) * 1000.0 + msec) / 86400000.0;
    return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
    TDateTime r;
    if (!TryEncodeTime(hour, min, sec, msec, r)) throw EConvertError("Invalid argument to time encode");
    return r;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
    // Dates before 0001-01-01 decode as year, month and day 0.
    int64_t serial = int64_t(std::floor(dt)) + DelphiEpoch;  // 1-based day from 0001-01-01
    if (serial < 1) {
        year = month = day = 0;
        return;
    }
    int64_t n = serial - 1;
    int64_t y400 = n / 146097;
    n %= 146097;
    int64_t y100 = n / 36524;
    // The last day of a 400-year cycle (n = 146096, 31 December) would give 4 centuries; clamping
    // keeps it in the fourth.
    if (y100 == 4) y100 = 3;
    n -= y100 * 36524;
    int64_t y4 = n / 1461;
    n %= 1461;
    int64_t y1 = n / 365;
    // In the same way, n = 1460 within a four-year group is 31 December of its leap year: y1
    // becomes 3, leaving n = 365.
    if (y1 == 4) y1 = 3;
    n -= y1 * 365;
    int y = int(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
    int m = 1;
    while (n >= DaysInMonth(y, m)) {
        n -= DaysInMonth(y, m);
        ++m;
    }
    year = y;
    month = m;
    day = int(n + 1);
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
    double frac = dt - std::floor(dt);
    int64_t ms = int64_t(std::llround(frac * 86400000.0));
    // Rounding to milliseconds can reach a full day for a fraction just below 1. The time is held
    // at 23:59:59.999 rather than rolling over without the date.
    if (ms >= 86400000) ms = 86399999;
    hour = int(ms / 3600000);
    min = int(ms / 60000 % 60);
    sec = int(ms / 1000 % 60);
    msec = int(ms % 1000);
}

int DayOfWeek(TDateTime dt) {
    // 30 Dec 1899 was a Saturday.
    int64_t d = int64_t(std::floor(dt));
    // The + 7 keeps negative days in range: day -1 gives 6, a Friday, and day 1 gives 1, a Sunday.
    int64_t w = ((d % 7) + 7 + 6) % 7;  // 0 = Sunday
    return int(w + 1);
}

TDateTime Now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    struct tm lt;
    localtime_r(&t, &lt);
    TDateTime d = 0, tm = 0;
    TryEncodeDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, d);
    // A leap second (tm_sec 60) is folded into 59, since TryEncodeTime rejects 60.
    int sec = lt.tm_sec > 59 ? 59 : lt.tm_sec;
    TryEncodeTime(lt.tm_hour, lt.tm_min, sec, int(tv.tv_usec / 1000), tm);
    return d + tm;
}

TDateTime Date() { return std::floor(Now()); }

static void Pad2(AnsiString& out, int v) {
    char b[16];
    snprintf(b, sizeof b, "%02d", v);
    out += b;
}

AnsiString FormatDateTime(const AnsiString& fmt, TDateTime dt) {
    int y, mo, d, h, mi, s, ms;
    DecodeDate(dt, y, mo, d);
    DecodeTime(dt, h, mi, s, ms);
    AnsiString out;
    bool lastWasHour = false;
    size_t i = 0, n = fmt.size();
    // Counts how many of the same letter, ignoring case, start at i; every case below consumes the
    // whole run.
    auto run = [&](char c) {
        size_t k = i;
        while (k < n && LowerChar(fmt[k]) == c) ++k;
        return k - i;
    };
    while (i < n) {
        char c = fmt[i];
        char lc = LowerChar(c);
        // Text between matching quotes is copied as it is; an unclosed quote runs to the end of
        // the format.
        if (c == '\'' || c == '"') {
            size_t e = fmt.find(c, i + 1);
            if (e == AnsiString::npos) e = n;
            out.append(fmt, i + 1, e - i - 1);
            i = e < n ? e + 1 : n;
            continue;
        }
        size_t r;
        switch (lc) {
        case 'd':
            r = run('d');
            // "d" is the day and "dd" the day padded to two digits. "ddd" and "dddd" are weekday
            // names indexed by DayOfWeek, where 1 is Sunday. "ddddd" is the numeric date, and six
            // or more give the long date.
            if (r == 1)
                out += IntToStr(d);
            else if (r == 2)
                Pad2(out, d);
            else if (r == 3)
                out += ShortDayNames[DayOfWeek(dt)];
            else if (r == 4)
                out += LongDayNames[DayOfWeek(dt)];
            else if (r == 5)
                out += FormatDateTime("dd-mm-yyyy", dt);
            else
                out += FormatDateTime("d. mmmm yyyy", dt);
            i += r;
            lastWasHour = false;
            break;
        case 'm':
            r = run('m');
            // After an hour, m or mm means minutes. In "hh:mm" the colon keeps lastWasHour (see
            // the default case), so 14:05 prints "14:05" rather than the month.
            if (lastWasHour && r <= 2) {
                if (r == 1)
                    out += IntToStr(mi);
                else
                    Pad2(out, mi);
            } else if (r == 1)
                out += IntToStr(mo);
            else if (r == 2)
                Pad2(out, mo);
            else if (r == 3)
                out += ShortMonthNames[mo];
            else
                out += LongMonthNames[mo];
            i += r;
            lastWasHour = false;
            break;
        case 'y':
            r = run('y');
            // One or two y give the last two digits of the year, and three or more give four
            // digits.
            if (r <= 2)
                Pad2(out, y % 100);
            else {
                char b[16];
                snprintf(b, sizeof b, "%04d", y);
                out += b;
            }
            i += r;
            lastWasHour = false;
            break;
        case 'h':
            r = run('h');
            if (r == 1)
                out += IntToStr(h);
            else
                Pad2(out, h);
            i += r;
            lastWasHour = true;
            break;
        case 'n':
            r = run('n');
            if (r == 1)
                out += IntToStr(mi);
            else
                Pad2(out, mi);
            i += r;
            lastWasHour = false;
            break;
        case 's':
            r = run('s');
            if (r == 1)
                out += IntToStr(s);
            else
                Pad2(out, s);
            i += r;
            lastWasHour = false;
            break;
        case 'z':
            r = run('z');
            // z prints the milliseconds unpadded; zzz and longer pad them to three digits.
            if (r >= 3) {
                char b[16];
                snprintf(b, sizeof b, "%03d", ms);
                out += b;
            } else
                out += IntToStr(ms);
            i += r;
            lastWasHour = false;
            break;
        default:
            out += c;
            ++i;
            if (c != ' ' && c != ':') lastWasHour = false;
            break;
        }
    }
    return out;
}

uint32_t GetTickCount() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec / 1000000);
    // Only the low 32 bits are kept, so the count wraps after 2^32 ms, about 49.7 days.
    return uint32_t(ms & 0xFFFFFFFFu);
}

static std::mt19937& Rng() {
    // Fixed seed: without Randomize, the sequence is the same on every run.
    static std::mt19937 rng(12345u);
    return rng;
}

void Randomize() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds, nanoseconds and the process id are mixed, so processes started in the same second
    // still get different seeds.
    Rng().seed(uint32_t(ts.tv_sec * 1000003u) ^ uint32_t(ts.tv_nsec) ^ uint32_t(getpid()));
}

int Random(int range) {
    if (range <= 0) return 0;
    // Draws from 0..range-1; a range of 0 or below gives 0 without drawing.
    std::uniform_int_distribution<int> dist(0, range - 1);
    return dist(Rng());
}
