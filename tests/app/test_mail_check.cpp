// The check's plan: from the server's listing, the stored ids, the delete marks and the
// mails that failed earlier, which mails are fetched in which order and which DELEs are due.
#include "MailCheck.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<AnsiString>;
using Numbers = std::vector<int>;

Numbers NumbersOf(const std::vector<TListedMail>& Mails) {
    Numbers out;
    for (const TListedMail& m : Mails) out.push_back(m.Number);
    return out;
}

const AnsiString Cap = IntToStr(MaxMailBytes), OverCap = IntToStr(MaxMailBytes + 1);

TEST(MailCheckPlan, FetchOrderDeletesAndMailsLeftOnTheServer) {
    struct Case {
        const char* name;
        Lines uidl, list;
        std::set<AnsiString> stored;
        std::map<AnsiString, int64_t> marks;  // the size each mark names
        std::map<AnsiString, TFailedMail> failed;
        Numbers fetch, remembered, deletes, tooLarge;
    } cases[] = {
        {"new mails come from the end of the list",
         {"1 a", "2 b", "3 c"},
         {"1 10", "2 10", "3 10"},
         {"b"},
         {},
         {},
         {3, 1},
         {},
         {},
         {}},
        {"a repeated id is fetched once, as first listed",
         {"1 a", "2 b", "3 a"},
         {"1 10", "2 10", "3 10"},
         {},
         {},
         {},
         {2, 1},
         {},
         {},
         {}},
        {"ids are compared exactly", {"1 a", "2 A"}, {"1 10", "2 10"}, {"a"}, {}, {}, {2}, {}, {}, {}},
        {"unusable ids are skipped",
         {"1 ok", "2 has space",
          "3 \x01"
          "ctl",
          "4 ", "5", "x6 bad"},
         {"1 10", "2 10", "3 10", "4 10", "5 10", "6 10"},
         {},
         {},
         {},
         {1},
         {},
         {},
         {}},
        {"numbers 0 and past 2^31 are skipped",
         {"0 zero", "2147483648 big", "4294967297 wraps", "-1 minus", "2147483647 max"},
         {"0 1", "2147483648 1", "2147483647 1"},
         {},
         {},
         {},
         {2147483647},
         {},
         {},
         {}},
        {"a marked mail still listed with the size its mark names is deleted",
         {"1 m", "2 n"},
         {"1 100", "2 5"},
         {"m"},
         {{"m", 100}},
         {},
         {2},
         {},
         {1},
         {}},
        // A server that counts LF line ends lists 98 for a stored file of 100: the mark kept 98.
        {"the listed size a mark kept, not the stored file's",
         {"1 m"},
         {"1 98"},
         {"m"},
         {{"m", 98}},
         {},
         {},
         {},
         {1},
         {}},
        {"a marked mail whose listed size differs stays", {"1 m"}, {"1 99"}, {"m"}, {{"m", 100}}, {}, {}, {}, {}, {}},
        {"a marked mail without a listed size stays", {"1 m"}, {}, {"m"}, {{"m", 100}}, {}, {}, {}, {}, {}},
        {"a marked id listed twice stays", {"1 m", "2 m"}, {"1 100", "2 100"}, {"m"}, {{"m", 100}}, {}, {}, {}, {}, {}},
        // An old mark (no size written) whose stored file is gone names no size.
        {"a mark that names no size stays", {"1 m"}, {"1 100"}, {"m"}, {{"m", -1}}, {}, {}, {}, {}, {}},
        {"a remembered mail waits for a session of its own",
         {"1 a", "2 b", "3 c"},
         {"1 1", "2 1", "3 1"},
         {},
         {},
         {{"c", TFailedMail{1, 1, false}}},
         {2, 1},
         {3},
         {},
         {}},
        {"remembered mails by their latest failure, the last one last",
         {"1 a", "2 b", "3 c"},
         {"1 1", "2 1", "3 1"},
         {},
         {},
         {{"a", TFailedMail{1, 2, false}}, {"c", TFailedMail{3, 1, false}}},
         {2},
         {3, 1},
         {},
         {}},
        {"only remembered mails: the first session fetches none",
         {"1 a", "2 b"},
         {"1 1", "2 1"},
         {},
         {},
         {{"a", TFailedMail{4, 9, false}}, {"b", TFailedMail{1, 3, false}}},
         {},
         {2, 1},
         {},
         {}},
        {"a mail over the size cap stays on the server",
         {"1 a", "2 b"},
         {"1 " + OverCap, "2 " + Cap},
         {},
         {},
         {},
         {2},
         {},
         {},
         {1}},
        {"a mail that outgrew the cap in its retrieval is not asked for again",
         {"1 a", "2 b"},
         {"1 10", "2 10"},
         {},
         {},
         {{"a", TFailedMail{1, 1, true}}},
         {2},
         {},
         {},
         {1}},
        {"sizes after the number may carry more", {"1 a"}, {"1 10 extra"}, {}, {}, {}, {1}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const TCheckPlan plan = PlanCheck(ReadListing(c.uidl, c.list), c.stored, c.marks, c.failed);
        EXPECT_EQ(NumbersOf(plan.Fetch), c.fetch) << c.name;
        EXPECT_EQ(NumbersOf(plan.Remembered), c.remembered) << c.name;
        EXPECT_EQ(NumbersOf(plan.Deletes), c.deletes) << c.name;
        EXPECT_EQ(NumbersOf(plan.TooLarge), c.tooLarge) << c.name;
    }
}

// The asked mails of one session of a check, in order, as the window would go through them:
// "fail" ends the session there (the mail is remembered), otherwise the mail is fetched.
struct TSessionRun {
    Numbers asked;
    bool secondDue = false;
};
TSessionRun RunSession(TMailCheck& Check, const Lines& Uidl, const Lines& List, std::set<AnsiString>& Stored,
                       const std::set<AnsiString>& Failing) {
    TSessionRun run;
    Check.SetUidlLines(Uidl);
    Check.SetListLines(List);
    Check.Plan(Stored, {});
    for (; Check.HasNext(); Check.Advance()) {
        run.asked.push_back(Check.Next().Number);
        if (Failing.count(Check.Next().Uidl)) {
            Check.RememberFailure(Check.Next().Uidl, false);
            return run;  // the check ends before QUIT
        }
        Stored.insert(Check.Next().Uidl);
        Check.Forget(Check.Next().Uidl);
    }
    run.secondDue = Check.SecondSessionDue();
    return run;
}

TEST(MailCheckPlan, RememberedMailsComeInASecondSessionByTheirLatestFailure) {
    // Five mails; "bad" (3) fails at every check, "glitch" (1) in the first two checks only.
    // The good ones are fetched in each check's first session, which then ends with QUIT; the
    // second session asks for the remembered ones, the one that failed last going last.
    const Lines uidl = {"1 glitch", "2 g2", "3 bad", "4 g4", "5 g5"};
    const Lines list = {"1 10", "2 10", "3 10", "4 10", "5 10"};
    std::set<AnsiString> stored;
    TMailCheck check;
    struct Round {
        Numbers first, second;
    } rounds[] = {
        {{5, 4, 3}, {}},  // bad is cut: the check ends, glitch not yet asked for
        {{2, 1}, {}},     // glitch is cut in the first session (it was not remembered)
        {{}, {3}},        // bad failed before glitch: bad first, cut again
        {{}, {1, 3}},     // now glitch failed earlier: it arrives, then bad is cut
    };
    for (int k = 0; k < 4; ++k) {
        check.Begin(true);
        std::set<AnsiString> failing = {"bad"};
        if (k < 2) failing.insert("glitch");
        const TSessionRun first = RunSession(check, uidl, list, stored, failing);
        EXPECT_EQ(first.asked, rounds[k].first) << k;
        TSessionRun second;
        if (first.secondDue) {
            check.BeginSecondSession();
            EXPECT_EQ(check.Session(), 2);
            second = RunSession(check, uidl, list, stored, failing);
            EXPECT_FALSE(second.secondDue);
        }
        EXPECT_EQ(second.asked, rounds[k].second) << k;
    }
    EXPECT_EQ(stored, (std::set<AnsiString>{"g2", "g4", "g5", "glitch"}));
}

TEST(MailCheckPlan, TheSecondSessionFindsTheRememberedMailsUnderTheirNewNumbers) {
    TMailCheck check;
    check.RememberFailure("r1", false);
    check.RememberFailure("r2", false);
    check.RememberFailure("r1", false);  // r1 failed last
    check.Begin(true);
    check.SetUidlLines({"1 n", "2 r1", "3 d", "4 r2"});
    check.SetListLines({"1 5", "2 5", "3 7", "4 5"});
    check.Plan({"d"}, {{"d", 7}});
    EXPECT_EQ(check.NewCount(), 3);
    EXPECT_EQ(check.Left(), 3);
    ASSERT_TRUE(check.HasNext());
    EXPECT_EQ(check.Next().Number, 1);
    EXPECT_FALSE(check.NextFailedBefore());
    EXPECT_EQ(NumbersOf(check.DeletesDue), Numbers{3});
    check.DeleteSent(check.DeletesDue[0]);
    check.DeleteAnswered(true);
    check.DeletesDue.clear();
    check.Advance();
    EXPECT_FALSE(check.HasNext());
    EXPECT_EQ(check.Left(), 2);
    EXPECT_TRUE(check.SecondSessionDue());
    // The QUIT's "+OK": the DELEs of the session went through.
    EXPECT_EQ(check.TakeDeletesAccepted(), std::set<AnsiString>{"d"});
    EXPECT_TRUE(check.TakeDeletesAccepted().empty());
    check.BeginSecondSession();
    // The server renumbered after its deletions; a mail new since waits for the next check.
    check.SetUidlLines({"1 n", "2 r1", "3 r2", "4 late"});
    check.SetListLines({"1 5", "2 5", "3 5", "4 5"});
    check.Plan({"d", "n"}, {});
    EXPECT_FALSE(check.SecondSessionDue());
    EXPECT_EQ(check.NewCount(), 3);
    ASSERT_TRUE(check.HasNext());
    EXPECT_EQ(check.Next().Number, 3);  // r2, then r1 which failed last
    EXPECT_TRUE(check.NextFailedBefore());
    EXPECT_EQ(check.Left(), 2);
    check.Advance();
    ASSERT_TRUE(check.HasNext());
    EXPECT_EQ(check.Next().Number, 2);
    check.Advance();
    EXPECT_FALSE(check.HasNext());
}

TEST(MailCheckPlan, OnlyTheDelesTheServerAcceptedDropTheirMarksAfterQuit) {
    // Each reply answers the oldest DELE not yet answered; "-" a refusal, "+" an acceptance.
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // "send id", "+", "-"
        std::set<AnsiString> accepted;
    } cases[] = {
        {"all accepted", {"send a", "send b", "+", "+"}, {"a", "b"}},
        {"the first refused", {"send a", "send b", "-", "+"}, {"b"}},
        {"the last refused", {"send a", "+", "send b", "send c", "+", "-"}, {"a", "b"}},
        {"sent in batches, answered between", {"send a", "send b", "+", "send c", "-", "+"}, {"a", "c"}},
        {"no reply yet: not done", {"send a", "send b", "+"}, {"a"}},
        {"a reply with no DELE due counts for none", {"+", "send a", "-"}, {}},
    };
    for (const Case& c : cases) {
        TMailCheck check;
        check.Begin(true);
        for (const std::string& step : c.steps) {
            if (step.rfind("send ", 0) == 0)
                check.DeleteSent({1, step.substr(5), 10});
            else
                check.DeleteAnswered(step == "+");
        }
        EXPECT_EQ(check.TakeDeletesAccepted(), c.accepted) << c.name;
    }
    // A session that ended with DELEs unanswered: the next one pairs its replies afresh.
    TMailCheck check;
    check.Begin(true);
    check.DeleteSent({1, "old", 10});
    check.BeginSecondSession();
    check.DeleteSent({1, "new", 10});
    check.DeleteAnswered(true);
    EXPECT_EQ(check.TakeDeletesAccepted(), std::set<AnsiString>{"new"});
    check.DeleteSent({2, "left", 10});
    check.Begin(true);
    check.DeleteAnswered(true);
    EXPECT_TRUE(check.TakeDeletesAccepted().empty());
}

