// Header collection: items, lookup, the header-line parser and the two name tables.
#include <utility>

#include "WkMsg.h"

// Rows follow the same order as the lower-case names in TWkMessage::CheckAllHeaders, which turns a
// row index straight into a TWkHeaderTypes value. "X-" is a prefix row, not a full name.
const TWkHeaderInfo WkHeaderXRef[24] = {
    {htBCC, "BCC"},
    {htCC, "CC"},
    {htControl, "Control"},
    {htDate, "Date"},
    {htDispositionNotify, "Disposition-Notification-To"},
    {htFollowUp, "Followup-To"},
    {htFrom, "From"},
    {htInReplyTo, "In-Reply-To"},
    {htKeywords, "Keywords"},
    {htMessageID, "Message-ID"},
    {htNewsgroups, "Newsgroups"},
    {htNNTPPostingHost, "NNTP-Posting-Host"},
    {htOrganization, "Organization"},
    {htPath, "Path"},
    {htPostingHost, "Posting-Host"},
    {htReceived, "Received"},
    {htReferences, "References"},
    {htReplyTo, "Reply-To"},
    {htReturnPath, "Return-Path"},
    {htSender, "Sender"},
    {htSubject, "Subject"},
    {htTo, "To"},
    {htUserFields, "X-"},
    {htXWirekit, "X-Wirekit"},
};

// DecodeMessageLines marks the items of these names as properties when the message is MIME.
const char* const WkMimeHeaderNames[6] = {
    "Content-Type",        "MIME-Version", "Content-Transfer-Encoding",
    "Content-Description", "Content-ID",   "Content-Disposition",
};

// Each item owns its value list, created here and deleted in the destructor.
TWkHeaderItem::TWkHeaderItem(TCollection* Collection) : TCollectionItem(Collection), Value(new TStringList) {}

TWkHeaderItem::~TWkHeaderItem() { delete Value; }

// HasHeader and CheckAllHeaders compare against NameL, so it must stay the lower-case form of
// Name, as LoadHeaders also keeps it.
void TWkHeaderItem::SetName(const AnsiString& AName) {
    Name = AName;
    NameL = LowerCase(AName);
}

// The lines are copied, not the list taken. Passing the item's own list does nothing, since
// clearing first would empty the source. A null list leaves the value empty.
void TWkHeaderItem::SetValue(TStringList* AValue) {
    if (AValue == Value) return;
    Value->Clear();
    if (AValue) Value->AddStrings(*AValue);
}

TWkHeaderCollection::TWkHeaderCollection(TPersistent* AOwner) : FOwner(AOwner) {}

TCollectionItem* TWkHeaderCollection::NewItem() { return new TWkHeaderItem(this); }

TWkHeaderItem* TWkHeaderCollection::Add() { return static_cast<TWkHeaderItem*>(NewItem()); }

TWkHeaderItem* TWkHeaderCollection::GetItem(int Index) const {
    return static_cast<TWkHeaderItem*>(TCollection::GetItem(Index));
}

void TWkHeaderCollection::SetItem(int Index, TWkHeaderItem* Item) {
    // The item has no assignment of its own: the platform's default raises.
    GetItem(Index)->Assign(Item);
}

// Compares the argument, lowered character by character, with each stored NameL and returns the
// first matching index, or -1. For example, "SUBJECT" matches an item named "Subject".
int TWkHeaderCollection::HasHeader(const AnsiString& Name) const {
    const size_t len = Name.size();
    for (int i = 0, n = Count(); i < n; ++i) {
        const AnsiString& l = GetItem(i)->NameL;
        if (l.size() != len) continue;
        size_t k = 0;
        while (k < len && l[k] == LowerChar(Name[k])) ++k;
        if (k == len) return i;
    }
    return -1;
}

// Target is cleared first, so an absent header leaves it empty. Only the first item of that name
// is copied.
void TWkHeaderCollection::HeaderByName(const AnsiString& Name, TStringList* Target) const {
    Target->Clear();
    int i = HasHeader(Name);
    if (i >= 0) Target->AddStrings(*GetItem(i)->Value);
}

namespace {

// A name runs up to the colon or up to the first blank or control character.
inline bool IsNameChar(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E && u != ':';
}

// Appends s[b, end) trimmed of white space to out.
void AppendTrimmed(AnsiString& out, std::string_view s, size_t b) { out += TrimView(s.substr(b)); }

// A line starting with a space or tab folds into the header above it.
inline bool IsContinuation(std::string_view l) { return !l.empty() && (l[0] == ' ' || l[0] == '\t'); }

}  // namespace

// The views point into the strings of Lines, so Lines must not change while parsing. A null list
// parses nothing but still clears unless Append is set.
void TWkHeaderCollection::LoadHeaders(TStringList* Lines, bool Append) {
    std::vector<std::string_view> views;
    if (Lines) {
        views.reserve(Lines->Lines().size());
        for (const AnsiString& l : Lines->Lines()) views.emplace_back(l);
    }
    LoadHeaders(views.data(), views.size(), Append);
}

// A line starting with name characters opens an item, and the continuation lines after it are
// joined into one value line. A line with no name at its start, such as a stray continuation, is
// skipped.
void TWkHeaderCollection::LoadHeaders(const std::string_view* lines, size_t n, bool Append) {
    if (!Append) Clear();
    size_t i = 0;
    while (i < n) {
        std::string_view line = lines[i];
        size_t len = 0;
        while (len < line.size() && IsNameChar(line[len])) ++len;
        if (len == 0) {
            ++i;
            continue;
        }
        TWkHeaderItem* item = Add();
        item->Name.assign(line.data(), len);
        item->NameL = item->Name;
        for (char& c : item->NameL) c = LowerChar(c);
        // The one character after the name (usually the colon) is passed over.
        size_t from = len + 1;
        AnsiString value;
        ++i;
        if (i < n && IsContinuation(lines[i])) {
            AnsiString joined;
            // The last trim removes the leading blanks of the first part. For example, "Subject:
            // a" followed by " b" gives " a\tb", which becomes "a\tb".
            if (from < line.size()) joined.assign(line.data() + from, line.size() - from);
            for (; i < n && IsContinuation(lines[i]); ++i) {
                joined += '\t';
                AppendTrimmed(joined, lines[i], 0);
            }
            AppendTrimmed(value, joined, 0);
        } else if (from < line.size()) {
            AppendTrimmed(value, line, from);
        }
        // An item gets a value line even when it is empty: "Subject:" alone gives one empty line.
        item->Value->Add(std::move(value));
    }
}
