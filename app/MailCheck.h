// The mail check's own state and rules: which listed mails to fetch and in which order, which
// deletions are due, which mails failed earlier in this run, and the mail whose end the server
// has not yet shown. No widgets and no sockets: the main window drives it (Unit1Fetch.cpp).
#pragma once

#include "SysUtils.h"
#include "WkPop3.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

// A mail larger than this is left on the server (by its listed size, or once its text passes it).
constexpr int64_t MaxMailBytes = WkMaxPop3MessageBytes;

// One mail of the server's listing.
struct TListedMail {
    int Number = 0;
    AnsiString Uidl;
    int64_t Size = -1;  // the listed size; -1: not listed
    bool operator==(const TListedMail& o) const { return Number == o.Number && Uidl == o.Uidl && Size == o.Size; }
};

// A mail whose retrieval ended a check (or failed to be stored) earlier in this run.
struct TFailedMail {
    int Failures = 0;
    int64_t Order = 0;      // when it first failed: earlier failures are tried first
    bool TooLarge = false;  // its text passed MaxMailBytes: not asked for again
};

struct TCheckPlan {
    std::vector<TListedMail> Fetch;     // in the order to fetch
    std::vector<int> Deletes;           // DELE due for marks of earlier checks
    std::vector<TListedMail> TooLarge;  // left on the server, named in the check's note
};

// Reads the UIDL lines ("number id") and the LIST lines ("number size") into one listing, in
// the server's order. A line whose number is not a positive decimal that fits an int, or whose
// id is empty or holds bytes outside 0x21-0x7E, is left out.
std::vector<TListedMail> ReadListing(const std::vector<AnsiString>& UidlLines,
                                     const std::vector<AnsiString>& ListLines);

// Plans a check. Stored: the ids in the index. Marks: ids marked for deletion that are stored,
// with their stored file's size. Failed: the remembered failures.
// - Fetched: each id not stored, once, from the end of the listing towards its start; those
//   that failed before come last (earliest failure first); over MaxMailBytes: not fetched.
// - Deletes: a marked id is deleted only when the listing gives it exactly once with the size
//   of its stored file.
TCheckPlan PlanCheck(const std::vector<TListedMail>& Listing, const std::set<AnsiString>& Stored,
                     const std::map<AnsiString, int64_t>& Marks, const std::map<AnsiString, TFailedMail>& Failed);

// The state of one check, and what the run remembers between checks.
class TMailCheck {
public:
    void Begin(bool Deleting);
    bool Deleting() const { return FDeleting; }
    void SetUidlLines(std::vector<AnsiString> Lines) { FUidlLines = std::move(Lines); }
    // The LIST lines: with the UIDL lines before them, the listing.
    void SetListLines(const std::vector<AnsiString>& Lines);
    const TCheckPlan& Plan(const std::set<AnsiString>& Stored, const std::map<AnsiString, int64_t>& Marks);
    const TCheckPlan& CurrentPlan() const { return FPlan; }
    std::set<AnsiString> ListedIds() const;
    int NewCount() const { return int(FPlan.Fetch.size()); }

    // The mail asked for now, and those after it.
    bool HasNext() const { return FNext < FPlan.Fetch.size(); }
    const TListedMail& Next() const { return FPlan.Fetch[FNext]; }
    // The next mail is one that failed before: the mail before it is confirmed first.
    bool NextFailedBefore() const { return HasNext() && FFailed.count(Next().Uidl) > 0; }
    int Left() const { return int(FPlan.Fetch.size() - FNext); }
    // The mail asked for is done (stored or skipped); moves on, passing over mails not smaller
    // than a mail that could not be stored.
    void Advance();
    bool Asked() const { return FAsked; }
    void SetAsked(bool Value) { FAsked = Value; }

    // A stored mail that waits for the server's next status line before it counts.
    struct TUnconfirmed {
        TListedMail Mail;
        int FileNumber = 0;
        AnsiString Date, Sender, Subject;
        bool KeepOnServer = false;  // no DELE (the text did not decode)
    };
    void SetUnconfirmed(const TUnconfirmed& U) {
        FUnconfirmed = U;
        FHasUnconfirmed = true;
    }
    bool HasUnconfirmed() const { return FHasUnconfirmed; }
    TUnconfirmed TakeUnconfirmed() {
        FHasUnconfirmed = false;
        return FUnconfirmed;
    }

    // DELE numbers to send at the next command.
    std::vector<int> DeletesDue;
    // Status lines still due before the reply of the command sent last.
    int StatusLinesDue = 0;
    int Fetched = 0;
    int Failed = 0;  // mails of this check not fetched (refused, failed, too large)

    // Remembers a mail whose retrieval failed; TooLarge: not asked for again.
    void RememberFailure(const AnsiString& Uidl, bool TooLarge);
    // The mail asked for passed MaxMailBytes inside its retrieval: named in the check's note.
    void RetrievalTooLarge();
    // A store failed for this mail: for the rest of the check only smaller mails are tried.
    void StoreFailed(const TListedMail& Mail);
    void Forget(const AnsiString& Uidl) { FFailed.erase(Uidl); }
    const std::map<AnsiString, TFailedMail>& Failures() const { return FFailed; }

private:
    bool FDeleting = false;
    std::vector<AnsiString> FUidlLines;
    std::vector<TListedMail> FListing;
    TCheckPlan FPlan;
    size_t FNext = 0;
    bool FAsked = false;
    int64_t FSizeBound = -1;  // -1: none
    bool FHasUnconfirmed = false;
    TUnconfirmed FUnconfirmed;
    std::map<AnsiString, TFailedMail> FFailed;
    int64_t FFailureOrder = 0;
};