TEST(MailCheckPlan, AMailThatFailedInTheFirstSessionIsCountedOnce) {
    // "r" failed in an earlier check; in this one "b" (50 bytes) cannot be stored, so "a" (100)
    // is passed over. The second session asks for "r" when it is smaller than "b", never for
    // "b" again, and counts each mail not fetched once.
    struct Case {
        const char* r;
        Numbers askedSecond;
        int failed;
    } cases[] = {{"1 10", {1}, 2}, {"1 80", {}, 3}};
    for (const Case& c : cases) {
        TMailCheck check;
        check.RememberFailure("r", false);
        check.Begin(false);
        check.SetUidlLines({"1 r", "2 a", "3 b"});
        check.SetListLines({c.r, "2 100", "3 50"});
        check.Plan({}, {});
        ASSERT_TRUE(check.HasNext());
        ASSERT_EQ(check.Next().Uidl, "b");
        check.StoreFailed(check.Next());
        ++check.Failed;  // as the window counts it
        check.Advance();
        EXPECT_FALSE(check.HasNext()) << c.r;
        ASSERT_TRUE(check.SecondSessionDue()) << c.r;
        check.BeginSecondSession();
        check.SetUidlLines({"1 r", "2 a", "3 b"});
        check.SetListLines({c.r, "2 100", "3 50"});
        check.Plan({}, {});
        Numbers asked;
        for (; check.HasNext(); check.Advance()) asked.push_back(check.Next().Number);
        EXPECT_EQ(asked, c.askedSecond) << c.r;
        EXPECT_EQ(check.Failed, c.failed) << c.r;
    }
}

