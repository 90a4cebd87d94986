#include "IniFiles.h"

#include "Cp1252.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t MaxValue = 2047;
const char Utf8Bom[] = "\xEF\xBB\xBF";

// Only spaces and TABs are blanks around names and values: other control bytes (which Trim
// would take too) stay part of them.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

AnsiString TrimBlanks(const AnsiString& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// "[name]" (leading blanks allowed): gives the name.
bool SectionOfLine(const AnsiString& line, AnsiString& name) {
    AnsiString t = TrimBlanks(line);
    if (t.empty() || t[0] != '[') return false;
    size_t close = t.find(']');
    name = TrimBlanks(t.substr(1, close == AnsiString::npos ? AnsiString::npos : close - 1));
    return true;
}

// A value read as UTF-8: a character the code page lacks becomes "?", a byte that is no part of
// a well-formed sequence stays as it is, and the C1 controls give the bytes the code page leaves
// open, so that every byte goes to UTF-8 (AnsiToUtf8) and back unchanged.
const TCp1252Rules SettingsRules{'?', true, true};

AnsiString AnsiToUtf8(const AnsiString& s) { return Cp1252ToUtf8(s); }

AnsiString Utf8ToAnsiText(const AnsiString& s) { return Utf8ToCp1252(s, SettingsRules); }

enum class TFileRead { Missing, Unreadable, Read };

// The whole file when it is a plain file of at most MaxFileSize bytes that can be read.
TFileRead ReadSettingsText(const AnsiString& Path, AnsiString& Text) {
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? TFileRead::Missing : TFileRead::Unreadable;
    if (!S_ISREG(st.st_mode) || st.st_size > TIniFile::MaxFileSize) return TFileRead::Unreadable;
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? TFileRead::Missing : TFileRead::Unreadable;
    TFileRead result = TFileRead::Read;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > TIniFile::MaxFileSize) {
        result = TFileRead::Unreadable;
    } else {
        // One byte past the bound tells a file that grew since it was looked at.
        Text.resize(size_t(TIniFile::MaxFileSize) + 1);
        size_t have = 0;
        while (have < Text.size()) {
            const ssize_t n = ::read(fd, &Text[have], Text.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) result = TFileRead::Unreadable;
            if (n <= 0) break;
            have += size_t(n);
        }
        if (have > size_t(TIniFile::MaxFileSize)) result = TFileRead::Unreadable;
        Text.resize(result == TFileRead::Read ? have : 0);
    }
    ::close(fd);
    return result;
}
}  // namespace

TIniFile::TIniFile(const AnsiString& FileName) : FFileName(FileName) {
    AnsiString text;
    switch (ReadSettingsText(FileName, text)) {
    case TFileRead::Missing:
        return;
    case TFileRead::Unreadable:
        FUnreadable = true;  // reads as empty: every key gives its default
        return;
    case TFileRead::Read:
        break;
    }
    size_t i = 0;
    if (text.compare(0, 3, Utf8Bom) == 0) {
        FUtf8 = true;
        i = 3;
    }
    AnsiString cur;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            FLines.push_back(cur);
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) FLines.push_back(cur);
}

