// The mail store without a window: what a killed or failing write leaves, and how start-up
// and the next write put it right.
#include "MailStore.h"
#include "TempDir.h"
#include "WkMsg.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using testfiles::FolderNames;

class MailStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppDir = Tmp.Path() + "/";
        ASSERT_TRUE(CreateDir(AppDir + "Mail"));
        ASSERT_TRUE(CreateDir(AppDir + "SentMail"));
    }
    TMailStore Store() { return TMailStore(AppDir, &Dates, &Senders, &Subjects, &Uidls); }
    std::string Mail(const std::string& Name) const { return AppDir + "Mail/" + Name; }
    std::string Read(const std::string& Name) const { return ReadFileToString(Mail(Name)); }
    void Index(const char* D, const char* Se, const char* Su, const char* U) {
        const char* texts[4] = {D, Se, Su, U};
        const char* names[4] = {"Dates.dat", "Senders.dat", "Subjects.dat", "UIDLS.dat"};
        for (int i = 0; i < 4; ++i)
            if (texts[i]) WriteFileAtomic(Mail(names[i]), texts[i]);
    }
    std::vector<AnsiString> L(const TStringList& List) const { return List.Lines(); }

    TempDir Tmp;
    std::string AppDir;
    TStringList Dates, Senders, Subjects, Uidls;
};

TEST_F(MailStoreTest, StartUpLevelsUnevenIndexFilesToTheUniqueIds) {
    struct Case {
        const char* name;
        const char *dates, *senders, *subjects, *uidls;
        std::vector<AnsiString> wantDates, wantSenders, wantSubjects;
    };
    const std::vector<Case> cases = {
        // Killed between the appends of the third mail: the first files are one line ahead.
        {"killed between appends",
         "d1\r\nd2\r\nd3\r\n",
         "s1\r\ns2\r\ns3\r\n",
         "e1\r\ne2\r\n",
         "u1\r\nu2\r\n",
         {"d1", "d2"},
         {"s1", "s2"},
         {"e1", "e2"}},
        {"short and missing files",
         "d1\r\n",
         nullptr,
         "e1\r\ne2\r\ne3\r\ne4\r\n",
         "u1\r\nu2\r\nu3\r\n",
         {"d1", "", ""},
         {"", "", ""},
         {"e1", "e2", "e3"}},
        {"no unique ids", "d1\r\n", "s1\r\n", "e1\r\n", nullptr, {}, {}, {}},
    };
    for (const Case& c : cases) {
        for (const char* n : {"Dates.dat", "Senders.dat", "Subjects.dat", "UIDLS.dat"}) DeleteFile(Mail(n));
        Index(c.dates, c.senders, c.subjects, c.uidls);
        TMailStore store = Store();
        store.Load();
        EXPECT_EQ(L(Dates), c.wantDates) << c.name;
        EXPECT_EQ(L(Senders), c.wantSenders) << c.name;
        EXPECT_EQ(L(Subjects), c.wantSubjects) << c.name;
        EXPECT_EQ(Uidls.Count(), int(c.wantDates.size())) << c.name;
        // The first write of the run rewrites all four whole, in step again.
        store.AddEntry("dN", "sN", "eN", "uN");
        const int n = int(c.wantDates.size()) + 1;
        for (const char* f : {"Dates.dat", "Senders.dat", "Subjects.dat", "UIDLS.dat"}) {
            TStringList back;
            back.LoadFromFile(Mail(f));
            EXPECT_EQ(back.Count(), n) << c.name << " " << f;
        }
        EXPECT_EQ(Read("UIDLS.dat"), Uidls.GetText()) << c.name;
        // Later entries are appended, one line each.
        store.AddEntry("dM", "sM", "eM", "uM");
        EXPECT_EQ(Read("Subjects.dat"), Subjects.GetText()) << c.name;
        EXPECT_EQ(Read("Dates.dat").substr(Read("Dates.dat").size() - 8), "dN\r\ndM\r\n") << c.name;
    }
}

