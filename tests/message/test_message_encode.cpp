// Message encoding, saving, body parts and attachments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "WkMsg.h"
#include "WkUtils.h"
#include "msgwrite_util.h"

using namespace msgwrite_test;

namespace {

// Flushes first so that whatever the message stream still buffers is included in the text
// StreamText returns; without the flush the tail of the encoded text could be missing.
std::string Text(TWkMessage& m) {
    m.MessageStream->Flush();
    return StreamText(m.MessageStream);
}

// Runs EncodeMessage and returns the text it leaves in MessageStream. Callers compare this exact
// text, every CRLF included.
std::string Encoded(TWkMessage& m) {
    m.EncodeMessage();
    return Text(m);
}

// An empty string writes nothing, so LoadFromStream gets a zero-length stream rather than a single
// empty line.
void Load(TWkMessage& m, const std::string& text) {
    TMemoryStream s;
    if (!text.empty()) s.WriteBuffer(text.data(), int64_t(text.size()));
    m.LoadFromStream(&s);
}

// Copies the list into a std::vector so gtest can compare whole lists and print both sides on a
// mismatch.
std::vector<std::string> List(TStrings* l) {
    std::vector<std::string> v;
    for (int i = 0; i < l->Count(); ++i) v.push_back(l->Get(i));
    return v;
}

// Uses ExtractBodyStream, so tests compare the decoded content rather than its base64 or
// quoted-printable form.
std::string Extract(TWkMimeEntity* e) {
    TMemoryStream out;
    e->ExtractBodyStream(&out);
    return StreamText(&out);
}

}  // namespace

// The bare LF in the body is written as CRLF, and a final CRLF is added. Encoding leaves the
// stream position at its end.
TEST(EncodeMessage, SubjectAndPlainBody) {
    TWkMailMessage m;
    m.Subject = "Hej";
    SetBody(m, "line one\nline two");
    EXPECT_EQ(Encoded(m), "Subject: Hej\r\n\r\nline one\r\nline two\r\n");
    EXPECT_EQ(m.GetPosition(), m.GetSize());
}

TEST(EncodeMessage, HeaderRowsInTheirOrder) {
    TWkMailMessage m;
    m.ReturnPath = "<rp@x>";
    m.Received->Add("from a\tby b");
    m.Path->Add("p1");
    m.Path->Add("p2");
    m.Newsgroups->Add("g1");
    m.Newsgroups->Add("g2");
    m.MessageID = "<id@x>";
    m.DispositionNotificationTo = "dn@x";
    m.ReplyTo = "r@x";
    m.From = "Me <me@x>";
    m.MailTo->Add("a@x");
    m.MailTo->Add("b@x");
    m.MailTo->Add("c@x");
    m.Subject = "S";
    m.Date = "D";
    m.Organization = "O";
    m.CC->Add("c1@x");
    m.CC->Add("c2@x");
    m.CC->Add("c3@x");
    m.BCC->Add("b1@x");
    m.InReplyTo = "<irt>";
    m.References->Add("<r1>");
    m.References->Add("<r2>");
    m.Sender = "snd";
    m.Keywords = "k";
    m.UserFields->Add("X-One: 1");
    m.Control = "ctl";
    m.FollowupTo = "fu";
    // Both posting-host properties are set, but neither row appears in the expected text below.
    m.NNTPPostingHost = "never written";
    m.PostingHost = "never written";
    TWkHeaderItem* item = m.Headers->Add();
    item->SetName("Zeta");
    item->Value->Add("z");
    // An item flagged IsProperty is skipped when writing, so the only Subject row comes from the
    // Subject property ("S").
    TWkHeaderItem* marked = m.Headers->Add();
    marked->SetName("Subject");
    marked->Value->Add("carried by the property");
    marked->IsProperty = true;
    // Setting a content type makes the encoder add MIME-Version. It also sets IsMime and
    // MimeVersion, which are checked after encoding.
    m.ContentType = "text";
    m.ContentSubtype = "plain";
    m.ContentTransferEncoding = em8Bit;
    SetBody(m, "body\r\n");
    // Folding depends on the field, not the count. Path (two entries) and To (three) put one entry
    // per line, while Newsgroups and CC stay on one line. Received is split at its tab, References
    // are joined with no separator, and free Headers items follow Followup-To.
    EXPECT_EQ(Encoded(m),
              "Return-Path: <rp@x>\r\n"
              "Received: from a\r\n"
              "\tby b\r\n"
              "Path: p1,\r\n"
              "\tp2\r\n"
              "Newsgroups: g1,g2\r\n"
              "Message-ID: <id@x>\r\n"
              "Disposition-Notification-To: dn@x\r\n"
              "Reply-To: r@x\r\n"
              "From: Me <me@x>\r\n"
              "To: a@x,\r\n"
              "\tb@x,\r\n"
              "\tc@x\r\n"
              "Subject: S\r\n"
              "Date: D\r\n"
              "Organization: O\r\n"
              "CC: c1@x,c2@x,c3@x\r\n"
              "BCC: b1@x\r\n"
              "In-Reply-To: <irt>\r\n"
              "References: <r1><r2>\r\n"
              "Sender: snd\r\n"
              "Keywords: k\r\n"
              "X-One: 1\r\n"
              "Control: ctl\r\n"
              "Followup-To: fu\r\n"
              "Zeta: z\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n"
              "body\r\n");
    EXPECT_TRUE(m.IsMime);
    EXPECT_EQ(m.MimeVersion, "1.0");
}

