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
        std::map<AnsiString, int64_t> marks;
        std::map<AnsiString, TFailedMail> failed;
        Numbers fetch, deletes, tooLarge;
    } cases[] = {
        {"new mails come from the end of the list",
         {"1 a", "2 b", "3 c"},
         {"1 10", "2 10", "3 10"},
         {"b"},
         {},
         {},
         {3, 1},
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
         {}},
        {"ids are compared exactly", {"1 a", "2 A"}, {"1 10", "2 10"}, {"a"}, {}, {}, {2}, {}, {}},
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
         {}},
        {"numbers 0 and past 2^31 are skipped",
         {"0 zero", "2147483648 big", "4294967297 wraps", "-1 minus", "2147483647 max"},
         {"0 1", "2147483648 1", "2147483647 1"},
         {},
         {},
         {},
         {2147483647},
         {},
         {}},
        {"a marked mail still listed with its size is deleted",
         {"1 m", "2 n"},
         {"1 100", "2 5"},
         {"m"},
         {{"m", 100}},
         {},
         {2},
         {1},
         {}},
        {"a marked mail whose listed size differs stays", {"1 m"}, {"1 99"}, {"m"}, {{"m", 100}}, {}, {}, {}, {}},
        {"a marked mail without a listed size stays", {"1 m"}, {}, {"m"}, {{"m", 100}}, {}, {}, {}, {}},
        {"a marked id listed twice stays", {"1 m", "2 m"}, {"1 100", "2 100"}, {"m"}, {{"m", 100}}, {}, {}, {}, {}},
        {"a mark whose stored file is missing stays", {"1 m"}, {"1 100"}, {"m"}, {{"m", -1}}, {}, {}, {}, {}},
        {"a remembered failure comes last",
         {"1 a", "2 b", "3 c"},
         {"1 1", "2 1", "3 1"},
         {},
         {},
         {{"c", TFailedMail{1, 1, false}}},
         {2, 1, 3},
         {},
         {}},
        {"earlier failures first",
         {"1 a", "2 b", "3 c"},
         {"1 1", "2 1", "3 1"},
         {},
         {},
         {{"a", TFailedMail{1, 2, false}}, {"c", TFailedMail{3, 1, false}}},
         {2, 3, 1},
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
         {1}},
        {"a mail that outgrew the cap in its retrieval is not asked for again",
         {"1 a", "2 b"},
         {"1 10", "2 10"},
         {},
         {},
         {{"a", TFailedMail{1, 1, true}}},
         {2},
         {},
         {1}},
        {"sizes after the number may carry more", {"1 a"}, {"1 10 extra"}, {}, {}, {}, {1}, {}, {}},
    };
    for (const Case& c : cases) {
        const TCheckPlan plan = PlanCheck(ReadListing(c.uidl, c.list), c.stored, c.marks, c.failed);
        EXPECT_EQ(NumbersOf(plan.Fetch), c.fetch) << c.name;
        EXPECT_EQ(plan.Deletes, c.deletes) << c.name;
        EXPECT_EQ(NumbersOf(plan.TooLarge), c.tooLarge) << c.name;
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
    EXPECT_EQ(NumbersOf(check.Plan({}, {}).Fetch), (Numbers{1, 4}));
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