TEST_F(MailStoreTest, LeftoversOfKilledWritesAreRemovedAndNothingElse) {
    const std::string ini = AppDir + "vellumo.INI";
    const std::vector<std::string> leftovers = {"Mail/.000003.dat.Ab12Cd",
                                                "Mail/Dates.dat.tmpXy12Zq",
                                                "Mail/.UIDLS.dat.q1w2e3",
                                                "SentMail/.Quorvex.dat.abcDEF",
                                                "SentMail/.12032024 10-00-00.dat.Zz9Zz9",
                                                "vellumo.INI.tmpAAAAAA",
                                                ".vellumo.INI.q1w2e3",
                                                ".MessageAsHTML.html.Ab12Cd",
                                                "Attachments/.rapport.pdf.x9Y8z7"};
    const std::vector<std::string> kept = {"Mail/000001.dat",         "Mail/UIDLS.dat",     "Mail/.hidden",
                                           "SentMail/Quorvex.dat",    "vellumo.INI",        "other.txt.tmpABCDEF",
                                           ".notes.txt.abcdef",       "vellumo.INI.tmpAB",  "MessageAsHTML.html",
                                           "Attachments/rapport.pdf", "Attachments/.hidden"};
    ForceDirectories(AppDir + "Attachments");
    for (const auto& f : leftovers) WriteFileAtomic(AppDir + f, "x");
    for (const auto& f : kept) WriteFileAtomic(AppDir + f, "keep");
    EXPECT_EQ(Store().RemoveLeftovers(ini), int(leftovers.size()));
    for (const auto& f : leftovers) EXPECT_FALSE(FileExists(AppDir + f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(FileExists(AppDir + f)) << f;
}

TEST_F(MailStoreTest, AStoredTextIsTheReceivedTextAndAKilledStoreLeavesOnlyATemporaryFile) {
    // A text the decoder does not take as it is: what is stored must still be these bytes.
    const std::string text =
        "From: a@example.com\r\nContent-Type: multipart/mixed\r\nSubject: x\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\ntekst uden tom linje\r\n";
    TWkMailMessage m;
    m.NewMessage();
    for (const std::string& line : testfiles::SplitLines(text)) m.WriteLine(line);
    try {
        m.DecodeMessage();
    } catch (...) {}
    WriteFileAtomic(Mail("000001.dat"), "older mail");
    pid_t child = fork();
    if (child == 0) {
        TMailStore store = Store();
        store.OnStep = [](const char* p) {
            if (std::string(p) == "store-temp") ::kill(::getpid(), SIGKILL);
        };
        store.StoreMessageText(1, &m);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The old file is untouched, the new text sits in a temporary file beside it.
    EXPECT_EQ(Read("000001.dat"), "older mail");
    std::vector<std::string> names = FolderNames(AppDir + "Mail");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(ReadFileToString(Mail(names[0])), text);
    EXPECT_EQ(Store().RemoveLeftovers(""), 1);

    Store().StoreMessageText(1, &m);
    EXPECT_EQ(Read("000001.dat"), text);
    EXPECT_EQ(FolderNames(AppDir + "Mail"), std::vector<std::string>{"000001.dat"});
}

TEST_F(MailStoreTest, ATextWrittenWhileItArrivesIsStoredExactlyAsReceived) {
    auto lineOf = [](int k) { return "Linje " + std::to_string(k) + std::string(k % 97, 'z'); };
    std::string text;
    for (int k = 0; k < 3000; ++k) text += lineOf(k) + "\r\n";
    struct Case {
        const char* name;
        int begunFor;    // the message number the early copy was begun for
        bool restarted;  // a retrieval before this one got part of the way
        bool dropped;    // DropText before storing
    };
    const std::vector<Case> cases = {
        {"written ahead in pieces", 4, false, false},
        {"begun for another number", 5, false, false},
        {"begun again for the next retrieval", 4, true, false},
        {"dropped", 4, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFile(Mail("000004.dat"));
        TMailStore store = Store();
        TWkMailMessage m;
        m.NewMessage();
        if (c.restarted) {
            store.BeginText(4, &m);
            for (int k = 0; k < 400; ++k) m.WriteLine("earlier " + lineOf(k));
            store.WriteTextSoFar(1, 1 << 20);
            m.NewMessage();
        }
        store.BeginText(c.begunFor, &m);
        for (int k = 0; k < 3000; ++k) {
            m.WriteLine(lineOf(k));
            if (k % 500 == 0) store.WriteTextSoFar(1, 7000);
        }
        if (c.dropped) {
            store.DropText();
            EXPECT_EQ(FolderNames(AppDir + "Mail"), std::vector<std::string>{});
        }
        store.StoreMessageText(4, &m);
        EXPECT_EQ(Read("000004.dat"), text);
        EXPECT_EQ(FolderNames(AppDir + "Mail"), std::vector<std::string>{"000004.dat"});
    }
}

TEST_F(MailStoreTest, AFailedWriteNamesPathAndReasonAndLeavesStoreAndListsAsBefore) {
    TMailStore store = Store();
    store.Load();
    store.AddEntry("d1", "s1", "e1", "u1");
    store.AddEntry("d2", "s2", "e2", "u2");
    TWkMailMessage m;
    m.NewMessage();
    m.WriteLine("Subject: big");
    m.WriteLine("");
    m.WriteLine(std::string(200000, 'x'));

    // A file-size limit stands in for a full disk (it holds for root too). A subject that
    // passes the limit fails the third file's append, after the first two succeeded.
    auto* old = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit lim = saved;
    lim.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::string entryError, storeError;
    try {
        Subjects.Put(1, std::string(900, 'e'));
        Subjects.Put(0, std::string(900, 'e'));
        store.SaveIndex();
        for (int k = 0; k < 3; ++k) store.AddEntry("d", "s", std::string(999, 'f'), "u" + std::to_string(k + 3));
    } catch (const Exception& e) {
        entryError = e.Message;
    }
    try {
        // Written ahead as it arrived: the early copy fails at the limit, the store reports it.
        store.BeginText(3, &m);
        store.WriteTextSoFar(1, 1 << 20);
        store.StoreMessageText(3, &m);
    } catch (const Exception& e) {
        storeError = e.Message;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old);

    EXPECT_NE(entryError.find(Mail("Subjects.dat")), std::string::npos) << entryError;
    EXPECT_NE(entryError.find("File too large"), std::string::npos) << entryError;
    EXPECT_NE(storeError.find(Mail("000003.dat")), std::string::npos) << storeError;
    EXPECT_NE(storeError.find("File too large"), std::string::npos) << storeError;
    // The entries that did go in are on disk in all four files; the failed one nowhere.
    const int n = Uidls.Count();
    EXPECT_EQ(Dates.Count(), n);
    EXPECT_EQ(Subjects.Count(), n);
    for (const char* f : {"Dates.dat", "Senders.dat", "Subjects.dat", "UIDLS.dat"}) {
        TStringList back;
        back.LoadFromFile(Mail(f));
        EXPECT_EQ(back.Count(), n) << f;
    }
    EXPECT_EQ(Read("Subjects.dat"), Subjects.GetText());
    EXPECT_FALSE(FileExists(Mail("000003.dat")));
    for (const auto& name : FolderNames(AppDir + "Mail")) EXPECT_NE(name[0], '.') << name;
}

TEST_F(MailStoreTest, IndexEntriesAreOneLineOfAtMostAThousandBytes) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"Hej", "Hej"},
        {"To\r\nlinjer\rog\nflere", "To  linjer og flere"},
        {std::string(1000, 'a'), std::string(1000, 'a')},
        {std::string(999, 'a') + "\xE6\xF8", std::string(999, 'a') + "\xE6"},
        {std::string(10 * 1024 * 1024, 'z'), std::string(1000, 'z')},
    };
    for (const Case& c : cases) EXPECT_EQ(TMailStore::IndexEntry(c.in), c.out) << c.in.substr(0, 40);
    // Entries written before the bound are cut when they are read.
    Index("d\r\n", (std::string(5000, 's') + "\r\n").c_str(), "e\r\n", "u\r\n");
    Store().Load();
    EXPECT_EQ(Senders.Get(0), std::string(1000, 's'));
}

TEST_F(MailStoreTest, DeletionsAskedForAreDueUntilTheServerNoLongerListsThem) {
    TMailStore store = Store();
    store.Load();
    store.AddEntry("d", "s", "e", "u1");
    store.AddEntry("d", "s", "e", "u2");
    store.MarkForDelete("u1", 120);
    store.MarkForDelete("u2", -1);  // the listing gave no size
    store.MarkForDelete("u9", 7);   // marked, then the store failed: not stored, never due
    EXPECT_EQ(Read("Deletes.dat"), "u1 120\r\nu2\r\nu9 7\r\n");
    WriteFileAtomic(Mail("000002.dat"), std::string(33, 'x'));
    using Due = std::map<AnsiString, int64_t>;
    EXPECT_EQ(store.DeletesDue({"u1", "u2", "u9", "u7"}), (Due{{"u1", 120}, {"u2", 33}}));
    // The server deleted u1: its mark goes, the others stay.
    EXPECT_EQ(store.DeletesDue({"u2", "u9"}), (Due{{"u2", 33}}));
    EXPECT_EQ(Read("Deletes.dat"), "u2\r\nu9 7\r\n");
    EXPECT_TRUE(store.DeletesDue({}).empty());
    EXPECT_EQ(Read("Deletes.dat"), "");
}

TEST_F(MailStoreTest, MarksAsOldAndDamagedFilesHoldThem) {
    // Stored: u1 (file of 10 bytes), u2 (no file), u3 (25 bytes).
    Index("d\r\nd\r\nd\r\n", "s\r\ns\r\ns\r\n", "e\r\ne\r\ne\r\n", "u1\r\nu2\r\nu3\r\n");
    WriteFileAtomic(Mail("000001.dat"), std::string(10, 'a'));
    WriteFileAtomic(Mail("000003.dat"), std::string(25, 'c'));
    using Due = std::map<AnsiString, int64_t>;
    struct Case {
        const char* name;
        std::string file;
        Due due;
        std::string after;  // the file once the listing (u1 u2 u3) has been read
    } cases[] = {
        {"marks with sizes", "u1 99\r\nu3 7\r\n", {{"u1", 99}, {"u3", 7}}, "u1 99\r\nu3 7\r\n"},
        {"old marks: the stored file's size",
         "u1\r\nu2\r\nu3\r\n",
         {{"u1", 10}, {"u2", -1}, {"u3", 25}},
         "u1\r\nu2\r\nu3\r\n"},
        {"old and new together, LF ends", "u1\nu3 40\n", {{"u1", 10}, {"u3", 40}}, "u1\nu3 40\n"},
        {"a last line cut short by a kill deletes nothing", "u1 99\r\nu3 2", {{"u1", 99}}, "u1 99\r\n"},
        {"damaged lines delete nothing",
         "u1 x9\r\nu3 -5\r\n u1\r\nu1 9 9\r\nu1 \r\n\x01u3\r\nu3 12\r\n",
         {{"u3", 12}},
         "u3 12\r\n"},
        {"the same id twice: the later mark", "u1 5\r\nu1 6\r\n", {{"u1", 6}}, "u1 6\r\n"},
        {"empty lines are no marks", "\r\n\r\nu1 3\r\n", {{"u1", 3}}, "\r\n\r\nu1 3\r\n"},
    };
    for (const Case& c : cases) {
        WriteFileAtomic(Mail("Deletes.dat"), c.file);
        TMailStore store = Store();
        store.Load();
        EXPECT_EQ(store.DeletesDue({"u1", "u2", "u3"}), c.due) << c.name;
        EXPECT_EQ(Read("Deletes.dat"), c.after) << c.name;
    }
    // A mark appended after a line a kill left without its end starts on a line of its own.
    WriteFileAtomic(Mail("Deletes.dat"), "u1 9");
    TMailStore store = Store();
    store.Load();
    store.MarkForDelete("u3", 25);
    EXPECT_EQ(store.DeletesDue({"u1", "u3"}), (Due{{"u3", 25}}));
}

TEST_F(MailStoreTest, AMarkStartsOnALineOfItsOwnWhateverTheFileEndsIn) {
    // Stored: u1, u3; the file as a killed write or an earlier run left it.
    Index("d\r\nd\r\n", "s\r\ns\r\n", "e\r\ne\r\n", "u1\r\nu3\r\n");
    using Due = std::map<AnsiString, int64_t>;
    struct Case {
        const char* name;
        const char* file;  // null: none
        std::string after;
        Due due;
    } cases[] = {
        {"no file", nullptr, "u3 25\r\n", {{"u3", 25}}},
        {"an empty file", "", "u3 25\r\n", {{"u3", 25}}},
        {"a whole line", "u1 9\r\n", "u1 9\r\nu3 25\r\n", {{"u1", 9}, {"u3", 25}}},
        {"an LF end", "u1 9\n", "u1 9\nu3 25\r\n", {{"u1", 9}, {"u3", 25}}},
        {"a line cut by a kill", "u1 9", "u1 9 \r\nu3 25\r\n", {{"u3", 25}}},
        {"a line cut after its CR", "u1 9\r", "u1 9\r \r\nu3 25\r\n", {{"u3", 25}}},
    };
    for (const Case& c : cases) {
        DeleteFile(Mail("Deletes.dat"));
        if (c.file) WriteFileAtomic(Mail("Deletes.dat"), c.file);
        TMailStore store = Store();
        store.Load();
        store.MarkForDelete("u3", 25);
        EXPECT_EQ(Read("Deletes.dat"), c.after) << c.name;
        EXPECT_EQ(store.DeletesDue({"u1", "u3"}), c.due) << c.name;
    }
    // Marks of a long check, one after another: each on its own line.
    DeleteFile(Mail("Deletes.dat"));
    TMailStore store = Store();
    store.Load();
    std::string want;
    for (int i = 0; i < 2000; ++i) {
        store.MarkForDelete("u1", i);
        want += "u1 " + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(Read("Deletes.dat"), want);
}

TEST_F(MailStoreTest, MarksDroppedAfterQuitAreGoneAlsoWhenTheFileCannotBeRewritten) {
    const std::string a(600, 'a'), b(600, 'b');
    Index("d\r\nd\r\n", "s\r\ns\r\n", "e\r\ne\r\n", (a + "\r\n" + b + "\r\nu3\r\n").c_str());
    TMailStore store = Store();
    store.Load();
    store.MarkForDelete(a, 10);
    store.MarkForDelete(b, 20);
    store.MarkForDelete("u3", 30);
    store.DropMarks({"u3"});
    EXPECT_EQ(Read("Deletes.dat"), a + " 10\r\n" + b + " 20\r\n");
    using Due = std::map<AnsiString, int64_t>;
    // A file-size limit stands in for a full disk: the rewrite fails, the drop holds for the run
    // and the file is rewritten at the next listing that can.
    auto* old = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit lim = saved;
    lim.rlim_cur = 500;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    store.DropMarks({a});
    const std::string stillOnDisk = Read("Deletes.dat");
    const Due due = store.DeletesDue({a, b, "u3"});
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old);
    EXPECT_EQ(stillOnDisk, a + " 10\r\n" + b + " 20\r\n");
    EXPECT_EQ(due, (Due{{b, 20}}));
    EXPECT_EQ(store.DeletesDue({a, b, "u3"}), (Due{{b, 20}}));
    EXPECT_EQ(Read("Deletes.dat"), b + " 20\r\n");
}

TEST_F(MailStoreTest, NothingIsWrittenIntoAMailFolderThatIsNoLongerTheLockedOne) {
    TMailStore store = Store();
    ASSERT_TRUE(store.LockFolder());
    store.Load();
    store.AddEntry("d", "s", "e", "u1");
    EXPECT_TRUE(store.StillLockedFolder());
    // Replaced under the running program: another copy may own the new folder.
    ASSERT_EQ(::rename(Mail("").c_str(), (AppDir + "Old").c_str()), 0);
    EXPECT_FALSE(store.StillLockedFolder());
    ASSERT_TRUE(CreateDir(AppDir + "Mail"));
    WriteFileAtomic(Mail("000001.dat"), "the other copy's mail");
    EXPECT_FALSE(store.StillLockedFolder());
    TWkMessage message;
    EXPECT_THROW(store.StoreMessageText(2, &message), EMailFolderChanged);
    EXPECT_THROW(store.AddEntry("d", "s", "e", "u2"), EMailFolderChanged);
    EXPECT_THROW(store.SaveIndex(), EMailFolderChanged);
    EXPECT_THROW(store.MarkForDelete("u1", 5), EMailFolderChanged);
    store.DropMarks({"u1"});
    store.RemoveMessageFile(1);
    EXPECT_EQ(FolderNames(Mail("")), std::vector<std::string>{"000001.dat"});
    EXPECT_EQ(Read("000001.dat"), "the other copy's mail");
    EXPECT_EQ(L(Uidls), std::vector<AnsiString>{"u1"});
    // The old folder is the locked one: back under its name, writing goes on.
    ASSERT_EQ(::rename(Mail("").c_str(), (AppDir + "Other").c_str()), 0);
    ASSERT_EQ(::rename((AppDir + "Old").c_str(), (AppDir + "Mail").c_str()), 0);
    EXPECT_TRUE(store.StillLockedFolder());
    store.AddEntry("d", "s", "e", "u2");
    EXPECT_EQ(L(Uidls), (std::vector<AnsiString>{"u1", "u2"}));
}

}  // namespace
