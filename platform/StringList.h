// String lists: TStrings and its concrete TStringList.
#pragma once

#include <vector>

#include "Persistent.h"
#include "SysUtils.h"

class TStream;

// Ordered list of strings with an optional object per line.
// IndexOf ignores case; the text form ends every line with CR LF; setting the
// text splits at CR LF, a lone CR or a lone LF (a final line end adds no line).
class TStrings : public TPersistent {
public:
    TStrings() = default;
    const char* ClassName() const override { return "TStringList"; }

    int Count() const { return int(FLines.size()); }
    int GetCount() const { return Count(); }
    const AnsiString& Get(int index) const;  // EStringListError "List index out of bounds (%d)"
    void Put(int index, const AnsiString& s);
    const AnsiString& operator[](int index) const { return Get(index); }

    int Add(const AnsiString& s);  // never splits
    int Add(AnsiString&& s);       // the same, taking the text over
    void Insert(int index, const AnsiString& s);
    void Delete(int index);
    void Clear();
    void Exchange(int a, int b);
    int IndexOf(const AnsiString& s) const;  // ignoring A-Z case, -1 when absent
    void AddStrings(const TStrings& other);
    void Assign(TPersistent* Source) override;
    void Assign(const TStrings& other);

    AnsiString GetText() const;
    void SetText(const AnsiString& text);
    AnsiString Text() const { return GetText(); }

    // "name=value" helpers (first "=" splits).
    AnsiString Names(int index) const;
    AnsiString Values(const AnsiString& name) const;
    int IndexOfName(const AnsiString& name) const;

    void LoadFromStream(TStream* stream);  // from the stream's position to its end
    void SaveToStream(TStream* stream) const;
    void LoadFromFile(const AnsiString& path);      // EFOpenError when it cannot be read
    void SaveToFile(const AnsiString& path) const;  // written whole, then renamed into place

    std::vector<AnsiString>& Lines() { return FLines; }
    const std::vector<AnsiString>& Lines() const { return FLines; }

private:
    std::vector<AnsiString> FLines;
};

class TStringList : public TStrings {};