TEST(MailCheckPlan, AMailTooLargeToFetchIsNamedOnceWhileTheProgramRuns) {
    TMailCheck check;
    const Lines uidl = {"1 big", "2 small"};
    for (int round = 0; round < 3; ++round) {
        check.Begin(false);
        check.SetUidlLines(round < 2 ? uidl : Lines{"1 big", "2 small", "3 huge"});
        check.SetListLines({"1 " + OverCap, "2 5", "3 " + OverCap});
        check.Plan({}, {});
        EXPECT_EQ(NumbersOf(check.CurrentPlan().TooLarge), round < 2 ? Numbers{1} : (Numbers{1, 3}));
        EXPECT_EQ(NumbersOf(check.TakeTooLargeToName()), round == 0   ? Numbers{1}
                                                         : round == 1 ? Numbers{}
                                                                      : Numbers{3})
            << round;
        EXPECT_TRUE(check.TakeTooLargeToName().empty());
    }
}

TEST(MailCheckPlan, ListedSizesAreKeptPerNumber) {
    const std::vector<TListedMail> listing = ReadListing({"2 b", "1 a"}, {"1 100", "2 200"});
    EXPECT_EQ(listing, (std::vector<TListedMail>{{2, "b", 200}, {1, "a", 100}}));
    EXPECT_EQ(ReadListing({"1 a"}, {"1 x"})[0].Size, -1);
}

