#include "IniFiles.h"

namespace {
constexpr size_t MaxValue = 2047;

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
}  // namespace

TIniFile::TIniFile(const AnsiString& FileName) : FFileName(FileName) {
    if (!FileExists(FileName)) return;
    AnsiString text;
    try {
        text = ReadFileToString(FileName);
    } catch (const Exception&) {
        FUnreadable = true;  // reads as empty: every key gives its default
        return;
    }
    AnsiString cur;
    for (size_t i = 0; i < text.size(); ++i) {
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

int TIniFile::FindSection(const AnsiString& Section) const {
    AnsiString name;
    for (size_t i = 0; i < FLines.size(); ++i)
        if (SectionOfLine(FLines[i], name) && SameText(name, Section)) return int(i);
    return -1;
}

int TIniFile::FindKey(int sectionLine, const AnsiString& Ident) const {
    AnsiString name, key, value;
    for (size_t i = size_t(sectionLine) + 1; i < FLines.size(); ++i) {
        if (SectionOfLine(FLines[i], name)) break;
        if (KeyOfLine(FLines[i], key, value) && SameText(key, Ident)) return int(i);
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
    std::vector<AnsiString> before = FLines;
    AnsiString line = ReplaceLineBreaks(Ident) + "=" + ReplaceLineBreaks(Value);
    int s = FindSection(Section);
    if (s < 0) {
        FLines.push_back("[" + ReplaceLineBreaks(Section) + "]");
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
    try {
        Save();
    } catch (...) {
        FLines = before;
        throw EIniFileException("Unable to write to " + FFileName);
    }
}

void TIniFile::WriteInteger(const AnsiString& Section, const AnsiString& Ident, int Value) {
    WriteString(Section, Ident, IntToStr(Value));
}

void TIniFile::WriteBool(const AnsiString& Section, const AnsiString& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

void TIniFile::Save() {
    AnsiString data;
    for (const auto& l : FLines) data += l + "\r\n";
    // A new file is private; a rewrite keeps the owner and permissions the user gave it.
    WriteFileAtomic(FFileName, data.data(), int64_t(data.size()), FileModeKeepOr(0600));
}
