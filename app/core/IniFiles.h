// Settings file in the Windows INI form (bytes in Windows-1252, CR LF lines): section and key
// names match without regard to case, the first section and key of a name count, values are
// read up to 2,047 characters with surrounding blanks and one pair of quotes removed, a new
// key is appended to its section and a new section to the file. Each write updates the file
// at once (written whole and renamed into place: a new file gets mode 0600, a rewrite keeps
// the file's mode and, where the process may, its owner).
#pragma once
#include "SysUtils.h"

#include <vector>

VELLUMO_DECLARE_EXCEPTION(EIniFileException, Exception)

class TIniFile {
public:
    explicit TIniFile(const AnsiString& FileName);

    const AnsiString& FileName() const { return FFileName; }
    // The file exists but could not be read: writing it would replace what it holds.
    bool Unreadable() const { return FUnreadable; }

    AnsiString ReadString(const AnsiString& Section, const AnsiString& Ident, const AnsiString& Default) const;
    int ReadInteger(const AnsiString& Section, const AnsiString& Ident, int Default) const;
    bool ReadBool(const AnsiString& Section, const AnsiString& Ident, bool Default) const;
    bool ValueExists(const AnsiString& Section, const AnsiString& Ident) const;

    // Raise EIniFileException "Unable to write to <path>" when the file cannot be written.
    void WriteString(const AnsiString& Section, const AnsiString& Ident, const AnsiString& Value);
    void WriteInteger(const AnsiString& Section, const AnsiString& Ident, int Value);
    void WriteBool(const AnsiString& Section, const AnsiString& Ident, bool Value);

private:
    int FindSection(const AnsiString& Section) const;  // line index, -1 when absent
    int FindKey(int sectionLine, const AnsiString& Ident) const;
    static bool KeyOfLine(const AnsiString& line, AnsiString& key, AnsiString& value);
    void Save();

    AnsiString FFileName;
    std::vector<AnsiString> FLines;
    bool FUnreadable = false;
};