bool TIniFile::KeyOfLine(const AnsiString& line, AnsiString& key, AnsiString& value) {
    AnsiString t = TrimBlanks(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    size_t eq = t.find('=');
    if (eq == AnsiString::npos) return false;
    key = TrimBlanks(t.substr(0, eq));
    value = TrimBlanks(t.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return true;
}

bool TIniFile::NameIs(const AnsiString& InFile, const AnsiString& Name) const {
    if (FUtf8)
        for (unsigned char c : InFile)
            if (c >= 0x80) return SameText(Utf8ToAnsiText(InFile), Name);
    return SameText(InFile, Name);
}

int TIniFile::FindSection(const AnsiString& Section) const {
    AnsiString name;
    for (size_t i = 0; i < FLines.size(); ++i)
        if (SectionOfLine(FLines[i], name) && NameIs(name, Section)) return int(i);
    return -1;
}

int TIniFile::FindKey(int sectionLine, const AnsiString& Ident) const {
    AnsiString name, key, value;
    for (size_t i = size_t(sectionLine) + 1; i < FLines.size(); ++i) {
        if (SectionOfLine(FLines[i], name)) break;
        if (KeyOfLine(FLines[i], key, value) && NameIs(key, Ident)) return int(i);
    }
    return -1;
}

AnsiString TIniFile::ReadString(const AnsiString& Section, const AnsiString& Ident, const AnsiString& Default) const {
    int s = FindSection(Section);
    if (s < 0) return Default;
    int k = FindKey(s, Ident);
    if (k < 0) return Default;
    AnsiString key, value;
    KeyOfLine(FLines[size_t(k)], key, value);
    if (FUtf8) value = Utf8ToAnsiText(value);
    if (value.size() > MaxValue) value.resize(MaxValue);
    return value;
}

bool TIniFile::ValueExists(const AnsiString& Section, const AnsiString& Ident) const {
    int s = FindSection(Section);
    return s >= 0 && FindKey(s, Ident) >= 0;
}

int TIniFile::ReadInteger(const AnsiString& Section, const AnsiString& Ident, int Default) const {
    return StrToIntDef(ReadString(Section, Ident, ""), Default);
}

bool TIniFile::ReadBool(const AnsiString& Section, const AnsiString& Ident, bool Default) const {
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(const AnsiString& Section, const AnsiString& Ident, const AnsiString& Value) {
    if (FUnreadable) throw EIniFileUnreadable("Unable to read " + FFileName);
    // Kept to undo a write that does not reach the file (a batch is undone by its caller).
    std::vector<AnsiString> before;
    if (!FDeferred) before = FLines;
    AnsiString line = ReplaceLineBreaks(Ident) + "=" + ReplaceLineBreaks(Value);
    if (FUtf8) line = AnsiToUtf8(line);
    int s = FindSection(Section);
    if (s < 0) {
        FLines.push_back(FUtf8 ? AnsiToUtf8("[" + ReplaceLineBreaks(Section) + "]")
                               : "[" + ReplaceLineBreaks(Section) + "]");
        FLines.push_back(line);
    } else {
        int k = FindKey(s, Ident);
        if (k >= 0) {
            FLines[size_t(k)] = line;
        } else {
            // After the section's last non-empty line.
            size_t end = size_t(s) + 1;
            AnsiString name;
            while (end < FLines.size() && !SectionOfLine(FLines[end], name)) ++end;
            size_t at = end;
            while (at > size_t(s) + 1 && TrimBlanks(FLines[at - 1]).empty()) --at;
            FLines.insert(FLines.begin() + long(at), line);
        }
    }
    FChanged = true;
    if (FDeferred) return;
    try {
        Save();
    } catch (...) {
        FLines = before;
        throw;
    }
}

void TIniFile::UpdateFile() {
    FDeferred = false;
    if (FChanged) Save();
}

void TIniFile::WriteInteger(const AnsiString& Section, const AnsiString& Ident, int Value) {
    WriteString(Section, Ident, IntToStr(Value));
}

void TIniFile::WriteBool(const AnsiString& Section, const AnsiString& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

void TIniFile::Save() {
    if (FUnreadable) throw EIniFileUnreadable("Unable to read " + FFileName);
    AnsiString data = FUtf8 ? Utf8Bom : "";
    for (const auto& l : FLines) data += l + "\r\n";
    try {
        // A new file is private; a rewrite keeps the owner and permissions the user gave it.
        WriteFileAtomic(FFileName, data.data(), int64_t(data.size()), FileModeKeepOr(0600));
    } catch (const Exception& e) {
        EIniFileException failed("Unable to write to " + FFileName);
        failed.OsError = e.OsError;
        throw failed;
    } catch (...) {
        throw EIniFileException("Unable to write to " + FFileName);
    }
    FChanged = false;
}