TEST(MailCheckPlan, AfterAFailedStoreOnlySmallerMailsAreTried) {
    TMailCheck check;
    check.Begin(false);
    check.SetUidlLines({"1 a", "2 b", "3 c", "4 d"});
    check.SetListLines({"1 10", "2 500", "3 50", "4 100"});
    check.Plan({}, {});
    ASSERT_EQ(check.Next().Number, 4);
    check.StoreFailed(check.Next());
    check.Advance();  // 3 (50) is smaller; 2 (500) is not; 1 (10) is
    ASSERT_TRUE(check.HasNext());
    EXPECT_EQ(check.Next().Number, 3);
    check.Advance();
    ASSERT_TRUE(check.HasNext());
    EXPECT_EQ(check.Next().Number, 1);
    check.Advance();
    EXPECT_FALSE(check.HasNext());
    EXPECT_EQ(check.Failed, 1);
    // The failed mail is remembered for the next check, and tried last there.
    check.Begin(false);
    check.SetUidlLines({"1 a", "4 d"});
    check.SetListLines({"1 10", "4 100"});
    const TCheckPlan& plan = check.Plan({}, {});
    EXPECT_EQ(NumbersOf(plan.Fetch), Numbers{1});
    EXPECT_EQ(NumbersOf(plan.Remembered), Numbers{4});
}

TEST(MailCheckPlan, ServerTexts) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"mail.example.com", true}, {"127.0.0.1:110", true}, {"host:1", true},    {"host:65535", true},
        {" host:110 ", true},       {"::1", true},           {"[::1]:995", true}, {"host:", false},
        {"host:99999", false},      {"host:0", false},       {":110", false},     {"", false},
        {"host:+110", false},       {"host:110x", false},    {"[::1]x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsHostText(c.text), c.ok) << c.text;
}

}  // namespace
