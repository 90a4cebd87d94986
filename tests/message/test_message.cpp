// Message object: life cycle, message text, header typing, decoding and loading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "WkSliceStream.h"
#include "WkUtils.h"
#include "read_util.h"

using namespace msgread_test;

namespace {

using V = std::vector<std::string>;

// Binary mode keeps CR LF bytes as given. The stream closes when f leaves scope at the return, so
// the data is on disk before the caller opens path.
std::string WriteTempFile(const std::string& dir, const std::string& name, const std::string& data) {
    std::string path = dir + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
    return path;
}

// True when every header item was carried into a property; also true for an empty collection.
bool AllMarked(TWkMessage& m) {
    for (int i = 0; i < m.Headers->Count(); ++i)
        if (!m.Headers->GetItem(i)->IsProperty) return false;
    return true;
}

}  // namespace

// DecodeText returns empty text on success and the error text otherwise. Decoding leaves the body
// rewound to 0 and marks all three headers. A plain message is not MIME and has no parts.
TEST(MessageDecode, SimpleMessage) {
    TWkMailMessage m;
    EXPECT_EQ(
        DecodeText(m, Crlf({"From: anna@example.org", "To: bob@example.org", "Subject: Hej", "", "line 1", "line 2"})),
        "");
    EXPECT_EQ(m.From, "anna@example.org");
    EXPECT_EQ(Lines(m.MailTo), V{"bob@example.org"});
    EXPECT_EQ(m.Subject, "Hej");
    EXPECT_EQ(BodyOf(&m), Crlf({"line 1", "line 2"}));
    EXPECT_EQ(m.Body->GetPosition(), 0);
    EXPECT_EQ(m.Headers->Count(), 3);
    EXPECT_TRUE(AllMarked(m));
    EXPECT_FALSE(m.IsMime);
    EXPECT_EQ(m.MimeParts->GetCount(), 0);
}

// Headers are typed by name regardless of case: "received" counts, Received-SPF and ReceivedX do
// not. A Received continuation is joined with a TAB. Address headers are split at commas and
// trimmed, with empty entries dropped, as the CC line shows. The first Subject wins. Newsgroups
// are split at commas, while References stay one line. X- headers go to UserFields as "Name:
// value" in order, and Unknown goes nowhere.
TEST(MessageDecode, HeaderTyping) {
    TWkMailMessage m;
    EXPECT_EQ(DecodeText(m, Crlf({
                                "Return-Path: <r@example.org>",
                                "Received: from a by b;",
                                "\tMon, 14 Dec 2026 10:00:00 +0100",
                                "Received-SPF: pass",
                                "ReceivedX: also not a Received header",
                                "received: second",
                                "To: a@example.org, b@example.org,",
                                "  c@example.org",
                                "CC: ,  d@example.org ,",
                                "BCC: e@example.org",
                                "Subject: first",
                                "Subject: second",
                                "Control: cancel <x>",
                                "Followup-To: poster",
                                "Newsgroups: dk.test,dk.talk",
                                "Path: a!b!c",
                                "References: <r1> <r2>",
                                "In-Reply-To: <r2>",
                                "Message-ID: <id@example.org>",
                                "Disposition-Notification-To: n@example.org",
                                "Organization: Org",
                                "NNTP-Posting-Host: nntp",
                                "Posting-Host: post",
                                "Reply-To: rt@example.org",
                                "Sender: s@example.org",
                                "Keywords: k1, k2",
                                "Date: Mon, 14 Dec 2026 10:00:00 +0100",
                                "X-Mailer: Mailer 1",
                                "x-lower: v",
                                "X-Wirekit: w",
                                "Unknown: u",
                                "",
                                "body",
                            })),
              "");
    EXPECT_EQ(m.ReturnPath, "<r@example.org>");
    EXPECT_EQ(Lines(m.Received), (V{"from a by b;\tMon, 14 Dec 2026 10:00:00 +0100", "second"}));
    EXPECT_EQ(Lines(m.MailTo), (V{"a@example.org", "b@example.org", "c@example.org"}));
    EXPECT_EQ(Lines(m.CC), (V{"d@example.org"}));
    EXPECT_EQ(Lines(m.BCC), (V{"e@example.org"}));
    EXPECT_EQ(m.Subject, "first");
    EXPECT_EQ(m.Control, "cancel <x>");
    EXPECT_EQ(m.FollowupTo, "poster");
    EXPECT_EQ(Lines(m.Newsgroups), (V{"dk.test", "dk.talk"}));
    EXPECT_EQ(Lines(m.Path), V{"a!b!c"});
    EXPECT_EQ(Lines(m.References), V{"<r1> <r2>"});
    EXPECT_EQ(m.InReplyTo, "<r2>");
    EXPECT_EQ(m.MessageID, "<id@example.org>");
    EXPECT_EQ(m.DispositionNotificationTo, "n@example.org");
    EXPECT_EQ(m.Organization, "Org");
    EXPECT_EQ(m.NNTPPostingHost, "nntp");
    EXPECT_EQ(m.PostingHost, "post");
    EXPECT_EQ(m.ReplyTo, "rt@example.org");
    EXPECT_EQ(m.Sender, "s@example.org");
    EXPECT_EQ(m.Keywords, "k1, k2");
    EXPECT_EQ(m.Date, "Mon, 14 Dec 2026 10:00:00 +0100");
    EXPECT_EQ(Lines(m.UserFields), (V{"X-Mailer: Mailer 1", "x-lower: v", "X-Wirekit: w"}));

    // Marks: only headers carried into a property.
    auto marked = [&](const std::string& name, int nth = 0) {
        int seen = 0;
        for (int i = 0; i < m.Headers->Count(); ++i) {
            TWkHeaderItem* it = m.Headers->GetItem(i);
            if (it->Name == name && seen++ == nth) return it->IsProperty;
        }
        ADD_FAILURE() << name;
        return false;
    };
    EXPECT_TRUE(marked("Received"));
    EXPECT_TRUE(marked("received"));
    EXPECT_FALSE(marked("Received-SPF"));  // written back under its own name
    EXPECT_FALSE(marked("ReceivedX"));
    EXPECT_TRUE(marked("Subject", 0));
    EXPECT_FALSE(marked("Subject", 1));
    EXPECT_TRUE(marked("Control"));
    EXPECT_TRUE(marked("Followup-To"));
    EXPECT_TRUE(marked("X-Wirekit"));
    EXPECT_FALSE(marked("Unknown"));
}

