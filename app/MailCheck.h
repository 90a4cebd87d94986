// The mail check's own state and rules: which listed mails to fetch and in which order, which
// deletions are due, which mails failed earlier in this run, and the mail whose end the server
// has not yet shown. No widgets and no sockets: the main window drives it (Unit1Fetch.cpp).
#pragma once

#include "SysUtils.h"
#include "WkPop3.h"

#include <cstdint>
#include <deque>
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
    int64_t Order = 0;      // when it failed last: the mail that failed last is tried last
    bool TooLarge = false;  // its text passed MaxMailBytes: not asked for again
};

struct TCheckPlan {
    // The mails not remembered, in the order to fetch: the first session of the check.
    std::vector<TListedMail> Fetch;
    // The remembered ones, by their latest failure: asked for only in a session of their own,
    // after the first has ended with QUIT, so that none of them keeps the others' DELEs from
    // taking effect.
    std::vector<TListedMail> Remembered;
    std::vector<TListedMail> Deletes;   // DELE due for marks of earlier checks
    std::vector<TListedMail> TooLarge;  // left on the server, named in the check's note
};

// Reads the UIDL lines ("number id") and the LIST lines ("number size") into one listing, in
// the server's order. A line whose number is not a positive decimal that fits an int, or whose
// id is empty or holds bytes outside 0x21-0x7E, is left out.
std::vector<TListedMail> ReadListing(const std::vector<AnsiString>& UidlLines,
                                     const std::vector<AnsiString>& ListLines);

// Plans a check. Stored: the ids in the index. Marks: ids marked for deletion that are stored,
// with the size each mark names (TMailStore::DeletesDue). Failed: the remembered failures.
// - Fetched: each id not stored, once, from the end of the listing towards its start; those
//   that failed before apart, in Remembered (the latest failure last); over MaxMailBytes: not
//   fetched.
// - Deletes: a marked id is deleted only when the listing gives it exactly once with the size
//   its mark names.
TCheckPlan PlanCheck(const std::vector<TListedMail>& Listing, const std::set<AnsiString>& Stored,
                     const std::map<AnsiString, int64_t>& Marks, const std::map<AnsiString, TFailedMail>& Failed);

// The state of one check, and what the run remembers between checks.
class TMailCheck {
public:
    void Begin(bool Deleting);
    bool Deleting() const { return FDeleting; }
    // 1, or 2 for the session of the remembered mails.
    int Session() const { return FSession; }
    // The first session has done its mails and remembered ones are listed: it ends with QUIT
    // and the check goes on in a new session.
    bool SecondSessionDue() const { return FSession == 1 && !FPlan.Remembered.empty(); }
    // After the "+OK" to that QUIT: the next listing plans the remembered mails only.
    void BeginSecondSession();
    void SetUidlLines(std::vector<AnsiString> Lines) { FUidlLines = std::move(Lines); }
    // The LIST lines: with the UIDL lines before them, the listing.
    void SetListLines(const std::vector<AnsiString>& Lines);
    const TCheckPlan& Plan(const std::set<AnsiString>& Stored, const std::map<AnsiString, int64_t>& Marks);
    const TCheckPlan& CurrentPlan() const { return FPlan; }
    std::set<AnsiString> ListedIds() const;
    // The new mails of the check, as its first listing gave them.
    int NewCount() const { return FNewCount; }

    // The mail asked for now, and those after it in this session.
    bool HasNext() const { return FNext < FQueue.size(); }
    const TListedMail& Next() const { return FQueue[FNext]; }
    // The next mail is one that failed before: the mail before it is confirmed first.
    bool NextFailedBefore() const { return HasNext() && FFailed.count(Next().Uidl) > 0; }
    // Mails still to ask for in this check, the second session's included.
    int Left() const;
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

    // DELEs to send with the next command.
    std::vector<TListedMail> DeletesDue;
    // A DELE went out in this session; its reply comes after those of the DELEs sent before.
    void DeleteSent(const TListedMail& Mail) { FDeletesAwaited.push_back(Mail.Uidl); }
    // The reply to the oldest DELE not yet answered. Only an accepted one counts: after a
    // "-ERR" nothing was deleted, the id still names that mail and its mark stays.
    void DeleteAnswered(bool Accepted);
    // The "+OK" to QUIT came: the server has deleted the mails whose DELE it accepted, and
    // their marks are dropped, so that an id it gives another mail later never deletes that
    // mail unfetched.
    std::set<AnsiString> TakeDeletesAccepted();
    // The check's QUIT went out (its reply is the last due); the first session's QUIT, or the
    // check's last.
    bool QuitSent = false;
    // Between the "+OK" to the first session's QUIT and the new session's connect.
    bool BetweenSessions = false;
    // Status lines still due before the reply of the command sent last.
    int StatusLinesDue = 0;
    int Fetched = 0;
    int Failed = 0;     // mails of this check not fetched (refused, failed, too large)
    int Announced = 0;  // fetched mails the new-mail sound has been played for

    // The mails of the plan too large to fetch that were not named yet in this run: each is
    // named once while the program runs, not at every check.
    std::vector<TListedMail> TakeTooLargeToName();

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
    int FSession = 1;
    int FNewCount = 0;
    std::vector<AnsiString> FUidlLines;
    std::vector<TListedMail> FListing;
    TCheckPlan FPlan;
    std::vector<TListedMail> FQueue;  // this session's mails
    size_t FNext = 0;
    bool FAsked = false;
    int64_t FSizeBound = -1;  // -1: none
    bool FHasUnconfirmed = false;
    TUnconfirmed FUnconfirmed;
    std::map<AnsiString, TFailedMail> FFailed;
    std::set<AnsiString> FFailedInCheck;  // failed in this check's first session
    int64_t FFailureOrder = 0;
    std::deque<AnsiString> FDeletesAwaited;  // DELEs sent in this session, not yet answered
    std::set<AnsiString> FDeletesAccepted;
    std::set<AnsiString> FNamedTooLarge;  // named in a note in this run
};
