// MIME entity tree: life cycle, body storage, lookups, boundaries and progress.
#include <gtest/gtest.h>

#include <regex>

#include "read_util.h"

using namespace msgread_test;

TEST(EntityLifeCycle, NewAndClearedStates) {
    TWkMimeEntity e(nullptr);
    // A new entity starts at em7Bit; Clear sets the encoding to emUnknown.
    EXPECT_EQ(e.ContentTransferEncoding, em7Bit);
    EXPECT_EQ(e.ParentEntity, nullptr);
    EXPECT_EQ(e.ParentBoundary, "");
    EXPECT_EQ(e.Body->GetSize(), 0);
    EXPECT_EQ(e.MimeParts->GetCount(), 0);

    e.ContentType = "text";
    e.ContentSubtype = "plain";
    e.Boundary = "b";
    e.IsMime = e.IsMultipart = true;
    e.CreationDate = "c";
    e.ModificationDate = "m";
    e.ReadDate = "r";
    e.ContentSize = 12;
    e.AttachmentCount = 3;
    e.Body->WriteLine("text");
    e.NewMimePart();
    // Clear empties the body, frees the parts and resets type, boundary and the MIME flags.
    e.Clear();
    EXPECT_EQ(e.ContentTransferEncoding, emUnknown);
    EXPECT_EQ(e.ContentType, "");
    EXPECT_EQ(e.ContentSubtype, "");
    EXPECT_EQ(e.Boundary, "");
    EXPECT_FALSE(e.IsMime);
    EXPECT_FALSE(e.IsMultipart);
    EXPECT_EQ(e.Body->GetSize(), 0);
    EXPECT_EQ(e.MimeParts->GetCount(), 0);
    // Left as they were by the entity's own Clear.
    EXPECT_EQ(e.CreationDate, "c");
    EXPECT_EQ(e.ModificationDate, "m");
    EXPECT_EQ(e.ReadDate, "r");
    EXPECT_EQ(e.ContentSize, 12);
    EXPECT_EQ(e.AttachmentCount, 3);
}

TEST(EntityTree, NewMimePartMakesTheParentMultipart) {
    TWkMimeEntity e(nullptr);
    e.ContentType = "text";
    e.ContentSubtype = "plain";
    // Adding a part turns ContentType into "multipart" but keeps the subtype "plain", and
    // generates a Boundary.
    TWkMimeEntity* a = e.NewMimePart();
    EXPECT_EQ(e.ContentType, "multipart");
    EXPECT_EQ(e.ContentSubtype, "plain");
    EXPECT_TRUE(e.IsMime);
    EXPECT_TRUE(e.IsMultipart);
    ASSERT_FALSE(e.Boundary.empty());
    std::string boundary = e.Boundary;
    // A second part reuses the boundary. Both parts copy it, and each part points back to its
    // parent.
    TWkMimeEntity* b = e.NewMimePart();
    EXPECT_EQ(e.Boundary, boundary);
    EXPECT_EQ(a->ParentBoundary, boundary);
    EXPECT_EQ(b->ParentBoundary, boundary);
    EXPECT_EQ(a->ParentEntity, &e);
    EXPECT_EQ(a->ContentTransferEncoding, em7Bit);
    EXPECT_EQ(e.MimeParts->GetCount(), 2);
    EXPECT_EQ(e.MimeParts->IndexOf(b), 1);
}

TEST(EntityTree, ParentBoundaryIsCopiedOnce) {
    TWkMimeEntity parent(nullptr);
    // The part is built before the parent has a boundary and copies the empty one. Later changes
    // to the parent are not seen by either part.
    TWkMimeEntity* early = new TWkMimeEntity(&parent);
    parent.MimeParts->Add(early);
    parent.Boundary = "later";
    EXPECT_EQ(early->ParentBoundary, "");
    TWkMimeEntity* late = new TWkMimeEntity(&parent);
    parent.MimeParts->Add(late);
    EXPECT_EQ(late->ParentBoundary, "later");
    parent.Boundary = "changed";
    EXPECT_EQ(late->ParentBoundary, "later");
}