// On a two-line value, htSubject trims each line and joins them with CR LF. htUserFields adds one
// "Name: line" entry per value line, untrimmed.
TEST(MessageDecode, ValueTextOfSeveralLines) {
    TWkMailMessage m;
    TWkHeaderItem* it = m.Headers->Add();
    it->SetName("Subject");
    it->Value->Add("  one");
    it->Value->Add("two \t");
    m.CheckHeaderType(it, htSubject);
    EXPECT_EQ(m.Subject, "one\r\ntwo");
    EXPECT_TRUE(it->IsProperty);
    m.CheckHeaderType(it, htUserFields);
    EXPECT_EQ(Lines(m.UserFields), (V{"Subject:   one", "Subject: two \t"}));
    TWkHeaderItem* wk = m.Headers->Add();
    wk->SetName("X-Wirekit");
    wk->Value->Add("x");
    // Given directly as htXWirekit, the item is neither marked nor added, so UserFields keeps its
    // 2 entries.
    m.CheckHeaderType(wk, htXWirekit);
    EXPECT_FALSE(wk->IsProperty);
    EXPECT_EQ(m.UserFields->Count(), 2);
}

TEST(MessageDecode, MimeHeadersAreMarkedOnlyForMimeMessages) {
    TWkMailMessage m;
    // Items 4 and 5 are the two Content-ID headers; only the first is marked.
    EXPECT_EQ(DecodeText(m, Crlf({"From: a", "MIME-Version: 1.0", "Content-Type: text/plain; charset=us-ascii",
                                  "Content-Transfer-Encoding: 8bit", "Content-ID: <1>", "Content-ID: <2>", "", "x"})),
              "");
    EXPECT_TRUE(m.IsMime);
    EXPECT_EQ(m.ContentTransferEncoding, em8Bit);
    EXPECT_EQ(m.Charset, "us-ascii");
    EXPECT_EQ(m.MimeVersion, "1.0");
    EXPECT_TRUE(m.Headers->GetItem(4)->IsProperty);
    EXPECT_FALSE(m.Headers->GetItem(5)->IsProperty);  // only the first of a name
    EXPECT_EQ(BodyOf(&m), "x\r\n");

    // Without a Content-Type header nothing MIME is marked.
    EXPECT_EQ(DecodeText(m, Crlf({"MIME-Version: 1.0", "Content-Type:text/plain", "", "x"})), "");
    EXPECT_FALSE(m.IsMime);
    EXPECT_FALSE(m.Headers->GetItem(0)->IsProperty);
    EXPECT_FALSE(m.Headers->GetItem(1)->IsProperty);

    // A failed MIME decoding marks nothing either.
    EXPECT_EQ(DecodeText(m, Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed", "", "x"})), "No Mime boundary");
    EXPECT_FALSE(m.Headers->GetItem(0)->IsProperty);
    EXPECT_TRUE(m.DecodeFailed);
}

// One empty line between header and body is the separator and further ones are dropped. Of the
// empty lines at the end, one is lost and the rest kept. A last line without an end gets CR LF.
// One leading empty line is passed over, but with two the text has no header block: body starts at
// the first non-empty line. Without any empty line everything is header. A bare LF ends a line,
// while a CR inside a line stays.
TEST(MessageDecode, HeaderBlockAndBodyLines) {
    struct Case {
        const char* What;
        std::string Text;
        std::string From;
        std::string Body;
    };
    const Case cases[] = {
        {"empty lines before the body dropped", Crlf({"From: a", "", "", "", "body", "", "more"}), "a",
         Crlf({"body", "", "more"})},
        {"one empty line at the end lost", Crlf({"From: a", "", "body", ""}), "a", "body\r\n"},
        {"two empty lines at the end: one kept", Crlf({"From: a", "", "body", "", ""}), "a", Crlf({"body", ""})},
        {"last line without line end", "From: a\r\n\r\nbody\r\nlast", "a", Crlf({"body", "last"})},
        {"one leading empty line passed over", Crlf({"", "From: a", "", "body"}), "a", "body\r\n"},
        {"two leading empty lines: no header block", Crlf({"", "", "", "From: a", "", "body"}), "",
         Crlf({"From: a", "", "body"})},
        {"no empty line: all header", Crlf({"From: a", "To: b"}), "a", ""},
        {"empty text", "", "", ""},
        {"bare line feeds", "From: a\n\nx\ny\n", "a", Crlf({"x", "y"})},
        {"CR inside a line kept", "From: a\r\n\r\nx\ry\r\n", "a", "x\ry\r\n"},
    };
    for (const auto& c : cases) {
        TWkMailMessage m;
        EXPECT_EQ(DecodeText(m, c.Text), "") << c.What;
        EXPECT_EQ(m.From, c.From) << c.What;
        EXPECT_EQ(BodyOf(&m), c.Body) << c.What;
    }
}

// Rows: "begin" in any case after leading blanks or TABs, and the blank before the mode is
// optional. The mode is octal-like digits or braces holding digits and blanks. A bare name needs
// two characters and rejects 8-bit bytes. A quoted name must close and may not hold a TAB, and a
// braced mode requires a quoted name.
TEST(MessageDecode, UUBeginLineTest) {
    struct {
        const char* Line;
        bool Expected;
    } cases[] = {
        {"begin 644 file.txt", true},
        {"  \tBEGIN 644 file.txt", true},
        {"begin 644 ab", true},
        {"begin 644 a", false},  // a bare name needs two characters
        {"begin", false},
        {"begin 644", false},
        {"begin 644 ", false},
        {"begin644 file", true},
        {"begin 6x4 file", false},
        {"begin 644 \"my file.txt\"", true},
        {"begin 644 \"open", false},
        {"begin 644 'x'", true},
        {"begin 644 \"x\"trailing \x01", true},  // nothing after the answer is looked at
        {"begin 644 \"a\tb\"", false},
        {"begin {} \"n\"", true},
        {"begin {644 } 'n'", true},
        {"begin {644} name", false},  // a braced mode needs a quoted name
        {"begin {64x} \"n\"", false},
        {"beginning of the text", false},
        {"begun 644 file", false},
        {"", false},
        {"begin 644 \x80\x81", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TWkMessage::IsUUBeginLine(c.Line), c.Expected) << c.Line;
}

// The fixture holds two begin lines. Its final bare "begin" line is part of the body but is not
// counted.
TEST(MessageDecode, UUBeginLinesAreCounted) {
    TWkMailMessage m;
    m.LoadFromFile(Fixture("uuencode.eml"));
    EXPECT_EQ(m.AttachmentCount, 2);
    EXPECT_EQ(m.Subject, "two files");
    std::string body = BodyOf(&m);
    EXPECT_EQ(body.rfind("Here they are:\r\n", 0), 0u);
    EXPECT_EQ(body.substr(body.size() - 12), "begin\r\nBye\r\n");

    // The last line is not tested.
    EXPECT_EQ(DecodeText(m, Crlf({"From: a", "", "x", "begin 644 last.bin"})), "");
    EXPECT_EQ(m.AttachmentCount, 0);
    // A quoted name that closes at the very end of the line counts.
    EXPECT_EQ(DecodeText(m, Crlf({"From: a", "", "begin 644 \"f\"", "x"})), "");
    EXPECT_EQ(m.AttachmentCount, 1);
}

// Decoding the same text twice appends to MailTo, CC, BCC, Received and UserFields, but Path and
// References hold their value once. The header collection is rebuilt to its 10 items, and parts
// are appended: one per run, two in all.
TEST(MessageDecode, DecodingTwiceAppendsListsAndParts) {
    TWkMailMessage m;
    std::string text = Crlf({"To: a@x", "CC: c@x", "BCC: b@x", "Received: r", "X-A: 1", "Path: p", "References: <r>",
                             "Subject: s", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=B", "", "pre",
                             "--B", "", "part", "--B--", "epi"});
    DecodeText(m, text);
    m.DecodeMessage();
    EXPECT_EQ(Lines(m.MailTo), (V{"a@x", "a@x"}));
    EXPECT_EQ(Lines(m.CC), (V{"c@x", "c@x"}));
    EXPECT_EQ(Lines(m.BCC), (V{"b@x", "b@x"}));
    EXPECT_EQ(Lines(m.Received), (V{"r", "r"}));
    EXPECT_EQ(Lines(m.UserFields), (V{"X-A: 1", "X-A: 1"}));
    EXPECT_EQ(Lines(m.Path), V{"p"});
    EXPECT_EQ(Lines(m.References), V{"<r>"});
    EXPECT_EQ(m.Headers->Count(), 10);
    EXPECT_EQ(m.MimeParts->GetCount(), 2);
    // The body was rewound after the first run, so the second writes over it.
    EXPECT_EQ(BodyOf(&m), Crlf({"pre", "epi"}));
}

// After the text is replaced, the headers are rebuilt to one item and From is set. Subject keeps
// "old" because no header in the new text sets it.
TEST(MessageDecode, DecodingKeepsTextPropertiesWhoseHeaderIsGone) {
    TWkMailMessage m;
    DecodeText(m, Crlf({"Subject: old", "", "x"}));
    m.MessageStream->SetPosition(0);
    m.MessageStream->SetSize(0);
    m.MessageStream->WriteString(Crlf({"From: new", "", "x"}));
    m.DecodeMessage();
    EXPECT_EQ(m.Subject, "old");
    EXPECT_EQ(m.From, "new");
    EXPECT_EQ(m.Headers->Count(), 1);
}

// A new message is em7Bit, while Clear leaves emUnknown and resets the disposition fields and
// counters. Clear also drops the message text: ReadLine gives nothing and WriteLine is ignored
// until NewMessage. "kept\r\n" is then 6 bytes.
TEST(MessageLifeCycle, NewMessageAndClear) {
    TWkMailMessage m;
    EXPECT_EQ(m.GetSize(), 0);
    EXPECT_EQ(m.ContentTransferEncoding, em7Bit);
    DecodeText(m, Crlf({"From: a", "To: b", "Content-Type: text/plain",
                        "Content-Disposition: attachment; "
                        "filename=f; size=10; creation-date=c; modification-date=m; read-date=r",
                        "", "x"}));
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
    m.ContentSize = 10;
    m.CreationDate = "c";
    m.Clear();
    EXPECT_EQ(m.From, "");
    EXPECT_EQ(m.MailTo->Count(), 0);
    EXPECT_EQ(m.Headers->Count(), 0);
    EXPECT_EQ(m.MimeParts->GetCount(), 0);
    EXPECT_EQ(m.ContentTransferEncoding, emUnknown);
    EXPECT_EQ(m.ContentSize, 0);
    EXPECT_EQ(m.CreationDate, "");
    EXPECT_EQ(m.ModificationDate, "");
    EXPECT_EQ(m.ReadDate, "");
    EXPECT_EQ(m.AttachmentCount, 0);
    EXPECT_FALSE(m.DecodeFailed);
    // No text until a new one is started.
    EXPECT_EQ(m.GetSize(), 0);
    EXPECT_EQ(m.ReadLine(), "");
    m.WriteLine("dropped");
    EXPECT_EQ(m.GetSize(), 0);
    m.NewMessage();
    m.WriteLine("kept");
    EXPECT_EQ(m.GetSize(), 6);
}

// Each setter copies the lines, so clearing l afterwards leaves all eight lists holding "a" and
// "b".
TEST(MessageLifeCycle, ListWritersCopy) {
    TWkMailMessage m;
    TStringList l;
    l.Add("a");
    l.Add("b");
    m.SetRecipients(&l);
    m.SetBCC(&l);
    m.SetCC(&l);
    m.SetNewsgroups(&l);
    m.SetPath(&l);
    m.SetReceived(&l);
    m.SetReferences(&l);
    m.SetUserFields(&l);
    l.Clear();
    for (TStringList* x : {m.MailTo, m.BCC, m.CC, m.Newsgroups, m.Path, m.Received, m.References, m.UserFields})
        EXPECT_EQ(Lines(x), (V{"a", "b"}));
    m.SetRecipients(m.MailTo);  // itself: unchanged
    EXPECT_EQ(m.MailTo->Count(), 2);
}

// "one\r\n" (5) + "\r\n" (2) + "three\r\n" (7) = 14 bytes. ReadLine strips the line end;
// ReadLineCRLF keeps it. At the end ReadLineCRLF still returns a bare CR LF.
TEST(MessageText, LineOperations) {
    TWkMailMessage m;
    m.NewMessage();
    m.WriteLine("one");
    m.WriteLine("");
    m.WriteLine("three");
    EXPECT_EQ(m.GetSize(), 14);
    m.SetPosition(0);
    EXPECT_EQ(m.ReadLine(), "one");
    EXPECT_EQ(m.GetPosition(), 5);
    EXPECT_EQ(m.ReadLineCRLF(), "\r\n");
    EXPECT_FALSE(m.AtEndOfStream());
    EXPECT_EQ(m.ReadLineCRLF(), "three\r\n");
    EXPECT_TRUE(m.AtEndOfStream());
    EXPECT_EQ(m.ReadLineCRLF(), "\r\n");
    EXPECT_TRUE(m.AtEndOfStream());
}

// A missing file, an empty file, a FIFO and a directory all raise. The message, which held decoded
// text beforehand, is left empty. The error text is the system's message followed by " Filename: "
// and the path.
TEST(MessageLoad, MissingOrEmptyFileRaisesAndLeavesAnEmptyMessage) {
    TempDirScope tmp;
    std::string empty = WriteTempFile(tmp.Dir, "empty.eml", "");
    // A FIFO raises like an empty file instead of blocking the caller.
    std::string fifo = tmp.Dir + "/fifo.eml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {tmp.Dir + "/missing.eml", empty, fifo, tmp.Dir}) {
        TWkMailMessage m;
        DecodeText(m, Crlf({"From: a", "", "x"}));
        try {
            m.LoadFromFile(path);
            FAIL() << "no exception for " << path;
        } catch (const EWkBaseException& e) {
            EXPECT_NE(e.Message.find(" Filename: " + path), std::string::npos) << e.Message;
            EXPECT_GT(e.Message.find(" Filename: "), 0u);  // the system's text comes first
        }
        EXPECT_EQ(m.From, "");
        EXPECT_EQ(m.GetSize(), 0);
        EXPECT_EQ(BodyOf(&m), "");
    }
}

TEST(MessageLoad, FilesUpToFiveMiBAreCopiedLargerOnesMapped) {
    TempDirScope tmp;
    std::string head = Crlf({"From: a", "Subject: big", "", ""});
    // A text of exactly WkLargeContentSize bytes is copied into memory; one byte more is mapped
    // read-only.
    for (int64_t size : {int64_t(WkLargeContentSize), int64_t(WkLargeContentSize) + 1}) {
        std::string text = head;
        std::string line(98, 'x');
        while (int64_t(text.size()) + 100 <= size) text += line + "\r\n";
        text += std::string(size_t(size - int64_t(text.size())), 'y');
        ASSERT_EQ(int64_t(text.size()), size);
        std::string path = WriteTempFile(tmp.Dir, "big.eml", text);
        {
            TWkMailMessage m;
            m.LoadFromFile(path);
            EXPECT_EQ(m.Subject, "big");
            EXPECT_EQ(m.GetSize(), size);
            TStream* s = m.MessageStream->GetStream();
            if (size == WkLargeContentSize) {
                EXPECT_STREQ(s->ClassName(), "TMemoryStream");
            } else {
                ASSERT_STREQ(s->ClassName(), "TWkMemMapStream");
                EXPECT_TRUE(static_cast<TWkMemMapStream*>(s)->ReadOnly());
            }
            // Bodies filled by decoding stay in memory.
            EXPECT_STREQ(m.Body->GetStream()->ClassName(), "TMemoryStream");
            // The head ends with two empty lines, the second of which is dropped before the body.
            // The final 'y' run has no line end and gets CR LF, hence size minus the head plus 2.
            EXPECT_EQ(m.Body->GetSize(), size - int64_t(head.size()) + 2);
            m.Clear();
        }
        // The file survives clearing and destruction of the message and is the only file in the
        // directory.
        EXPECT_TRUE(FileExists(path));  // never deleted by the message
        EXPECT_EQ(tmp.Files().size(), 1u);
    }
}

// Memory() is guarded so that an empty output gives an empty string.
std::string ExtractOf(TWkMimeEntity* e) {
    TMemoryStream out;
    e->ExtractBodyStream(&out);
    return std::string(out.Memory() ? out.Memory() : "", size_t(out.GetSize()));
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A base64 part of a mapped mail file is no copy: its body reads the file where the part
// stands, for as long as the part lives, and is copied only once it is written to.
TEST(MessageLoad, Base64PartsOfAMappedFileAreReadWhereTheyStand) {
    TempDirScope tmp;
    std::mt19937 rnd(19);
    // 6 MiB + 3 is divisible by 3, so the base64 text has no pad. It is cut into 76-character
    // lines.
    std::string data(6 * 1024 * 1024 + 3, '\0');  // whole groups: no padding
    for (char& c : data) c = char(rnd());
    std::string b64 = WkBase64EncodeString(data), lines;
    for (size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\r\n";
    const std::string small = "tiny attachment";
    const std::string text =
        Crlf({"From: a", "Subject: big", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"B\"", "",
              "--B", "Content-Type: application/octet-stream; name=\"a.bin\"", "Content-Transfer-Encoding: base64",
              ""}) +
        lines +
        Crlf({"--B", "Content-Type: application/octet-stream; name=\"b.bin\"", "Content-Transfer-Encoding: base64",
              ""}) +
        WkBase64EncodeString(small).insert(8, "\n") + "\r\n--B--\r\n";  // a bare LF: this body is a copy
    const std::string path = WriteTempFile(tmp.Dir, "big.eml", text);

    std::unique_ptr<TWkMimeEntity> kept;
    {
        TWkMailMessage m;
        m.LoadFromFile(path);
        ASSERT_EQ(m.MimeParts->GetCount(), 2);
        TWkMimeEntity* a = m.MimeParts->GetPart(0);
        TWkMimeEntity* b = m.MimeParts->GetPart(1);
        // Part a's body is a slice of the mapped file covering exactly its encoded lines and their
        // CR LF. Part b was copied into memory.
        EXPECT_STREQ(a->Body->GetStream()->ClassName(), "TWkSliceStream");
        EXPECT_EQ(a->Body->GetSize(), int64_t(lines.size()));
        EXPECT_STREQ(b->Body->GetStream()->ClassName(), "TMemoryStream");
        EXPECT_EQ(ExtractOf(a), data);
        EXPECT_EQ(ExtractOf(b), small);

        // Saved while the message's text is replaced by its new encoding: the same mail.
        const std::string again = tmp.Dir + "/again.eml";
        m.SaveToFile(again);
        TWkMailMessage m2;
        m2.LoadFromFile(again);
        ASSERT_EQ(m2.MimeParts->GetCount(), 2);
        EXPECT_EQ(ExtractOf(m2.MimeParts->GetPart(0)), data);
        EXPECT_EQ(ExtractOf(m2.MimeParts->GetPart(1)), small);
        m2.Clear();
        unlink(again.c_str());

        // A part taken out lives past the message and its file's name.
        m.MimeParts->Remove(a);
        a->ParentEntity = nullptr;
        kept.reset(a);
    }
    auto* slice = dynamic_cast<TWkSliceStream*>(kept->Body->GetStream());
    ASSERT_NE(slice, nullptr);
    // Still shared: the slice reads the mapped file after the message is gone.
    EXPECT_TRUE(slice->Shared());
    EXPECT_EQ(ExtractOf(kept.get()), data);

    // A write copies the body first: it grows as an in-memory body would, the file stays.
    kept->Body->SetPosition(kept->Body->GetSize());
    kept->Body->WriteLine("QUJD");
    kept->Body->Flush();
    EXPECT_FALSE(slice->Shared());
    EXPECT_EQ(ReadWholeFile(path), text);
    unlink(path.c_str());
    EXPECT_EQ(ExtractOf(kept.get()), data + "ABC");
    EXPECT_EQ(kept->Body->GetSize(), int64_t(lines.size()) + 6);
}

// A large text received line by line (as a retrieval writes it) is shared the same way by its
// base64 parts when it is decoded; a line written to the text afterwards leaves the parts as
// they were. A text up to the large-content size is copied as before.
TEST(MessageLoad, Base64PartsOfALargeReceivedTextAreReadWhereTheyStand) {
    // 64 KiB stays under WkLargeContentSize and is copied; 6 MiB lies above it and its base64 part
    // becomes a slice.
    std::mt19937 rnd(23);
    for (size_t bytes : {size_t(64 * 1024), size_t(6 * 1024 * 1024)}) {
        std::string data(bytes, '\0');
        for (char& c : data) c = char(rnd());
        const std::string b64 = WkBase64EncodeString(data);
        std::vector<std::string> lines = {"From: a",
                                          "Subject: big",
                                          "MIME-Version: 1.0",
                                          "Content-Type: multipart/mixed; boundary=\"B\"",
                                          "",
                                          "--B",
                                          "Content-Type: text/plain",
                                          "",
                                          "Hej",
                                          "--B",
                                          "Content-Type: application/octet-stream; name=\"a.bin\"",
                                          "Content-Transfer-Encoding: base64",
                                          ""};
        for (size_t i = 0; i < b64.size(); i += 76) lines.push_back(b64.substr(i, 76));
        lines.push_back("--B--");
        TWkMailMessage m;
        m.NewMessage();
        for (const std::string& l : lines) m.WriteLine(l);
        m.DecodeMessage();
        ASSERT_EQ(m.MimeParts->GetCount(), 2) << bytes;
        TWkMimeEntity* a = m.MimeParts->GetPart(1);
        const bool large = bytes > size_t(WkLargeContentSize);
        EXPECT_STREQ(a->Body->GetStream()->ClassName(), large ? "TWkSliceStream" : "TMemoryStream") << bytes;
        EXPECT_EQ(ExtractOf(a), data);
        EXPECT_EQ(AnsiString(m.Text().Data(), size_t(m.Text().Size())), Crlf(lines));

        // Appending to the text leaves part a's content as it was. NewMessage then empties the
        // text.
        m.WriteLine("after");
        EXPECT_EQ(AnsiString(m.Text().Data(), size_t(m.Text().Size())), Crlf(lines) + "after\r\n");
        EXPECT_EQ(ExtractOf(a), data);
        m.NewMessage();
        EXPECT_EQ(m.Text().Size(), 0);
    }
}

TEST(MessageLoad, LargeStreamsGoToATemporaryFile) {
    TempDirScope tmp;
    for (int64_t size : {int64_t(WkLargeContentSize), int64_t(WkLargeContentSize) + 1}) {
        // "Subject: s\r\n\r\n" is 14 bytes, so the text is exactly size bytes long.
        std::string text = "Subject: s\r\n\r\n" + std::string(size_t(size) - 14, 'z');
        TMemoryStream src;
        src.Write(text.data(), size);
        // The source sits at position 17, yet the whole text is read, and the position is put back
        // afterwards.
        src.SetPosition(17);
        TWkMailMessage m;
        m.LoadFromStream(&src);
        EXPECT_EQ(m.Subject, "s");
        EXPECT_EQ(m.GetSize(), size);
        EXPECT_EQ(src.GetPosition(), 17);
        auto files = tmp.Files();
        if (size == WkLargeContentSize) {
            EXPECT_TRUE(files.empty());
            EXPECT_STREQ(m.MessageStream->GetStream()->ClassName(), "TMemoryStream");
        } else {
            // In a mapped "WK_" file that is unlinked as soon as it is open.
            auto* mapped = dynamic_cast<TWkMemMapStream*>(m.MessageStream->GetStream());
            ASSERT_NE(mapped, nullptr);
            // The directory listing stays empty while the file is mapped and after Clear.
            EXPECT_EQ(ExtractFileName(mapped->FileName()).rfind("WK_", 0), 0u);
            EXPECT_TRUE(files.empty());
            m.Clear();
            EXPECT_TRUE(tmp.Files().empty());
        }
    }
    {
        // Freed with the message, also when it was never cleared.
        std::string text(size_t(WkLargeContentSize) + 10, 'q');
        TMemoryStream src;
        src.Write(text.data(), int64_t(text.size()));
        TWkMailMessage m;
        m.LoadFromStream(&src);
        EXPECT_STREQ(m.MessageStream->GetStream()->ClassName(), "TWkMemMapStream");
        EXPECT_TRUE(tmp.Files().empty());
    }
    EXPECT_TRUE(tmp.Files().empty());
}

TEST(MessageLoad, TextsOf2GiBOrMoreAreRefused) {
    // Positions of the message text are 32-bit.
    class HugeStream : public TStream {
    public:
        int64_t Read(void*, int64_t) override { return 0; }
        int64_t Write(const void*, int64_t) override { return 0; }
        int64_t Seek(int64_t, int) override { return 0; }
        int64_t GetSize() override { return int64_t(1) << 31; }
    } huge;
    TWkMailMessage m;
    DecodeText(m, Crlf({"From: a", "", "x"}));
    // The refusal follows clearing, so the earlier decoded text is gone.
    EXPECT_THROW(m.LoadFromStream(&huge), EWkBaseException);
    EXPECT_EQ(m.From, "");
    EXPECT_EQ(m.GetSize(), 0);
}

TEST(MessageLoad, StreamFromAFile) {
    TFileStream f(Fixture("multipart_preamble_epilogue.eml"), fmOpenRead);
    // Positioned at the end, yet the whole file is read.
    f.Seek(0, soFromEnd);
    TWkMailMessage m;
    m.LoadFromStream(&f);
    EXPECT_EQ(m.Subject, "preamble, parts and epilogue");
    EXPECT_EQ(m.MimeParts->GetCount(), 2);
}

// Assign copies the message text and decodes it again. The model-only Subject change is lost, the
// copy starts at position 0 and the source keeps its 17.
TEST(MessageAssign, CopiesTheTextNotTheModel) {
    TWkMailMessage src;
    src.LoadFromFile(Fixture("multipart_preamble_epilogue.eml"));
    src.Subject = "changed in the model only";
    src.SetPosition(17);
    TWkMailMessage copy;
    copy.Subject = "stale";
    copy.Assign(&src);
    EXPECT_EQ(copy.Subject, "preamble, parts and epilogue");
    EXPECT_EQ(copy.MimeParts->GetCount(), 2);
    EXPECT_EQ(copy.GetPosition(), 0);
    EXPECT_EQ(src.GetPosition(), 17);
    EXPECT_EQ(copy.GetSize(), src.GetSize());

    copy.Assign(&copy);  // itself: nothing happens
    EXPECT_EQ(copy.Subject, "preamble, parts and epilogue");
    EXPECT_EQ(copy.MimeParts->GetCount(), 2);

    TStringList other;
    // Assigning anything but a message raises EConvertError, and a null raises with this fixed
    // text. Neither failed call changes the copy.
    EXPECT_THROW(copy.Assign(&other), EConvertError);
    try {
        copy.Assign(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message, "Cannot assign a nil to a TWkMailMessage");
    }
    EXPECT_EQ(copy.MimeParts->GetCount(), 2);  // left as it was
}

TEST(MessageDecode, ArbitraryBytesNeverCrash) {
    // Pieces that steer the decoder into its corners, glued at random.
    const std::vector<std::string> pieces = {"\r\n",
                                             "\n",
                                             "\r",
                                             "--",
                                             "--B",
                                             "--B--",
                                             "--C",
                                             "--C--",
                                             "Content-Type: multipart/mixed; boundary=B",
                                             "Content-Type: multipart/alternative; boundary=C",
                                             "Content-Type: multipart/x",
                                             "Content-Type: text/plain",
                                             "Content-Disposition: attachment",
                                             "MIME-Version: 1.0",
                                             " ",
                                             "\t",
                                             "begin 644 ab",
                                             "From: a",
                                             ":",
                                             "x",
                                             std::string("\0\xFF", 2),
                                             "=?",
                                             "\"",
                                             ";",
                                             "boundary=\"\"",
                                             "\x80"};
    std::mt19937 rng(1234);
    // 3000 rounds of 0 to 59 pieces each. Every text must load, survive self-assignment and
    // copying, and keep its exact byte count.
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        int n = int(rng() % 60);
        for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
        TWkMailMessage m;
        TMemoryStream s;
        s.Write(text.data(), int64_t(text.size()));
        m.LoadFromStream(&s);
        m.DecodeFailed = false;
        m.Assign(&m);
        TWkMailMessage again;
        again.Assign(&m);
        EXPECT_EQ(again.GetSize(), int32_t(text.size()));
    }
}

TEST(MessagePlatform, StreamsKeepTheirBytes) {
    // A write after a seek past the end leaves zeros in the gap, in memory and mapped.
    TMemoryStream mem;
    mem.Write("ab", 2);
    // After SetSize(0), a write at 4 leaves four zero bytes before 'z'.
    mem.SetSize(0);
    mem.Seek(4, soFromBeginning);
    mem.Write("z", 1);
    EXPECT_EQ(StreamBytes(&mem), std::string("\0\0\0\0z", 5));

    TempDirScope tmp;
    int fd = -1;
    AnsiString name = GetTemporaryFileFd(tmp.Dir, "WK_", fd);
    TWkMemMapStream map(fd, name, true);
    map.Open();
    map.Write("abc", 3);
    // Shrinking to 1 byte and then writing at 3 leaves zeros at 1 and 2, not the earlier "bc".
    map.SetSize(1);
    map.Seek(3, soFromBeginning);
    map.Write("z", 1);
    EXPECT_EQ(StreamBytes(&map), std::string("a\0\0z", 4));

    // Handing a text stream the stream it already wraps keeps that stream alive.
    TWkAnsiTextStream text(new TMemoryStream, true);
    text.WriteLine("kept");
    // Handing over the stream already wrapped, with ownership, must not free it: "kept\r\n" is
    // still read back.
    text.SetStream(text.GetStream(), true);
    EXPECT_EQ(StreamBytes(&text), "kept\r\n");
}
