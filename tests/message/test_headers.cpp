// Header collection: the header-line parser, lookups and the name tables.
#include <gtest/gtest.h>

#include "read_util.h"

using namespace msgread_test;

namespace {

struct ParsedItem {
    std::string Name;
    std::string Value;
};

struct LoadCase {
    const char* What;
    std::vector<std::string> Lines;
    std::vector<ParsedItem> Items;
};

std::vector<ParsedItem> Load(const std::vector<std::string>& lines) {
    TWkHeaderCollection c(nullptr);
    TStringList l;
    for (const auto& s : lines) l.Add(s);
    c.LoadHeaders(&l, false);
    std::vector<ParsedItem> out;
    for (int i = 0; i < c.Count(); ++i) {
        TWkHeaderItem* it = c.GetItem(i);
        EXPECT_EQ(it->Value->Count(), 1) << it->Name;
        out.push_back({it->Name, it->Value->Count() ? it->Value->Get(0) : "<none>"});
    }
    return out;
}

}  // namespace

// Rules the rows fix. A name ends at the first colon, blank, control byte or byte above 0x7E. A
// colon right after the name is skipped, and the rest, without leading blanks, is the value. Lines
// starting with a blank or TAB continue the current item, trimmed and joined by one TAB. A
// continuation with no current item, a line starting with ':' and an empty line are skipped, and
// an empty line also ends the current item. The whole value is trimmed, a trailing CR included.
TEST(HeaderLoad, ParsesLinesByTheNameRule) {
    const LoadCase cases[] = {
        {"plain", {"Subject: hello"}, {{"Subject", "hello"}}},
        {"empty value then TAB continuation", {"Subject:", "\tword"}, {{"Subject", "word"}}},
        {"continuations joined by TAB", {"Subject: a", " b", "  c"}, {{"Subject", "a\tb\tc"}}},
        {"only the continuation and the whole value trimmed", {"Subject: a ", " \t b \t "}, {{"Subject", "a \tb"}}},
        {"name alone", {"Name"}, {{"Name", ""}}},
        {"name ended by a blank", {"From addr@example.org"}, {{"From", "addr@example.org"}}},
        {"blank before the colon", {"Subject : word"}, {{"Subject", ": word"}}},
        {"no blank after the colon", {"To:x@y"}, {{"To", "x@y"}}},
        {"skipped lines", {" stray", ":colon", "", "\tx", "To: x"}, {{"To", "x"}}},
        {"empty line ends an item", {"A: 1", "", " 2"}, {{"A", "1"}}},
        {"two of a name kept in order", {"Received: a", "Received: b"}, {{"Received", "a"}, {"Received", "b"}}},
        {"byte above 0x7E ends the name", {"Sub\x80ject: x"}, {{"Sub", "ject: x"}}},
        {"control byte ends the name", {"Sub\x01ject"}, {{"Sub", "ject"}}},
        {"trailing CR and blanks trimmed", {"A: b \r"}, {{"A", "b"}}},
        {"8-bit value kept", {"Subject: \xE6\xF8\xE5"}, {{"Subject", "\xE6\xF8\xE5"}}},
    };
    for (const auto& c : cases) {
        auto got = Load(c.Lines);
        ASSERT_EQ(got.size(), c.Items.size()) << c.What;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].Name, c.Items[i].Name) << c.What;
            EXPECT_EQ(got[i].Value, c.Items[i].Value) << c.What;
        }
    }
}

// With true, LoadHeaders appends to the items already held; with false it replaces them, so
// loading an empty list with false empties the collection.
TEST(HeaderLoad, AppendAndReplace) {
    TWkHeaderCollection c(nullptr);
    TStringList first, second, none;
    first.Add("A: 1");
    second.Add("B: 2");
    c.LoadHeaders(&first, false);
    c.LoadHeaders(&second, true);
    ASSERT_EQ(c.Count(), 2);
    EXPECT_EQ(c.GetItem(0)->Name, "A");
    EXPECT_EQ(c.GetItem(1)->Name, "B");
    c.LoadHeaders(&second, false);
    ASSERT_EQ(c.Count(), 1);
    EXPECT_EQ(c.GetItem(0)->Name, "B");
    c.LoadHeaders(&none, false);
    EXPECT_EQ(c.Count(), 0);
}