TEST(EntityTree, PartsListOwnsAndUnlinks) {
    TWkMimeEntity e(nullptr);
    TWkMimeEntity* a = e.NewMimePart();
    TWkMimeEntity* b = e.NewMimePart();
    TWkMimeEntity* c = e.NewMimePart();
    delete b;  // freeing a child directly takes it out of its parent's list
    ASSERT_EQ(e.MimeParts->GetCount(), 2);
    EXPECT_EQ(e.MimeParts->GetPart(0), a);
    EXPECT_EQ(e.MimeParts->GetPart(1), c);
    EXPECT_EQ(e.MimeParts->GetPart(2), nullptr);
    EXPECT_EQ(e.MimeParts->GetPart(-1), nullptr);
    // Delete with an index out of range does nothing.
    e.MimeParts->Delete(7);  // out of range: nothing
    EXPECT_EQ(e.MimeParts->GetCount(), 2);
    e.MimeParts->Delete(0);
    ASSERT_EQ(e.MimeParts->GetCount(), 1);
    EXPECT_EQ(e.MimeParts->GetPart(0), c);

    TWkMimeEntity stranger(nullptr);
    EXPECT_EQ(e.MimeParts->IndexOf(&stranger), -1);
    EXPECT_EQ(e.MimeParts->Remove(&stranger), -1);
    EXPECT_EQ(e.MimeParts->Remove(c), 0);  // taken out, not freed
    EXPECT_EQ(e.MimeParts->GetCount(), 0);
    // Once Remove has taken c out, the test owns it. Clearing ParentEntity leaves the destructor
    // no parent to unlink from.
    c->ParentEntity = nullptr;
    delete c;
}

TEST(EntityTree, GetMimePartComparesExactly) {
    TWkMimeEntity e(nullptr);
    TWkMimeEntity* html = e.NewMimePart();
    html->ContentType = "text";
    html->ContentSubtype = "html";
    html->Body->WriteLine("x");
    // Type and subtype are compared case-sensitively, and a match has its body rewound to position
    // 0.
    EXPECT_EQ(e.GetMimePart("text", "html", "", false), html);
    EXPECT_EQ(html->Body->GetPosition(), 0);  // found body rewound
    EXPECT_EQ(e.GetMimePart("TEXT", "html", "", false), nullptr);
    // With a content id only the id counts.
    EXPECT_EQ(e.GetMimePart("text", "html", "<id1>", false), nullptr);
    // With create set, a miss appends a new part that carries the given type, subtype and id.
    TWkMimeEntity* made = e.GetMimePart("text", "html", "<id1>", true);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, html);
    EXPECT_EQ(made->ContentType, "text");
    EXPECT_EQ(made->ContentSubtype, "html");
    EXPECT_EQ(made->ContentID, "<id1>");
    EXPECT_EQ(e.MimeParts->GetCount(), 2);
    EXPECT_EQ(e.GetMimePart("x", "y", "<id1>", false), made);
}

TEST(EntityTree, FindNestedMimePartIsPreOrderAndIgnoresCase) {
    TWkMimeEntity m(nullptr);
    TWkMimeEntity* a = m.NewMimePart();
    a->ContentSubtype = "alternative";
    TWkMimeEntity* a1 = a->NewMimePart();  // a becomes multipart
    a1->ContentType = "text";
    a1->ContentSubtype = "html";
    TWkMimeEntity* b = m.NewMimePart();
    b->ContentType = "text";
    b->ContentSubtype = "html";
    b->ContentID = "<cid>";
    // Search is depth first: a1 inside the first part is found before the sibling b. Type, subtype
    // and id are compared ignoring case.
    EXPECT_EQ(m.FindNestedMimePart("text", "html", ""), a1);
    EXPECT_EQ(m.FindNestedMimePart("TEXT", "HTML", ""), a1);
    EXPECT_EQ(m.FindNestedMimePart("none", "none", "<CID>"), b);
    // The id or the type: a wrong id still finds by type.
    EXPECT_EQ(m.FindNestedMimePart("text", "html", "<other>"), a1);
    EXPECT_EQ(m.FindNestedMimePart("image", "gif", ""), nullptr);
    // Empty arguments match empty fields; the entity itself is not tested.
    EXPECT_EQ(a1->FindNestedMimePart("text", "html", ""), nullptr);
}

TEST(EntityBoundary, Format) {
    TDateTime noon = EncodeDate(2004, 8, 20) + 0.5;
    // Exact strings are pinned for fixed inputs: fields in upper-case hex, zero-padded, joined by
    // hyphens.
    EXPECT_EQ(TWkMimeEntity::FormatBoundary(noon, 1234567, 14975), "_NextPart_0000954B-00001388-0012D687-3A7F");
    EXPECT_EQ(TWkMimeEntity::FormatBoundary(noon, 0xFFFFFFFFu, 0), "_NextPart_0000954B-00001388-FFFFFFFF-0000");
    std::regex shape("_NextPart_[0-9A-F]{8,}-[0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{4}");
    // A generated boundary has the same shape, with at least eight digits in the first field.
    EXPECT_TRUE(std::regex_match(TWkMimeEntity::GenerateBoundary(), shape));
}

namespace {

// Reports p*10 out of 1000, which is p percent, from reporter. The handler must be called with the
// root as sender. The loop stops once the handler sets abort.
std::vector<int> RunProgress(TWkMimeEntity& reporter, TWkMimeEntity& root, const std::vector<int>& percents,
                             int abortAt = -1) {
    std::vector<int> seen;
    root.OnCodingProgress = [&](TWkMimeEntity* sender, uint8_t p, bool& abort) {
        EXPECT_EQ(sender, &root);
        seen.push_back(p);
        if (p == abortAt) abort = true;
    };
    for (int p : percents) {
        bool abort = false;
        reporter.DoOnCodingProgress(p * 10, 1000, abort);
        if (abort) break;
    }
    return seen;
}

}  // namespace