TEST(EncodeMessage, DecodedHeadersWrittenBack) {
    TWkMailMessage m;
    Load(m,
         "From: a@x\r\n"
         "Received: from one\r\n"
         "\tby two\r\n"
         "Folded-Thing: first\r\n"
         "  second\r\n"
         "Empty-One:\r\n"
         "NNTP-Posting-Host: host.example\r\n"
         "Subject: one\r\n"
         "Subject: two\r\n"
         "\r\n"
         "text\r\n");
    std::string text = Encoded(m);
    EXPECT_NE(text.find("Received: from one\r\n\tby two\r\n"), std::string::npos) << text;
    // The continuation line, read with two leading spaces, is joined to the first line with a
    // single tab.
    EXPECT_NE(text.find("Folded-Thing: first\tsecond\r\n"), std::string::npos) << text;
    // A header with an empty value and NNTP-Posting-Host are both left out when writing back.
    EXPECT_EQ(text.find("Empty-One"), std::string::npos) << text;
    EXPECT_EQ(text.find("NNTP-Posting-Host"), std::string::npos) << text;
    // The second Subject stays an unmarked item and follows the fixed rows.
    EXPECT_NE(text.find("Subject: one\r\n"), std::string::npos);
    EXPECT_GT(text.find("Subject: two\r\n"), text.find("Subject: one\r\n"));

    // An unmarked item of several value lines is folded line by line.
    TWkMailMessage n;
    // Each value line becomes its own row with the name repeated, and a tab inside a line starts a
    // continuation row.
    TWkHeaderItem* item = n.Headers->Add();
    item->SetName("Multi");
    item->Value->Add("a\tb");
    item->Value->Add("c");
    EXPECT_EQ(Encoded(n), "Multi: a\r\n\tb\r\nMulti: c\r\n\r\n");
}

// With no header fields and an empty body, the encoded text is empty and SaveToFile writes a
// zero-byte file.
TEST(EncodeMessage, NoHeaderLines) {
    TWkMailMessage empty;
    SetBody(empty, "");
    EXPECT_EQ(Encoded(empty), "");
    std::string path = TempDir() + "/empty.eml";
    empty.SaveToFile(path);
    EXPECT_EQ(FileSizeOf(path), 0);

    // A body without any header is kept: two empty lines read back as an empty header block.
    TWkMailMessage m;
    SetBody(m, "just a body\r\nsecond\r\n");
    // The body is preceded by two CRLFs, and the reload checks that neither of them leaks into the
    // body.
    EXPECT_EQ(Encoded(m), "\r\n\r\njust a body\r\nsecond\r\n");
    std::string saved = TempDir() + "/bodyonly.eml";
    m.SaveToFile(saved);
    TWkMailMessage back;
    back.LoadFromFile(saved);
    EXPECT_EQ(BodyText(back), "just a body\r\nsecond\r\n");
}

// For this loaded, unchanged message, SaveToStream appends the loaded bytes after what the stream
// already holds (the ">"). SaveToFile re-encodes instead: the extra spaces go, To is folded per
// address, rows are reordered, and the LF line end becomes CRLF.
TEST(EncodeMessage, SaveToStreamCopiesTheTextAsItStands) {
    std::string original = "Subject:   spaced\r\nTo: a@x, b@x\r\n\r\nbody\n";
    std::string path = MakeFile("orig.eml", original);
    TWkMailMessage m;
    m.LoadFromFile(path);
    TMemoryStream out;
    out.WriteBuffer(">", 1);
    m.SaveToStream(&out);
    EXPECT_EQ(StreamText(&out), ">" + original);
    std::string copy = TempDir() + "/copy.eml";
    m.SaveToFile(copy);
    EXPECT_EQ(ReadFileToString(copy), "To: a@x,\r\n\tb@x\r\nSubject: spaced\r\n\r\nbody\r\n");
}

