/*
 * Implements TStrings over a single vector of strings. Index access is checked against Count,
 * name=value lookups split each line at its first '=', and the list converts to and from one CR LF
 * text, which the stream and file loaders use.
 */
#include "StringList.h"

#include "Stream.h"

#include <utility>

// Every out-of-range index raises through here, with the bad index in the message.
[[noreturn]] static void StringsIndexError(int index) {
    throw EStringListError(Format("List index out of bounds (%d)", index));
}

const AnsiString& TStrings::Get(int index) const {
    if (index < 0 || index >= Count()) StringsIndexError(index);
    return FLines[size_t(index)];
}

void TStrings::Put(int index, const AnsiString& s) {
    if (index < 0 || index >= Count()) StringsIndexError(index);
    FLines[size_t(index)] = s;
}

int TStrings::Add(const AnsiString& s) {
    FLines.push_back(s);
    return Count() - 1;
}

int TStrings::Add(AnsiString&& s) {
    FLines.push_back(std::move(s));
    return Count() - 1;
}

void TStrings::Insert(int index, const AnsiString& s) {
    // Count itself is accepted here, which appends at the end.
    if (index < 0 || index > Count()) StringsIndexError(index);
    FLines.insert(FLines.begin() + index, s);
}

void TStrings::Delete(int index) {
    if (index < 0 || index >= Count()) StringsIndexError(index);
    FLines.erase(FLines.begin() + index);
}

void TStrings::Clear() { FLines.clear(); }

void TStrings::Exchange(int a, int b) {
    if (a < 0 || a >= Count()) StringsIndexError(a);
    if (b < 0 || b >= Count()) StringsIndexError(b);
    std::swap(FLines[size_t(a)], FLines[size_t(b)]);
}

int TStrings::IndexOf(const AnsiString& s) const {
    for (size_t i = 0; i < FLines.size(); ++i)
        if (SameText(FLines[i], s)) return int(i);
    return -1;
}

void TStrings::AddStrings(const TStrings& other) {
    if (&other == this) {
        // Inserting a vector's own range into itself is undefined once the vector reallocates,
        // hence the copy.
        const std::vector<AnsiString> copy = FLines;  // a list added to itself doubles once
        FLines.insert(FLines.end(), copy.begin(), copy.end());
        return;
    }
    FLines.insert(FLines.end(), other.FLines.begin(), other.FLines.end());
}

void TStrings::Assign(const TStrings& other) {
    if (&other == this) return;
    FLines = other.FLines;
}

void TStrings::Assign(TPersistent* Source) {
    // Only another TStrings is copied; any other source goes to the base TPersistent::Assign.
    if (auto* s = dynamic_cast<TStrings*>(Source)) {
        Assign(*s);
        return;
    }
    TPersistent::Assign(Source);
}

AnsiString TStrings::GetText() const {
    size_t total = 0;
    // Two bytes per line for the CR LF, so the result is allocated once.
    for (const auto& l : FLines) total += l.size() + 2;
    AnsiString r;
    r.reserve(total);
    for (const auto& l : FLines) {
        r += l;
        r += "\r\n";
    }
    return r;
}

void TStrings::SetText(const AnsiString& text) {
    Clear();
    const char* p = text.data();
    const size_t n = text.size();
    // The lines are counted first: a list of 100,000 lines then grows once, not by copies.
    size_t lines = 0;
    // A CR directly followed by LF is not counted, so a CR LF pair counts as one end, and the +1
    // below makes room for an unterminated last line. For "a\r\nb\rc" this counts 2 ends and
    // reserves 3 lines: a, b and c.
    for (size_t i = 0; i < n; ++i)
        if (p[i] == '\n' || (p[i] == '\r' && (i + 1 == n || p[i + 1] != '\n'))) ++lines;
    FLines.reserve(lines + 1);
    size_t i = 0, start = 0;
    while (i < n) {
        const char c = p[i];
        if (c == '\r' || c == '\n') {
            FLines.emplace_back(p + start, i - start);
            // Skips the LF of a CR LF pair, so it does not end a second, empty line.
            if (c == '\r' && i + 1 < n && p[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    // Only text after the last line end adds a line, so "a\n" yields one line and "" yields none.
    if (start < n) FLines.emplace_back(p + start, n - start);
}

AnsiString TStrings::Names(int index) const {
    const AnsiString& s = Get(index);
    size_t p = s.find('=');
    return p == AnsiString::npos ? AnsiString() : s.substr(0, p);
}

int TStrings::IndexOfName(const AnsiString& name) const {
    for (size_t i = 0; i < FLines.size(); ++i) {
        size_t p = FLines[i].find('=');
        if (p != AnsiString::npos && SameText(FLines[i].substr(0, p), name)) return int(i);
    }
    return -1;
}

AnsiString TStrings::Values(const AnsiString& name) const {
    int i = IndexOfName(name);
    if (i < 0) return AnsiString();
    const AnsiString& s = FLines[size_t(i)];
    // IndexOfName only matches lines that hold '=', so this find cannot miss.
    return s.substr(s.find('=') + 1);
}

void TStrings::LoadFromStream(TStream* stream) {
    int64_t size = stream->GetSize() - stream->GetPosition();
    AnsiString buf;
    if (size > 0) {
        buf.resize(size_t(size));
        // Uses Read rather than ReadBuffer, so a short read is kept as it is instead of raising.
        int64_t got = stream->Read(&buf[0], size);
        buf.resize(size_t(got < 0 ? 0 : got));
    }
    SetText(buf);
}

void TStrings::SaveToStream(TStream* stream) const {
    AnsiString t = GetText();
    stream->WriteBuffer(t.data(), int64_t(t.size()));
}

void TStrings::LoadFromFile(const AnsiString& path) { SetText(ReadFileToString(path)); }

void TStrings::SaveToFile(const AnsiString& path) const { WriteFileAtomic(path, GetText()); }