TEST(EntityProgress, ReportsEachNewTensDigitAtTheRoot) {
    TWkMimeEntity root(nullptr);
    TWkMimeEntity* child = root.NewMimePart()->NewMimePart();
    // 5 is below 10 and 18 repeats the tens digit of 13, so only 13, 31 and 100 reach the handler.
    // The state is kept on the root, not on the child.
    EXPECT_EQ(RunProgress(*child, root, {5, 13, 18, 31, 100}), (std::vector<int>{13, 31, 100}));
    EXPECT_EQ(root.CodingProgress, 100);
    EXPECT_EQ(child->CodingProgress, 0);
    // No value below 10 came between: a run already at 100 reports nothing.
    EXPECT_EQ(RunProgress(root, root, {100}), std::vector<int>{});
    // A value below 10 starts a new series.
    EXPECT_EQ(RunProgress(root, root, {2, 45, 47, 99}), (std::vector<int>{45, 99}));
    // The handler's abort reaches the coder.
    EXPECT_EQ(RunProgress(root, root, {0, 20, 40, 60}, 40), (std::vector<int>{20, 40}));
}

TEST(EntityProgress, LargeCountsDoNotOverflowAndClamp) {
    TWkMimeEntity root(nullptr);
    std::vector<int> seen;
    root.OnCodingProgress = [&](TWkMimeEntity*, uint8_t p, bool&) { seen.push_back(p); };
    bool abort = false;
    // 0 of 2e9 is not reported and 1e9 of 2e9 is 50. 2.1e9 is more than the total and is clamped
    // to 100, and the sums do not overflow.
    root.DoOnCodingProgress(0, 2000000000, abort);
    root.DoOnCodingProgress(1000000000, 2000000000, abort);
    root.DoOnCodingProgress(2100000000, 2000000000, abort);
    EXPECT_EQ(seen, (std::vector<int>{50, 100}));
}

TEST(EntityBodyStorage, LargeAttachGoesToATemporaryFileThatIsDeleted) {
    // Lists the files in the temporary directory, so leftovers can be checked.
    TempDirScope tmp;
    {
        TWkMimeEntity e(nullptr);
        e.ClearBodyLargeAttach(0);
        // The "WK_" file is unlinked as soon as it is open: a killed process leaves nothing.
        EXPECT_TRUE(tmp.Files().empty());
        auto* mapped = dynamic_cast<TWkMemMapStream*>(e.Body->GetStream());
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(ExtractFileName(mapped->FileName()).rfind("WK_", 0), 0u);
        std::string big(200000, 'x');
        e.Body->WriteLine(big);  // grows past the first 64 KiB mapping
        e.Body->Flush();
        // 200000 bytes plus CR LF give 200002.
        EXPECT_EQ(e.Body->GetSize(), 200002);
        e.Clear();
        EXPECT_TRUE(tmp.Files().empty());
        // After Clear the body is back in memory.
        EXPECT_STREQ(e.Body->GetStream()->ClassName(), "TMemoryStream");

        e.ClearBodyLargeAttach(0);
        EXPECT_TRUE(tmp.Files().empty());
        // Each call opens a new file in place of the old one, and nothing is left behind.
        e.ClearBodyLargeAttach(0);  // replaces the file
        EXPECT_TRUE(tmp.Files().empty());
        e.ClearBody();
        EXPECT_TRUE(tmp.Files().empty());
        e.ClearBodyLargeAttach(0);
    }
    EXPECT_TRUE(tmp.Files().empty());  // gone with the entity
}

TEST(EntityBodyStorage, FailedTemporaryFileLeavesBodyWithoutStorage) {
    TempDirScope tmp;
    // TMPDIR points at a directory that does not exist, so the temporary file cannot be made.
    setenv("TMPDIR", (tmp.Dir + "/missing").c_str(), 1);
    TWkMimeEntity e(nullptr);
    e.Body->WriteLine("old");
    try {
        e.ClearBodyLargeAttach(0);
        FAIL() << "no exception";
    } catch (const EWkBaseException& x) {
        EXPECT_NE(std::string(x.Message).find(" Filename: "), std::string::npos) << x.Message;
    }
    // The old body is gone and the body has no storage: writes are dropped until ClearBody gives
    // it a memory stream again.
    EXPECT_EQ(e.Body->GetSize(), 0);
    e.Body->WriteLine("dropped");
    EXPECT_EQ(e.Body->GetSize(), 0);
    e.ClearBody();
    e.Body->WriteLine("ok");
    EXPECT_EQ(BodyOf(&e), "ok\r\n");
}