// The multipart type here has no boundary parameter, and the assert confirms that decoding failed.
// The saved file then equals the original bytes rather than a re-encoded form.
TEST(EncodeMessage, FailedDecodeIsSavedAsRead) {
    std::string original = "Subject: broken\r\nContent-Type: multipart/mixed\r\n\r\npreamble\r\n--x\r\n\r\npart\r\n";
    std::string path = MakeFile("broken.eml", original);
    TWkMailMessage m;
    m.LoadFromFile(path);
    ASSERT_TRUE(m.DecodeFailed);
    std::string out = TempDir() + "/broken-saved.eml";
    m.SaveToFile(out);
    EXPECT_EQ(ReadFileToString(out), original);
}

// Saves onto the very path that was loaded, first with a small body and then with one above 6 MiB.
// The body read from the file must survive that file being rewritten, and only the Subject row may
// change.
TEST(EncodeMessage, SaveOverTheLoadedFile) {
    for (size_t bodySize : {size_t(1000), size_t(6 * 1024 * 1024)}) {
        std::string body;
        // Each line is 72 bytes with its CRLF, and the body grows in whole lines past bodySize.
        // For 1000 that is 14 lines, or 1008 bytes.
        std::string line = std::string(70, 'b') + "\r\n";
        while (body.size() < bodySize) body += line;
        std::string path = MakeFile("self.eml", "Subject: self\r\n\r\n" + body);
        TWkMailMessage m;
        m.LoadFromFile(path);
        m.Subject = "changed";
        m.SaveToFile(path);
        EXPECT_EQ(ReadFileToString(path), "Subject: changed\r\n\r\n" + body) << bodySize;
    }
    {
        // Replacing a file keeps its permissions (a private mail stays private).
        std::string path = MakeFile("private.eml", "Subject: p\r\n\r\nx\r\n");
        // The stat check afterwards compares only the permission bits (st_mode & 0777) against
        // 0600.
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        TWkMailMessage m;
        m.LoadFromFile(path);
        m.SaveToFile(path);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    TWkMailMessage m;
    m.Subject = "x";
    // The lambda returns the EFCreateError message, or an empty string if nothing is thrown. In
    // that case find gives npos and the check fails. The message must contain the full path.
    EXPECT_NE(std::string([&] {
                  try {
                      m.SaveToFile(TempDir() + "/no/such/folder/x.eml");
                  } catch (const EFCreateError& e) {
                      return std::string(e.what());
                  }
                  return std::string();
              }())
                  .find("Cannot create file " + TempDir() + "/no/such/folder/x.eml"),
              std::string::npos);
}

// Builds a multipart message with a quoted-printable text part, two binary attachments and a text
// attachment. It saves the message, reloads the file and compares every field, every part and the
// decoded content.
TEST(EncodeMessage, SavedMessageLoadsAsTheSameModel) {
    std::string small = SampleBytes(10000);
    // Together the parts exceed the 5 MiB named below, so encoding writes into a memory-mapped
    // temporary file instead of memory.
    std::string large = SampleBytes(6 * 1024 * 1024, 5);
    std::string smallPath = MakeFile("small.bin", small);
    std::string largePath = MakeFile("large.zip", large);
    std::string textPath = MakeFile("notes.txt", "first line\nsecond line\n");

    TWkMailMessage m;
    m.From = "Sender <s@x>";
    m.MailTo->Add("a@x");
    m.MailTo->Add("b@x");
    m.CC->Add("c@x");
    m.Subject = "Round trip \xE6\xF8\xE5";
    m.Date = "Tue, 15 Dec 2026 10:00:00 +0100";
    m.UserFields->Add("X-Mailer: test");
    m.ContentType = "multipart";
    m.ContentSubtype = "mixed";
    TStringList preamble;
    preamble.Add("This is a multi-part message in MIME format.");
    // With true, GetBodyPlain creates the text part as part 0, so the three attachments added
    // later are parts 1 to 3.
    TWkMimeEntity* plain = m.GetBodyPlain(true);
    plain->ContentTransferEncoding = emQuoted;
    plain->Charset = "iso-8859-1";
    TStringList lines;
    // This line holds an "=" and non-ASCII bytes that quoted-printable must escape. It is followed
    // by an empty line and by a 120-character line, longer than a quoted-printable line may be,
    // which forces soft line breaks.
    lines.Add("Hej \xE6 = \xF8");
    lines.Add("");
    lines.Add(std::string(120, 'w'));
    plain->EncodeBodyStrings(&lines, "");
    m.EncodeBodyStrings(&preamble, "");
    m.AddDefaultAttachment(smallPath);
    m.AddDefaultAttachment(largePath);
    m.AddDefaultAttachment(textPath);

    std::string path = TempDir() + "/round.eml";
    m.SaveToFile(path);
    // Above 5 MiB of parts the text was built in a temporary mapped file.
    auto* mapped = dynamic_cast<TWkMemMapStream*>(m.MessageStream->GetStream());
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(ExtractFileName(mapped->FileName()).substr(0, 3), "WK_");

    std::string tempName = mapped->FileName();
    // FileExists is false here and again after NewMessage, so the temporary file never reappears
    // on disk.
    EXPECT_FALSE(FileExists(tempName));  // unlinked once open

    TWkMailMessage back;
    back.LoadFromFile(path);
    EXPECT_FALSE(back.DecodeFailed);
    EXPECT_EQ(back.From, m.From);
    EXPECT_EQ(List(back.MailTo), List(m.MailTo));
    EXPECT_EQ(List(back.CC), List(m.CC));
    EXPECT_EQ(back.Subject, m.Subject);
    EXPECT_EQ(back.Date, m.Date);
    EXPECT_EQ(List(back.UserFields), List(m.UserFields));
    EXPECT_EQ(back.ContentType, "multipart");
    EXPECT_EQ(back.ContentSubtype, "mixed");
    EXPECT_EQ(back.Boundary, m.Boundary);
    ASSERT_EQ(back.MimeParts->GetCount(), 4);
    for (int i = 0; i < 4; ++i) {
        TWkMimeEntity* a = m.MimeParts->GetPart(i);
        TWkMimeEntity* b = back.MimeParts->GetPart(i);
        EXPECT_EQ(b->ContentType, a->ContentType) << i;
        EXPECT_EQ(b->ContentSubtype, a->ContentSubtype) << i;
        EXPECT_EQ(b->ContentTransferEncoding, a->ContentTransferEncoding) << i;
        EXPECT_EQ(b->FileName, a->FileName) << i;
        EXPECT_EQ(b->ContentName, a->ContentName) << i;
        EXPECT_EQ(b->ContentDisposition, a->ContentDisposition) << i;
        EXPECT_EQ(b->Charset, a->Charset) << i;
        // size= travels in Content-Disposition, which the text part has none of.
        EXPECT_EQ(b->ContentSize, a->ContentDisposition.empty() ? 0 : a->ContentSize) << i;
        EXPECT_TRUE(Extract(b) == Extract(a)) << i;
    }
    // The two binary parts are compared inside EXPECT_TRUE, so a mismatch does not print megabytes
    // of data.
    EXPECT_TRUE(Extract(back.MimeParts->GetPart(1)) == small);
    EXPECT_TRUE(Extract(back.MimeParts->GetPart(2)) == large);
    // The LF line ends of the text attachment come back as CRLF.
    EXPECT_EQ(Extract(back.MimeParts->GetPart(3)), "first line\r\nsecond line\r\n");
    TStringList plainBack;
    back.GetBodyPlain(false)->ExtractBodyStrings(&plainBack);
    // The three encoded lines come back exactly, the empty one included and the 120-character one
    // rejoined from its soft breaks.
    EXPECT_EQ(List(&plainBack), List(&lines));

    m.NewMessage();
    EXPECT_FALSE(FileExists(tempName));

    // Saving what was loaded gives the same file again.
    std::string again = TempDir() + "/round2.eml";
    back.SaveToFile(again);
    // The second save must be byte-identical to the first, so the boundary, every header and every
    // part must survive the round trip unchanged.
    EXPECT_TRUE(ReadFileToString(again) == ReadFileToString(path));
}

// With false, the GetBody lookups only search, and return null on a message that has no parts.
// With true, the message becomes multipart with a boundary and an empty subtype, one text/plain
// part is added, and later lookups return that same part.
TEST(EncodeMessage, BodyParts) {
    TWkMailMessage plainMsg;
    Load(plainMsg, "Subject: s\r\n\r\nbody\r\n");
    EXPECT_EQ(plainMsg.GetBodyPlain(false), nullptr);
    EXPECT_EQ(plainMsg.GetBodyHtml(false), nullptr);
    TWkMimeEntity* created = plainMsg.GetBodyPlain(true);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(plainMsg.MimeParts->GetCount(), 1);
    EXPECT_EQ(plainMsg.ContentType, "multipart");
    EXPECT_EQ(plainMsg.ContentSubtype, "");
    EXPECT_FALSE(plainMsg.Boundary.empty());
    EXPECT_EQ(created->ContentType, "text");
    EXPECT_EQ(created->ContentSubtype, "plain");
    EXPECT_EQ(plainMsg.GetBodyPlain(false), created);

    const std::string nested =
        "Content-Type: multipart/mixed; boundary=\"out\"\r\n\r\n"
        "--out\r\nContent-Type: multipart/alternative; boundary=\"in\"\r\n\r\n"
        "--in\r\nContent-Type: text/plain\r\n\r\nplain text\r\n"
        "--in\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
        "--in--\r\n"
        "--out\r\nContent-Type: text/html\r\n\r\n<p>outer</p>\r\n"
        "--out--\r\n";
    TWkMailMessage m;
    Load(m, nested);
    // The search descends into the nested alternative part and finds the html there, not the later
    // top-level part. Its body stream is at position 0, ready to read.
    TWkMimeEntity* html = m.GetBodyHtml(false);
    ASSERT_NE(html, nullptr);
    EXPECT_EQ(html->Body->GetPosition(), 0);
    EXPECT_EQ(Extract(html), "<p>html</p>\r\n");
    EXPECT_EQ(html->ParentEntity, m.MimeParts->GetPart(0));

    const std::string altNoHtml =
        "Content-Type: multipart/mixed; boundary=\"out\"\r\n\r\n"
        "--out\r\nContent-Type: multipart/alternative; boundary=\"in\"\r\n\r\n"
        "--in\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
        "--in--\r\n"
        "--out\r\nContent-Type: text/html\r\n\r\n<p>outside the alternative</p>\r\n"
        "--out--\r\n";
    TWkMailMessage a;
    Load(a, altNoHtml);
    int before = a.MimeParts->GetCount();
    // The top-level text/html part is not returned, even though it exists. The new part starts
    // with an empty body.
    TWkMimeEntity* added = a.GetBodyHtml(true);
    ASSERT_NE(added, nullptr);
    // The search stays inside the alternative part; the new part goes to the message.
    EXPECT_EQ(added->ParentEntity, &a);
    EXPECT_EQ(a.MimeParts->GetCount(), before + 1);
    EXPECT_EQ(added->Body->GetSize(), 0);
}

// The part's type comes from the extension (.doc gives application/msword) with base64 and an
// attachment disposition. ContentSize holds the 7 bytes read.
TEST(EncodeMessage, Attachments) {
    std::string doc = MakeFile("letter.doc", "DOCDATA");
    TWkMailMessage m;
    m.AddDefaultAttachment(doc);
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
    TWkMimeEntity* p = m.MimeParts->GetPart(0);
    EXPECT_EQ(p->ContentType, "application");
    EXPECT_EQ(p->ContentSubtype, "msword");
    EXPECT_EQ(p->ContentTransferEncoding, emBase64);
    EXPECT_EQ(p->ContentName, "letter.doc");
    EXPECT_EQ(p->FileName, "letter.doc");
    EXPECT_EQ(p->ContentDisposition, "attachment");
    EXPECT_EQ(p->ContentSize, 7);
    EXPECT_EQ(Extract(p), "DOCDATA");

    // The shown path supplies only ContentName, without its folders, while FileName stays the name
    // of the real file.
    m.AddDefaultAttachmentAs(doc, "/elsewhere/shown.doc");
    TWkMimeEntity* q = m.MimeParts->GetPart(1);
    EXPECT_EQ(q->ContentName, "shown.doc");
    EXPECT_EQ(q->FileName, "letter.doc");

    // A file that cannot be read raises after the part was added; the part stays.
    std::string missing = TempDir() + "/gone.zip";
    EXPECT_THROW(m.AddDefaultAttachment(missing), EWkBaseException);
    ASSERT_EQ(m.MimeParts->GetCount(), 3);
    TWkMimeEntity* r = m.MimeParts->GetPart(2);
    EXPECT_EQ(r->ContentName, "gone.zip");
    EXPECT_EQ(r->ContentDisposition, "attachment");
    EXPECT_EQ(r->Body->GetSize(), 0);

    // An empty file is accepted and records a ContentSize of 0.
    std::string empty = MakeFile("empty.bin", "");
    EXPECT_NO_THROW(m.AddDefaultAttachment(empty));
    EXPECT_EQ(m.MimeParts->GetPart(3)->ContentSize, 0);
}

// Writes one row per source line, split at the separator with spaces trimmed, and each later piece
// becomes a tab-led continuation row. An empty source line still yields a bare prefix row.
TEST(EncodeMessage, SplitListHeader) {
    TWkMailMessage m;
    TStringList src, out;
    src.Add("a\t b \tc");
    src.Add("");
    src.Add("single");
    m.AddSplitListHeader("Received: ", &out, &src, '\t', true);
    EXPECT_EQ(List(&out), (std::vector<std::string>{"Received: a", "\tb", "\tc", "Received: ", "Received: single"}));
    TStringList raw;
    // With false, lines are copied unsplit and untrimmed, and the empty prefix adds nothing in
    // front of them.
    m.AddSplitListHeader("", &raw, &src, '\t', false);
    EXPECT_EQ(List(&raw), (std::vector<std::string>{"a\t b \tc", "", "single"}));
    TStringList none, nothing;
    // An empty source list adds no rows, not even the prefix.
    m.AddSplitListHeader("X: ", &nothing, &none, '\t', true);
    EXPECT_EQ(nothing.Count(), 0);
}

// SetHeaders replaces the existing "Old" item with the given items and fills the lower-cased
// NameL. Passing the message's own list leaves its single item in place.
TEST(EncodeMessage, SetHeadersCopiesItems) {
    TWkMailMessage a, b;
    TWkHeaderItem* i = a.Headers->Add();
    i->SetName("Foo");
    i->Value->Add("bar");
    b.Headers->Add()->SetName("Old");
    b.SetHeaders(a.Headers);
    ASSERT_EQ(b.Headers->Count(), 1);
    EXPECT_EQ(b.Headers->GetItem(0)->Name, "Foo");
    EXPECT_EQ(b.Headers->GetItem(0)->NameL, "foo");
    EXPECT_EQ(b.Headers->GetItem(0)->Value->Get(0), "bar");
    b.SetHeaders(b.Headers);
    EXPECT_EQ(b.Headers->Count(), 1);
}

// The choice of memory or temporary file follows the actual body sizes, not the size= values read
// from Content-Disposition. Here each body is one byte, so the stream stays a TMemoryStream.
TEST(EncodeMessage, DeclaredSizesDoNotChooseTheTemporaryFile) {
    // A hostile size= says 2 GiB; the bodies are tiny, so the text stays in memory.
    TWkMailMessage m;
    Load(m,
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; size=2147483647\r\n\r\nx\r\n"
         "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; size=2147483647\r\n\r\ny\r\n"
         "--b--\r\n");
    ASSERT_EQ(m.MimeParts->GetCount(), 2);
    m.EncodeMessage();
    EXPECT_NE(dynamic_cast<TMemoryStream*>(m.MessageStream->GetStream()), nullptr);
}

// Nests 300 multipart/mixed parts in code. Encoding must not throw, and the top-level header is
// still written.
TEST(EncodeMessage, DeepTreeBuiltInCode) {
    TWkMailMessage m;
    m.Subject = "deep";
    TWkMimeEntity* e = &m;
    for (int i = 0; i < 300; ++i) {
        e = e->NewMimePart();
        e->ContentSubtype = "mixed";
    }
    SetBody(*e, "leaf\r\n");
    EXPECT_NO_THROW(m.EncodeMessage());
    std::string text = Text(m);
    EXPECT_NE(text.find("Subject: deep"), std::string::npos);
    // Written down to the depth the reader accepts, not further.
    EXPECT_EQ(text.find("leaf"), std::string::npos);
}

// The empty user field is skipped. Written as an empty line, it would end the header block early
// and push X-After into the body.
TEST(EncodeMessage, EmptyUserFieldDoesNotEndTheHeaderBlock) {
    TWkMailMessage m;
    m.Subject = "s";
    m.UserFields->Add("");
    m.UserFields->Add("X-After: 1");
    SetBody(m, "body\r\n");
    EXPECT_EQ(Encoded(m), "Subject: s\r\nX-After: 1\r\n\r\nbody\r\n");
}