// HasHeader returns the index of the first item whose whole name matches, ignoring letter case, or
// -1 otherwise. "RECEIVED" finds index 0 although a second Received item exists.
TEST(HeaderCollection, LookupIgnoresCaseOnly) {
    TWkHeaderCollection c(nullptr);
    TStringList l;
    for (const char* s : {"Received: a", "X-Thing: 1", "Received: b", "Subject: s"}) l.Add(s);
    c.LoadHeaders(&l, false);
    EXPECT_EQ(c.HasHeader("RECEIVED"), 0);
    EXPECT_EQ(c.HasHeader("subject"), 3);
    EXPECT_EQ(c.HasHeader("Subj"), -1);      // no prefix match
    EXPECT_EQ(c.HasHeader(" Subject"), -1);  // no trimming
    EXPECT_EQ(c.HasHeader("Missing"), -1);

    TStringList target;
    target.Add("old");
    // HeaderByName replaces the target's lines with the matching item's value. When no item
    // matches, the target is left empty.
    c.HeaderByName("received", &target);
    EXPECT_EQ(Lines(&target), std::vector<std::string>{"a"});
    c.HeaderByName("Missing", &target);
    EXPECT_EQ(target.Count(), 0);
}

TEST(HeaderItem, NameValueAndAssignment) {
    TWkHeaderCollection c(nullptr);
    // A new item has an empty name, is unmarked and has no value lines.
    TWkHeaderItem* it = c.Add();
    EXPECT_EQ(it->Name, "");
    EXPECT_FALSE(it->IsProperty);
    EXPECT_EQ(it->Value->Count(), 0);
    it->SetName(
        "X-\xC6"
        "Bc");
    EXPECT_EQ(it->Name,
              "X-\xC6"
              "Bc");
    // NameL lowercases A to Z only, so the 8-bit byte keeps its value.
    EXPECT_EQ(it->NameL,
              "x-\xC6"
              "bc");  // A-Z only

    TStringList v;
    v.Add("one");
    v.Add("two");
    it->SetValue(&v);
    // SetValue copied the lines: clearing v afterwards leaves the item's value intact.
    v.Clear();
    EXPECT_EQ(Lines(it->Value), (std::vector<std::string>{"one", "two"}));

    TWkHeaderItem* other = c.Add();
    EXPECT_EQ(c.Count(), 2);
    // Deleting an item takes it out of its collection, which is why the count drops to 1. GetItem
    // past the end raises EListError.
    EXPECT_THROW(c.SetItem(0, other), EConvertError);  // items have no assignment of their own
    delete other;
    EXPECT_EQ(c.Count(), 1);
    EXPECT_THROW(c.GetItem(5), EListError);
}

TEST(HeaderCollection, OwnerIsKept) {
    TWkMailMessage m;
    EXPECT_EQ(m.Headers->GetOwner(), &m);
}

TEST(HeaderTables, RowsInEnumerationOrder) {
    // Each row of WkHeaderXRef sits at the index of its own enumeration value, so a header type
    // can index the table directly.
    for (int i = 0; i < 24; ++i) EXPECT_EQ(int(WkHeaderXRef[i].HeaderType), i);
    EXPECT_STREQ(WkHeaderXRef[htDispositionNotify].HeaderName, "Disposition-Notification-To");
    EXPECT_STREQ(WkHeaderXRef[htFollowUp].HeaderName, "Followup-To");
    EXPECT_STREQ(WkHeaderXRef[htNNTPPostingHost].HeaderName, "NNTP-Posting-Host");
    EXPECT_STREQ(WkHeaderXRef[htReceived].HeaderName, "Received");
    EXPECT_STREQ(WkHeaderXRef[htTo].HeaderName, "To");
    EXPECT_STREQ(WkHeaderXRef[htUserFields].HeaderName, "X-");
    EXPECT_STREQ(WkHeaderXRef[htXWirekit].HeaderName, "X-Wirekit");
    const char* mime[] = {"Content-Type",        "MIME-Version", "Content-Transfer-Encoding",
                          "Content-Description", "Content-ID",   "Content-Disposition"};
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(WkMimeHeaderNames[i], mime[i]);
}
