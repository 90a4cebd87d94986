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
    // Marks: only an id listed once, with the size its mark names, names the stored mail for
    // sure.
    for (const TListedMail& m : Listing) {
        auto mark = Marks.find(m.Uidl);
        if (mark != Marks.end() && times[m.Uidl] == 1 && m.Size >= 0 && m.Size == mark->second)
            plan.Deletes.push_back(m);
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
    // The one that failed last goes last: a mail that fails at every check comes after one
    // that failed only once.
    std::stable_sort(again.begin(), again.end(), [&](const TListedMail& a, const TListedMail& b) {
        return Failed.at(a.Uidl).Order < Failed.at(b.Uidl).Order;
    });
    plan.Remembered = std::move(again);
    return plan;
}

void TMailCheck::Begin(bool Deleting) {
    FDeleting = Deleting;
    FSession = 1;
    FNewCount = 0;
    FUidlLines.clear();
    FListing.clear();
    FPlan = TCheckPlan();
    FQueue.clear();
    FNext = 0;
    FAsked = false;
    FSizeBound = -1;
    FHasUnconfirmed = false;
    FDeletesAwaited.clear();
    FDeletesAccepted.clear();
    FFailedInCheck.clear();
    DeletesDue.clear();
    QuitSent = false;
    BetweenSessions = false;
    StatusLinesDue = 0;
    Fetched = 0;
    Failed = 0;
    Announced = 0;
}

void TMailCheck::BeginSecondSession() {
    // The numbers of the first session mean nothing after its QUIT: the new listing gives them.
    FSession = 2;
    FUidlLines.clear();
    FListing.clear();
    FQueue.clear();
    FNext = 0;
    FAsked = false;
    FHasUnconfirmed = false;
    FDeletesAwaited.clear();
    FDeletesAccepted.clear();
    DeletesDue.clear();
    QuitSent = false;
    StatusLinesDue = 0;
}

int TMailCheck::Left() const {
    const int here = int(FQueue.size() - FNext);
    return FSession == 1 ? here + int(FPlan.Remembered.size()) : here;
}

void TMailCheck::DeleteAnswered(bool Accepted) {
    if (FDeletesAwaited.empty()) return;
    if (Accepted) FDeletesAccepted.insert(FDeletesAwaited.front());
    FDeletesAwaited.pop_front();
}

std::set<AnsiString> TMailCheck::TakeDeletesAccepted() {
    std::set<AnsiString> accepted;
    accepted.swap(FDeletesAccepted);
    return accepted;
}

std::vector<TListedMail> TMailCheck::TakeTooLargeToName() {
    std::vector<TListedMail> out;
    for (const TListedMail& m : FPlan.TooLarge)
        if (FNamedTooLarge.insert(m.Uidl).second) out.push_back(m);
    return out;
}

void TMailCheck::SetListLines(const std::vector<AnsiString>& Lines) { FListing = ReadListing(FUidlLines, Lines); }

const TCheckPlan& TMailCheck::Plan(const std::set<AnsiString>& Stored, const std::map<AnsiString, int64_t>& Marks) {
    FPlan = PlanCheck(FListing, Stored, Marks, FFailed);
    if (FSession == 1) {
        FQueue = FPlan.Fetch;
        FNewCount = int(FPlan.Fetch.size() + FPlan.Remembered.size());
    } else {
        // Only the remembered ones: a mail new since the first listing waits for the next check.
        // One that failed in the first session is not asked for again in this check (it is
        // counted in Failed already).
        FQueue.clear();
        for (const TListedMail& m : FPlan.Remembered)
            if (!FFailedInCheck.count(m.Uidl)) FQueue.push_back(m);
        FPlan.Fetch.clear();
    }
    FNext = 0;
    // After a store failed for lack of room, the second session tries only smaller mails too.
    while (FSizeBound >= 0 && FNext < FQueue.size() && (FQueue[FNext].Size < 0 || FQueue[FNext].Size >= FSizeBound)) {
        ++FNext;
        ++Failed;
    }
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
    if (FNext < FQueue.size()) ++FNext;
    // After a store failed for lack of room, only smaller mails can still fit.
    while (FSizeBound >= 0 && FNext < FQueue.size() && (FQueue[FNext].Size < 0 || FQueue[FNext].Size >= FSizeBound)) {
        ++FNext;
        ++Failed;
    }
}

void TMailCheck::RememberFailure(const AnsiString& Uidl, bool TooLarge) {
    FFailedInCheck.insert(Uidl);
    TFailedMail& f = FFailed[Uidl];
    ++f.Failures;
    f.Order = ++FFailureOrder;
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
