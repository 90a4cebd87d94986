// Settings file in the Windows INI form (bytes in Windows-1252, CR LF lines): section and key
// names match without regard to case, the first section and key of a name count, values are
// read up to 2,047 characters with surrounding blanks and one pair of quotes removed, a new
// key is appended to its section and a new section to the file. Each write updates the file
// at once, or, between BeginUpdate and UpdateFile, all of them together (written whole and
// renamed into place: a new file gets mode 0600, a rewrite keeps the file's mode and, where
// the process may, its owner).
// A file that begins with a UTF-8 byte-order mark is one an editor saved as UTF-8: its values
// are read as UTF-8 (given as Windows-1252, as every other text of the program), lines written
// into it are UTF-8 and it keeps its mark. A file over MaxFileSize, or one that is not a plain
// file, is not read.
#pragma once
#include "SysUtils.h"

#include <cstdint>
#include <vector>

VELLUMO_DECLARE_EXCEPTION(EIniFileException, Exception)
// The file was there but could not be read: it is never written over.
VELLUMO_DECLARE_EXCEPTION(EIniFileUnreadable, EIniFileException)

class TIniFile {
public:
    // Larger settings files are not read (nor written over): no real one comes near it.
    static constexpr int64_t MaxFileSize = int64_t(1) << 20;

    explicit TIniFile(const AnsiString& FileName);

    const AnsiString& FileName() const { return FFileName; }
    // The file exists but could not be read: writing it would replace what it holds.
    bool Unreadable() const { return FUnreadable; }
    // The file began with a UTF-8 byte-order mark (kept when it is written).
    bool Utf8() const { return FUtf8; }

    AnsiString ReadString(const AnsiString& Section, const AnsiString& Ident, const AnsiString& Default) const;
    int ReadInteger(const AnsiString& Section, const AnsiString& Ident, int Default) const;
    bool ReadBool(const AnsiString& Section, const AnsiString& Ident, bool Default) const;
    bool ValueExists(const AnsiString& Section, const AnsiString& Ident) const;

    // Raise EIniFileException "Unable to write to <path>" (with the system's OsError) when the
    // file cannot be written, EIniFileUnreadable "Unable to read <path>" for an unreadable one;
    // the file is then left as it was.
    void WriteString(const AnsiString& Section, const AnsiString& Ident, const AnsiString& Value);
    void WriteInteger(const AnsiString& Section, const AnsiString& Ident, int Value);
    void WriteBool(const AnsiString& Section, const AnsiString& Ident, bool Value);

    // From BeginUpdate on, writes change only the copy in memory; UpdateFile then writes the
    // file once (raising as the writes do) and ends the batch.
    void BeginUpdate() { FDeferred = true; }
    void UpdateFile();

private:
    int FindSection(const AnsiString& Section) const;  // line index, -1 when absent
    int FindKey(int sectionLine, const AnsiString& Ident) const;
    // A section or key name of the file (UTF-8 in a file with the mark) against a name asked for.
    bool NameIs(const AnsiString& InFile, const AnsiString& Name) const;
    static bool KeyOfLine(const AnsiString& line, AnsiString& key, AnsiString& value);
    void Save();

    AnsiString FFileName;
    std::vector<AnsiString> FLines;
    bool FUnreadable = false;
    bool FUtf8 = false;
    bool FDeferred = false;
    bool FChanged = false;
};
