#include "MailCheck.h"

#include <algorithm>
#include <climits>
#include <unordered_map>

namespace {

// RFC 1939 unique ids: 1 to 70 characters in 0x21..0x7E. Longer ones are taken too.
bool IsUsableUidl(const AnsiString& Uidl) {
    if (Uidl.empty()) return false;
    for (unsigned char c : Uidl)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// "number rest": the number (a positive decimal that fits an int) and the rest after one blank.
bool SplitListingLine(const AnsiString& Line, int& Number, AnsiString& Rest) {
    const size_t blank = Line.find(' ');
    if (blank == AnsiString::npos) return false;
    int64_t n = 0;
    if (!ReadDecimal(std::string_view(Line).substr(0, blank), 1, INT_MAX, n)) return false;
    Number = int(n);
    Rest = Line.substr(blank + 1);
    return true;
}

}  // namespace

std::vector<TListedMail> ReadListing(const std::vector<AnsiString>& UidlLines,
                                     const std::vector<AnsiString>& ListLines) {
    std::unordered_map<int, int64_t> sizes;
    for (const AnsiString& line : ListLines) {
        int number = 0;
        AnsiString rest;
        int64_t size = 0;
        // RFC 1939 allows more after the size.
        if (!SplitListingLine(line, number, rest)) continue;
        const size_t end = rest.find(' ');
        if (ReadDecimal(std::string_view(rest).substr(0, end), 0, INT64_MAX, size)) sizes.emplace(number, size);
    }
    std::vector<TListedMail> out;
    for (const AnsiString& line : UidlLines) {
        TListedMail m;
        if (!SplitListingLine(line, m.Number, m.Uidl) || !IsUsableUidl(m.Uidl)) continue;
        auto it = sizes.find(m.Number);
        if (it != sizes.end()) m.Size = it->second;
        out.push_back(m);
    }
    return out;
}

TCheckPlan PlanCheck(const std::vector<TListedMail>& Listing, const std::set<AnsiString>& Stored,
                     const std::map<AnsiString, int64_t>& Marks, const std::map<AnsiString, TFailedMail>& Failed) {
    TCheckPlan plan;
    std::map<AnsiString, int> times;
    for (const TListedMail& m : Listing) ++times[m.Uidl];
    // Marks: only an id listed once, with its stored size, names the stored mail for sure.
    for (const TListedMail& m : Listing) {
        auto mark = Marks.find(m.Uidl);
        if (mark != Marks.end() && times[m.Uidl] == 1 && m.Size >= 0 && m.Size == mark->second)
            plan.Deletes.push_back(m.Number);
    }
    // New mails: once each (the first listed), fetched from the end of the list.
    std::set<AnsiString> pending;
    std::vector<TListedMail> fresh, again;
    for (const TListedMail& m : Listing) {
        if (Stored.count(m.Uidl) || !pending.insert(m.Uidl).second) continue;
        auto failed = Failed.find(m.Uidl);
        if (m.Size > MaxMailBytes || (failed != Failed.end() && failed->second.TooLarge))
            plan.TooLarge.push_back(m);
        else if (failed != Failed.end())
            again.push_back(m);
        else
            fresh.push_back(m);
    }
    plan.Fetch.assign(fresh.rbegin(), fresh.rend());
    std::stable_sort(again.begin(), again.end(), [&](const TListedMail& a, const TListedMail& b) {
        return Failed.at(a.Uidl).Order < Failed.at(b.Uidl).Order;
    });
    plan.Fetch.insert(plan.Fetch.end(), again.begin(), again.end());
    return plan;
}

void TMailCheck::Begin(bool Deleting) {
    FDeleting = Deleting;
    FUidlLines.clear();
    FListing.clear();
    FPlan = TCheckPlan();
    FNext = 0;
    FAsked = false;
    FSizeBound = -1;
    FHasUnconfirmed = false;
    DeletesDue.clear();
    StatusLinesDue = 0;
    Fetched = 0;
    Failed = 0;
}

void TMailCheck::SetListLines(const std::vector<AnsiString>& Lines) { FListing = ReadListing(FUidlLines, Lines); }

const TCheckPlan& TMailCheck::Plan(const std::set<AnsiString>& Stored, const std::map<AnsiString, int64_t>& Marks) {
    FPlan = PlanCheck(FListing, Stored, Marks, FFailed);
    FNext = 0;
    DeletesDue = FPlan.Deletes;
    return FPlan;
}

std::set<AnsiString> TMailCheck::ListedIds() const {
    std::set<AnsiString> ids;
    for (const TListedMail& m : FListing) ids.insert(m.Uidl);
    return ids;
}

void TMailCheck::Advance() {
    FAsked = false;
    if (FNext < FPlan.Fetch.size()) ++FNext;
    // After a store failed for lack of room, only smaller mails can still fit.
    while (FSizeBound >= 0 && FNext < FPlan.Fetch.size() &&
           (FPlan.Fetch[FNext].Size < 0 || FPlan.Fetch[FNext].Size >= FSizeBound)) {
        ++FNext;
        ++Failed;
    }
}

void TMailCheck::RememberFailure(const AnsiString& Uidl, bool TooLarge) {
    TFailedMail& f = FFailed[Uidl];
    if (f.Failures++ == 0) f.Order = ++FFailureOrder;
    f.TooLarge = f.TooLarge || TooLarge;
}

void TMailCheck::StoreFailed(const TListedMail& Mail) {
    RememberFailure(Mail.Uidl, false);
    if (Mail.Size >= 0 && (FSizeBound < 0 || Mail.Size < FSizeBound)) FSizeBound = Mail.Size;
    if (Mail.Size < 0) FSizeBound = 0;
}

void TMailCheck::RetrievalTooLarge() {
    if (!HasNext()) return;
    RememberFailure(Next().Uidl, true);
    FPlan.TooLarge.push_back(Next());
}
