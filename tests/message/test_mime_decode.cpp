// MIME header decoding and the splitting of a text into entities.
#include <gtest/gtest.h>

#include "read_util.h"

using namespace msgread_test;

namespace {

std::vector<std::string> Split(const std::string& text, char sep) {
    TStringList l;
    SplitToList(text, sep, &l);
    return l.Lines();
}

TStringList* Pieces(TStringList& l, const std::vector<std::string>& v) {
    l.Clear();
    for (const auto& s : v) l.Add(s);
    return &l;
}

// Header block of a multipart message with boundary B, ending in its empty line, so each test
// appends only the lines after the headers.
const char* MultipartHead =
    "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n";
// A plain-text header block with no MIME-Version line, used by the body line rules where no
// boundary can end the text.
const char* TextHead = "From: a@example.org\r\nContent-Type: text/plain\r\n\r\n";

}  // namespace

// Expected pieces are trimmed of blanks and tabs, and nothing is made for an empty text. An empty
// piece between two adjacent separators (";;") or at either end is dropped. A piece made only of
// blanks ("; ;") is kept as an empty string.
TEST(MimeText, SplitToList) {
    struct {
        const char* Text;
        std::vector<std::string> Expected;
    } cases[] = {
        {"a;b", {"a", "b"}},
        {"a;", {"a"}},
        {"a;;b", {"a", "b"}},
        {"a; ;b", {"a", "", "b"}},
        {"a", {"a"}},
        {"", {}},
        {";a", {"a"}},
        {" a \t; b ", {"a", "b"}},
        {"x=\"1;2\"", {"x=\"1", "2\""}},  // no unquoting first
    };
    // The text of each case is streamed with a failure, so the message names the case that broke.
    for (const auto& c : cases) EXPECT_EQ(Split(c.Text, ';'), c.Expected) << c.Text;
    TStringList l;
    l.Add("kept");
    // The list is not cleared first: new pieces go after "kept", and the blank before n2 is
    // trimmed.
    SplitToList("n1, n2", ',', &l);
    EXPECT_EQ(l.Lines(), (std::vector<std::string>{"kept", "n1", "n2"}));  // appends
}

// The parameter name is matched case-insensitively at the start of a piece, and the value comes
// back with its surrounding quotes removed.
TEST(MimeText, GetParameterValue) {
    TStringList l;
    EXPECT_EQ(GetParameterValue("name=", Pieces(l, {"text/plain", "NAME=\"a b.txt\""})), "a b.txt");
    // The first matching piece wins, so "second" is never read. Every quote character in the value
    // is removed, not only the outer ones, which turns fi"r"st into first.
    EXPECT_EQ(GetParameterValue("name=", Pieces(l, {"x", "name=fi\"r\"st", "name=second"})), "first");
    // Matching starts at the beginning of a piece, so "filename=x" does not match "name=". An
    // empty list and an empty value both give "".
    EXPECT_EQ(GetParameterValue("name=", Pieces(l, {"filename=x"})), "");
    EXPECT_EQ(GetParameterValue("name=", Pieces(l, {})), "");
    EXPECT_EQ(GetParameterValue("charset=", Pieces(l, {"charset="})), "");
}

// The header name is found case-insensitively, and only its first occurrence is used: the later
// "Content-Type: second" is ignored. Continuation lines that begin with a tab or blank are
// appended as they are, keeping that leading white space.
TEST(MimeText, GetMimeHeaderValueAppendsContinuationsRaw) {
    TStringList l;
    Pieces(l, {"From: x", "content-type: multipart/mixed;", "\tboundary=\"b\"", " x=1", "Subject: s",
               "Content-Type: second"});
    EXPECT_EQ(GetMimeHeaderValue("Content-Type: ", &l), "multipart/mixed;\tboundary=\"b\" x=1");
    // A header that is absent gives an empty string rather than an error.
    EXPECT_EQ(GetMimeHeaderValue("Content-ID: ", &l), "");
    Pieces(l, {"Content-Type:text/plain"});
    EXPECT_EQ(GetMimeHeaderValue("Content-Type: ", &l), "");  // the blank is part of the name
}

// Type and subtype keep the case they were written in. IsMultipart still becomes true for
// "Multipart", and the type= value is split at "/" into RelatedType and RelatedSubtype.
TEST(MimeHeaders, ContentType) {
    TWkMimeEntity e(nullptr);
    e.DecodeContentType("Multipart/Related; boundary=\"b1\"; type=\"text/html\"; start=\"<s>\"; start-info=i");
    EXPECT_EQ(e.ContentType, "Multipart");
    EXPECT_EQ(e.ContentSubtype, "Related");
    EXPECT_TRUE(e.IsMultipart);
    EXPECT_EQ(e.Boundary, "b1");
    EXPECT_EQ(e.RelatedType, "text");
    EXPECT_EQ(e.RelatedSubtype, "html");
    EXPECT_EQ(e.RelatedStart, "<s>");
    EXPECT_EQ(e.RelatedStartInfo, "i");

    // Without type= the four related fields keep their values.
    e.DecodeContentType("text/plain; charset=iso-8859-1; name=\"a;b.txt\"");
    EXPECT_EQ(e.ContentType, "text");
    EXPECT_FALSE(e.IsMultipart);
    EXPECT_EQ(e.Boundary, "");
    EXPECT_EQ(e.Charset, "iso-8859-1");
    // SplitToList ignores quotes, so the piece is name="a, and removing the quote leaves a.
    EXPECT_EQ(e.ContentName, "a");  // cut at the ';' inside the quotes
    EXPECT_EQ(e.RelatedType, "text");
    EXPECT_EQ(e.RelatedStart, "<s>");

    // type= without "/" keeps the subtype; start= is read again.
    e.DecodeContentType("multipart/related; boundary=x; type=app");
    EXPECT_EQ(e.RelatedType, "app");
    EXPECT_EQ(e.RelatedSubtype, "html");
    EXPECT_EQ(e.RelatedStart, "");

    // Without a "/" the whole value is the type and the subtype is empty. An empty header empties
    // the type as well.
    e.DecodeContentType("text");
    EXPECT_EQ(e.ContentType, "text");
    EXPECT_EQ(e.ContentSubtype, "");
    e.DecodeContentType("");
    EXPECT_EQ(e.ContentType, "");
}

// The first piece is the disposition kind. The name and date parameters come back without their
// quotes, and size= is parsed as a signed 32-bit number.
TEST(MimeHeaders, ContentDisposition) {
    TWkMimeEntity e(nullptr);
    e.DecodeContentDisposition(
        "attachment; filename=\"r\xE6v.txt\"; creation-date=\"c\"; modification-date=\"m\"; read-date=\"r\"; "
        "size=1234");
    EXPECT_EQ(e.ContentDisposition, "attachment");
    // The non-ASCII byte in the file name passes through unchanged.
    EXPECT_EQ(e.FileName, "r\xE6v.txt");
    EXPECT_EQ(e.CreationDate, "c");
    EXPECT_EQ(e.ModificationDate, "m");
    EXPECT_EQ(e.ReadDate, "r");
    EXPECT_EQ(e.ContentSize, 1234);

    // With a single piece no parameter is looked at, so FileName and ContentSize keep the values
    // from the call before.
    e.DecodeContentDisposition("Inline");  // one piece: the rest stays
    EXPECT_EQ(e.ContentDisposition, "Inline");
    EXPECT_EQ(e.FileName, "r\xE6v.txt");
    EXPECT_EQ(e.ContentSize, 1234);

    // Each case yields 0 on trailing letters, overflow past int32, an empty value or a missing
    // size=. A leading sign is accepted, and 2147483647 is the largest value kept.
    struct {
        const char* Size;
        int32_t Expected;
    } sizes[] = {{"size=12k", 0},
                 {"size=-5", -5},
                 {"size=+7", 7},
                 {"size=99999999999", 0},
                 {"size=", 0},
                 {"x=1", 0},
                 {"size=2147483647", 2147483647}};
    for (const auto& s : sizes) {
        // The field is first set to 99, so each expected 0 proves the parameters were read again
        // rather than left alone.
        e.ContentSize = 99;
        e.DecodeContentDisposition(std::string("attachment; ") + s.Size);
        EXPECT_EQ(e.ContentSize, s.Expected) << s.Size;
    }
    // After trimming, the first piece is empty, so the disposition kind becomes "".
    e.DecodeContentDisposition(" ; ");
    EXPECT_EQ(e.ContentDisposition, "");  // an empty first piece
    e.DecodeContentDisposition("");
    EXPECT_EQ(e.ContentDisposition, "");
}

// Each word is compared case-insensitively but in full. "uuencoded" is known while "x-uuencode" is
// not, a trailing blank is not trimmed, and the empty word gives emUnknown.
TEST(MimeHeaders, TransferEncodingWords) {
    TWkMimeEntity e(nullptr);
    struct {
        const char* Word;
        TWkMimeEncodingMethod Method;
    } cases[] = {
        {"7bit", em7Bit},          {"8BIT", em8Bit},          {"Base64", emBase64},
        {"binary", emBinary},      {"BinHex", emBinHex},      {"Quoted-Printable", emQuoted},
        {"uuencoded", emUUEncode}, {"x-uuencode", emUnknown}, {"base64 ", emUnknown},
        {"", emUnknown},
    };
    for (const auto& c : cases) EXPECT_EQ(e.DecodeContentTransferEncoding(c.Word), c.Method) << c.Word;
}

TEST(MimeHeaders, DecodeMimeHeaders) {
    TWkMimeEntity parent(nullptr);
    // The part is created through the parent, so decoding its headers can add to the parent's
    // AttachmentCount.
    TWkMimeEntity* e = parent.NewMimePart();
    TStringList l;
    // "Content-Type:" has no blank after the colon, so, as GetMimeHeaderValue shows, no header is
    // found and IsMime stays false.
    e->DecodeMimeHeaders(Pieces(l, {"Content-Type:text/plain"}));
    EXPECT_FALSE(e->IsMime);

    e->DecodeMimeHeaders(Pieces(
        l, {"MIME-Version: 1.0", "Content-Type: image/gif; name=\"a.gif\"", "Content-Transfer-Encoding: base64",
            "Content-Description: a picture", "Content-ID: <p1>", "Content-Disposition: attachment; filename=a.gif"}));
    EXPECT_TRUE(e->IsMime);
    EXPECT_EQ(e->MimeVersion, "1.0");
    EXPECT_EQ(e->ContentTransferEncoding, emBase64);
    EXPECT_EQ(e->ContentDescription, "a picture");
    EXPECT_EQ(e->ContentID, "<p1>");
    EXPECT_EQ(e->FileName, "a.gif");
    // The part's attachment disposition is counted on its parent, not on the part itself.
    EXPECT_EQ(parent.AttachmentCount, 1);

    // The kind is compared as written: "Attachment" is not counted.
    e->DecodeMimeHeaders(Pieces(l, {"Content-Type: image/gif", "Content-Disposition: Attachment; filename=b"}));
    EXPECT_EQ(parent.AttachmentCount, 1);
    EXPECT_EQ(e->ContentTransferEncoding, emUnknown);  // no header

    // A message (no parent) counts nothing.
    TWkMimeEntity root(nullptr);
    root.DecodeMimeHeaders(Pieces(l, {"Content-Type: text/plain", "Content-Disposition: attachment"}));
    EXPECT_EQ(root.AttachmentCount, 0);
}

TEST(MimeHeaders, MultipartWithoutBoundaryRaises) {
    TWkMimeEntity e(nullptr);
    // The value is preset so the test can tell whether the MIME-Version header was stored before
    // the exception.
    e.MimeVersion = "old";
    TStringList l;
    try {
        // A multipart Content-Type with no boundary= makes DecodeMimeHeaders throw
        // EWkBaseException, which this test catches.
        e.DecodeMimeHeaders(Pieces(l, {"MIME-Version: 1.0", "Content-Type: multipart/alternative; charset=x"}));
        FAIL() << "no exception";
    } catch (const EWkBaseException& x) {
        EXPECT_EQ(x.Message, "No Mime boundary");
    }
    // Content-Type fields are set, the rest keeps its values.
    EXPECT_TRUE(e.IsMime);
    EXPECT_TRUE(e.IsMultipart);
    EXPECT_EQ(e.ContentSubtype, "alternative");
    EXPECT_EQ(e.Charset, "x");
    // MimeVersion still holds "old", so that header is not stored once the exception is thrown.
    // The Content-Type fields were already set by then.
    EXPECT_EQ(e.MimeVersion, "old");
}

namespace {

// Checks shared by every way of reading the fixture. The message body holds the preamble and the
// epilogue, while each part holds only the lines between its boundary lines.
void ExpectPreamblePartsEpilogue(TWkMessage& m) {
    EXPECT_TRUE(m.IsMime);
    EXPECT_TRUE(m.IsMultipart);
    EXPECT_EQ(m.Boundary, "B");
    EXPECT_EQ(BodyOf(&m), Crlf({"Preamble line", "", "Epilogue"}));
    ASSERT_EQ(m.MimeParts->GetCount(), 2);
    TWkMimeEntity* p1 = m.MimeParts->GetPart(0);
    TWkMimeEntity* p2 = m.MimeParts->GetPart(1);
    EXPECT_EQ(p1->ContentType, "text");
    EXPECT_EQ(p1->ContentSubtype, "plain");
    EXPECT_EQ(p1->ParentBoundary, "B");
    EXPECT_EQ(BodyOf(p1), Crlf({"Hello", ""}));
    // The second part has no header lines, so it is not MIME and its empty first line stays in its
    // body.
    EXPECT_FALSE(p2->IsMime);
    EXPECT_EQ(p2->ContentType, "");
    EXPECT_EQ(BodyOf(p2), Crlf({"", "No headers here"}));
    // After decoding, the message body is rewound to its start.
    EXPECT_EQ(m.Body->GetPosition(), 0);
}

}  // namespace

TEST(MimeEntityText, PreamblePartsAndEpilogue) {
    TWkMailMessage m;
    m.LoadFromFile(Fixture("multipart_preamble_epilogue.eml"));
    EXPECT_FALSE(m.DecodeFailed);
    ExpectPreamblePartsEpilogue(m);
}

TEST(MimeEntityText, BareLineFeedsReadLikeCrLf) {
    // Removes every CR from the fixture, so the same message is decoded from bare LF line ends.
    std::string text = testfiles::ReadFile(Fixture("multipart_preamble_epilogue.eml"));
    std::string lf;
    for (char c : text)
        if (c != '\r') lf += c;
    TWkMailMessage m;
    // DecodeText returns the decoding error's message, and the empty string means no error.
    EXPECT_EQ(DecodeText(m, lf), "");
    ExpectPreamblePartsEpilogue(m);  // bodies are written with CR LF whatever the text had
}

TEST(MimeEntityText, StreamWithoutMemoryDecodesTheSame) {
    // A text stream over a file reads line by line instead of scanning memory.
    TWkMimeEntity e(nullptr);
    // The entity is set up by hand as multipart with boundary B, because DecodeEntity reads only
    // what follows the header block.
    e.ContentType = "multipart";
    e.IsMime = e.IsMultipart = true;
    e.Boundary = "B";
    TFileStream* file = new TFileStream(Fixture("multipart_preamble_epilogue.eml"), fmOpenRead);
    TWkAnsiTextStream s(file, true);
    std::string line;
    // Skips the fixture's header lines up to and including the first empty line, leaving the
    // stream at the body.
    do line = s.ReadLine();
    while (!line.empty());
    // DecodeEntity returns the last line it read. Here that is the epilogue line, and the stream
    // ends there.
    EXPECT_EQ(e.DecodeEntity(&s), "Epilogue");
    EXPECT_TRUE(s.Eof());
    EXPECT_EQ(BodyOf(&e), Crlf({"Preamble line", "", "Epilogue"}));
    ASSERT_EQ(e.MimeParts->GetCount(), 2);
    EXPECT_EQ(BodyOf(e.MimeParts->GetPart(0)), Crlf({"Hello", ""}));
    EXPECT_EQ(BodyOf(e.MimeParts->GetPart(1)), Crlf({"", "No headers here"}));
}

TEST(MimeEntityText, DecodeEntityReturnsTheStopLineAndLeavesThePositionThere) {
    TWkMimeEntity parent(nullptr);
    parent.Boundary = "B";
    // The child is built with the parent, so it stops at the parent's boundary line "--B" even
    // though it was never added to the parent's parts.
    TWkMimeEntity child(&parent);
    TWkAnsiTextStream s(new TMemoryStream, true);
    s.WriteString(Crlf({"Content-Type: text/plain", "", "body", "--B", "next"}));
    s.SetPosition(0);
    // The stop line is returned and consumed, so the next read gives the line after it.
    EXPECT_EQ(child.DecodeEntity(&s), "--B");
    EXPECT_EQ(s.ReadLine(), "next");
    EXPECT_EQ(BodyOf(&child), "body\r\n");
    child.ParentEntity = nullptr;  // was never in the parent's list
}

// Each case gives the lines after the header block and the body that must be stored for them.
TEST(MimeEntityText, BodyLineRules) {
    struct Case {
        const char* What;
        std::string Head;
        std::vector<std::string> Lines;
        std::string Body;
    };
    const Case cases[] = {
        {"one line kept", TextHead, {"only"}, "only\r\n"},
        {"empty lines before a single last line lost", TextHead, {"", "", "only"}, "only\r\n"},
        {"empty lines before two lines kept", TextHead, {"", "", "a", "b"}, Crlf({"", "", "a", "b"})},
        {"nothing after the header block", TextHead, {}, "\r\n"},
        {"inner empty lines kept", TextHead, {"a", "", "", "b"}, Crlf({"a", "", "", "b"})},
        {"last line of two hyphens and a blank kept", TextHead, {"text", "-- "}, Crlf({"text", "-- "})},
        {"signature line at the end kept",
         TextHead,
         {"sig", "-----END PGP SIGNATURE-----"},
         Crlf({"sig", "-----END PGP SIGNATURE-----"})},
        {"same line earlier kept", TextHead, {"-- ", "x"}, Crlf({"-- ", "x"})},
    };
    for (const auto& c : cases) {
        TWkMailMessage m;
        // Crlf is applied to the case's lines, and the text ends right after the header block when
        // there are none.
        std::string text = c.Head + Crlf(c.Lines);
        if (c.Lines.empty()) text = c.Head;
        EXPECT_EQ(DecodeText(m, text), "") << c.What;
        EXPECT_EQ(BodyOf(&m), c.Body) << c.What;
    }
    // A multipart message drops its own boundary line when it is the last line of the text.
    TWkMailMessage m;
    // The last line is dropped because it begins with "--B", even with "-x" after it, and no part
    // is made from it. The "--Other" line below does not begin with the boundary, so it stays as
    // text.
    EXPECT_EQ(DecodeText(m, std::string(MultipartHead) + "pre\r\n--B-x"), "");
    EXPECT_EQ(BodyOf(&m), "pre\r\n");
    EXPECT_EQ(m.MimeParts->GetCount(), 0);
    EXPECT_EQ(DecodeText(m, std::string(MultipartHead) + "pre\r\n--Other"), "");
    EXPECT_EQ(BodyOf(&m), "pre\r\n--Other\r\n");
}

// Two parts share one multipart text. "--B " with a trailing blank is not a boundary, and
// "--B--trailing" still closes the parts, so "epilogue" goes to the message.
TEST(MimeEntityText, PartRules) {
    TWkMailMessage m;
    std::string text = std::string(MultipartHead) + Crlf({"--B", "Content-Type: text/plain", "", "a", "--B ", "still a",
                                                          "--B", "", "", "b", "--B--trailing", "epilogue"});
    EXPECT_EQ(DecodeText(m, text), "");
    ASSERT_EQ(m.MimeParts->GetCount(), 2);
    // A boundary line with anything after it is body text of the part.
    EXPECT_EQ(BodyOf(m.MimeParts->GetPart(0)), Crlf({"a", "--B ", "still a"}));
    // A part without headers keeps the empty lines after its boundary line.
    EXPECT_EQ(BodyOf(m.MimeParts->GetPart(1)), Crlf({"", "", "b"}));
    EXPECT_EQ(BodyOf(&m), "epilogue\r\n");
}

TEST(MimeEntityText, ClosingLineAtTheEnd) {
    // The closing line is the last line: the part ends there and drops it.
    TWkMailMessage m;
    // With the closing line last, the message body is empty and the one part keeps its empty first
    // line, since it has no headers.
    EXPECT_EQ(DecodeText(m, std::string(MultipartHead) + Crlf({"--B", "", "x", "--B--"})), "");
    EXPECT_EQ(BodyOf(&m), "");
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
    EXPECT_EQ(BodyOf(m.MimeParts->GetPart(0)), Crlf({"", "x"}));
    // An empty line after it is read for the parent and lands in the parent's body.
    EXPECT_EQ(DecodeText(m, std::string(MultipartHead) + Crlf({"--B", "", "x", "--B--", ""})), "");
    EXPECT_EQ(BodyOf(&m), "\r\n");
    EXPECT_EQ(BodyOf(m.MimeParts->GetPart(0)), Crlf({"", "x"}));
}

TEST(MimeEntityText, EmptyLastPartDoesNotKeepTheClosingLine) {
    // A last part without text (an empty attachment) ends on the closing line at the
    // end of the text: that line is no content of the part, with or without headers.
    struct Case {
        const char* What;
        std::vector<std::string> Lines;
        bool Mime;
    };
    // Each case ends the text with the part's closing line or a bare boundary line, with no text
    // of its own before it.
    const Case cases[] = {
        {"headers, no text", {"--B", "Content-Type: text/plain", "", "--B--"}, true},
        {"headers and an empty line", {"--B", "Content-Type: text/plain", "", "", "--B--"}, true},
        {"no headers, no text", {"--B", "--B--"}, false},
        {"a boundary line as the last line", {"--B", "Content-Type: text/plain", "", "--B"}, true},
    };
    for (const auto& c : cases) {
        TWkMailMessage m;
        // Every case must decode without error into one part whose body and the message body are
        // both empty.
        EXPECT_EQ(DecodeText(m, std::string(MultipartHead) + Crlf(c.Lines)), "") << c.What;
        ASSERT_EQ(m.MimeParts->GetCount(), 1) << c.What;
        TWkMimeEntity* p = m.MimeParts->GetPart(0);
        EXPECT_EQ(p->IsMime, c.Mime) << c.What;
        EXPECT_EQ(BodyOf(p), "") << c.What;
        EXPECT_EQ(BodyOf(&m), "") << c.What;
    }
    // Text after the closing line still goes to the message.
    TWkMailMessage m;
    EXPECT_EQ(
        DecodeText(m, std::string(MultipartHead) + Crlf({"--B", "Content-Type: text/plain", "", "--B--", "epilogue"})),
        "");
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
    EXPECT_EQ(BodyOf(m.MimeParts->GetPart(0)), "");
    EXPECT_EQ(BodyOf(&m), "epilogue\r\n");
}

// The header block reaches the end of the text with no empty line. Content-Type is read, but the
// last header line, Content-ID, is lost, and the part body is a single CRLF.
TEST(MimeEntityText, HeaderBlockRunningToTheEndLosesItsLastLine) {
    TWkMailMessage m;
    EXPECT_EQ(
        DecodeText(m, std::string(MultipartHead) + Crlf({"--B", "Content-Type: text/html", "Content-ID: <lost>"})), "");
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
    TWkMimeEntity* p = m.MimeParts->GetPart(0);
    EXPECT_EQ(p->ContentSubtype, "html");
    EXPECT_EQ(p->ContentID, "");
    EXPECT_EQ(BodyOf(p), "\r\n");
    EXPECT_EQ(BodyOf(&m), "");
}

TEST(MimeEntityText, UnclosedTextStoresTheLastLineInTheInnermostEntityOnly) {
    TWkMailMessage m;
    // Inner boundary C is opened but never closed, and outer B never closes either.
    EXPECT_EQ(DecodeText(m, std::string(MultipartHead) +
                                Crlf({"--B", "Content-Type: multipart/mixed; boundary=C", "", "--C", "", "a", "last"})),
              "");
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
    TWkMimeEntity* c = m.MimeParts->GetPart(0);
    ASSERT_EQ(c->MimeParts->GetCount(), 1);
    // The line "last" is stored only in the innermost part; the inner multipart and the message
    // bodies stay empty.
    EXPECT_EQ(BodyOf(c->MimeParts->GetPart(0)), Crlf({"", "a", "last"}));
    EXPECT_EQ(BodyOf(c), "");
    EXPECT_EQ(BodyOf(&m), "");

    // Ending on a boundary line: the new part gets the empty last line, nobody else.
    TWkMailMessage m2;
    // The text ends on "--B" followed by an empty line, which goes to the new part alone while
    // "pre" stays in the message.
    EXPECT_EQ(DecodeText(m2, std::string(MultipartHead) + Crlf({"pre", "--B", ""})), "");
    ASSERT_EQ(m2.MimeParts->GetCount(), 1);
    EXPECT_EQ(BodyOf(m2.MimeParts->GetPart(0)), "\r\n");
    EXPECT_EQ(BodyOf(&m2), "pre\r\n");
}

TEST(MimeEntityText, NestedMultipartEndsAtItsClosingLine) {
    // Runs once with outer "--B", where a third part follows, and once with "--B--", which closes
    // the outer multipart.
    for (const char* outerEnd : {"--B", "--B--"}) {
        TWkMailMessage m;
        std::vector<std::string> lines = {"--B",
                                          "Content-Type: multipart/alternative; boundary=C",
                                          "",
                                          "--C",
                                          "Content-Type: text/plain",
                                          "",
                                          "plain",
                                          "--C",
                                          "Content-Type: text/html",
                                          "",
                                          "html",
                                          "--C--",
                                          "",
                                          outerEnd};
        if (std::string(outerEnd) == "--B") {
            lines.push_back("Content-Type: text/plain");
            lines.push_back("");
            lines.push_back("third");
            lines.push_back("--B--");
        }
        EXPECT_EQ(DecodeText(m, std::string(MultipartHead) + Crlf(lines)), "") << outerEnd;
        // The outer "--B" opens a second outer part holding "third". The outer "--B--" ends with
        // only the nested multipart.
        int expectedParts = std::string(outerEnd) == "--B" ? 2 : 1;
        ASSERT_EQ(m.MimeParts->GetCount(), expectedParts) << outerEnd;
        TWkMimeEntity* alt = m.MimeParts->GetPart(0);
        ASSERT_EQ(alt->MimeParts->GetCount(), 2);
        EXPECT_EQ(BodyOf(alt->MimeParts->GetPart(0)), "plain\r\n");
        EXPECT_EQ(BodyOf(alt->MimeParts->GetPart(1)), "html\r\n");
        EXPECT_EQ(alt->MimeParts->GetPart(1)->ParentBoundary, "C");
        // The nested multipart stops at its own closing line "--C--". The empty line after that is
        // its body, and the next outer boundary then ends it.
        EXPECT_EQ(BodyOf(alt), "\r\n");  // the empty line after C's closing line
        if (expectedParts == 2) {
            EXPECT_EQ(BodyOf(m.MimeParts->GetPart(1)), "third\r\n");
        }
        // Searching from the message finds the html part two levels down, inside the nested
        // multipart.
        EXPECT_EQ(m.FindNestedMimePart("text", "html", ""), alt->MimeParts->GetPart(1));
    }
}

TEST(MimeEntityText, NestedFixture) {
    TWkMailMessage m;
    m.LoadFromFile(Fixture("nested.eml"));
    EXPECT_EQ(m.Boundary, "outer");
    // The count sits on the message because the attachment is a direct part of it.
    EXPECT_EQ(m.AttachmentCount, 1);
    ASSERT_EQ(m.MimeParts->GetCount(), 2);
    TWkMimeEntity* html = m.FindNestedMimePart("text", "html", "");
    ASSERT_NE(html, nullptr);
    EXPECT_EQ(html->Charset, "iso-8859-1");
    EXPECT_EQ(html->ContentTransferEncoding, emQuoted);
    // The body keeps the transfer-encoded text: "=E6" is stored as written, not decoded.
    EXPECT_EQ(BodyOf(html), Crlf({"<p>K=E6re venner</p>", ""}));
    TWkMimeEntity* att = m.MimeParts->GetPart(1);
    EXPECT_EQ(att->ContentDisposition, "attachment");
    EXPECT_EQ(att->FileName, "data.bin");
    EXPECT_EQ(att->ContentName, "data.bin");
    EXPECT_EQ(att->ContentSize, 3);
    EXPECT_EQ(att->ContentTransferEncoding, emBase64);
    EXPECT_EQ(BodyOf(att), Crlf({"AQID", ""}));
    // The preamble line and both empty lines before the first boundary are the message's own body.
    EXPECT_EQ(BodyOf(&m), Crlf({"This is a multi-part message in MIME format.", "", ""}));
}

TEST(MimeEntityText, PartWithoutBoundaryStopsTheDecoding) {
    TWkMailMessage m;
    std::string text = std::string(MultipartHead) + Crlf({"pre", "--B", "Content-Type: text/plain", "", "first", "--B",
                                                          "Content-Type: multipart/alternative", "", "inner", "--B--"});
    // The second part is multipart with no boundary, so decoding stops with that message and
    // DecodeFailed is set.
    EXPECT_EQ(DecodeText(m, text), "No Mime boundary");
    EXPECT_TRUE(m.DecodeFailed);
    // What was stored before stays; the failing part is not added.
    EXPECT_EQ(BodyOf(&m), "pre\r\n");
    // The failing part is not added, but the first part and the preamble stored before it remain.
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
    EXPECT_EQ(BodyOf(m.MimeParts->GetPart(0)), "first\r\n");

    // Loading swallows it and keeps what was decoded.
    TWkMailMessage loaded;
    TMemoryStream s;
    s.Write(text.data(), int64_t(text.size()));
    // LoadFromStream catches the exception instead of passing it on, and still records
    // DecodeFailed and the size.
    loaded.LoadFromStream(&s);
    EXPECT_TRUE(loaded.DecodeFailed);
    EXPECT_EQ(loaded.MimeParts->GetCount(), 1);
    // GetSize equals the byte length of the loaded text, here the length of the whole multipart
    // text.
    EXPECT_EQ(loaded.GetSize(), int32_t(text.size()));
}

// A non-multipart message with an attachment disposition is stored as one MIME part. That part
// carries the content headers and the body, and the message body stays empty.
TEST(MimeEntityText, WholeMessageAsAttachment) {
    TWkMailMessage m;
    m.LoadFromFile(Fixture("attachment_message.eml"));
    EXPECT_EQ(m.ContentDisposition, "attachment");
    EXPECT_EQ(BodyOf(&m), "");
    // The message has no parent, so the attachment adds nothing to its count.
    EXPECT_EQ(m.AttachmentCount, 0);
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
    TWkMimeEntity* p = m.MimeParts->GetPart(0);
    EXPECT_TRUE(p->IsMime);
    EXPECT_FALSE(p->IsMultipart);
    EXPECT_EQ(p->ContentType, "text");
    EXPECT_EQ(p->ContentSubtype, "plain");
    EXPECT_EQ(p->ContentDisposition, "attachment");
    EXPECT_EQ(p->FileName, "note.txt");
    EXPECT_EQ(p->ContentName, "note.txt");
    EXPECT_EQ(p->ContentTransferEncoding, em7Bit);
    EXPECT_EQ(p->ContentID, "");  // not copied
    EXPECT_EQ(BodyOf(p), Crlf({"line one", "line two"}));
    // The part's own position stays after its last line; the message body is rewound.
    EXPECT_EQ(p->Body->GetPosition(), p->Body->GetSize());

    // The part has no boundary to end at: a last line that begins with "--" is text.
    TWkMailMessage signed_;
    // With no boundary, a last line that begins with "--" is kept as text of the part.
    EXPECT_EQ(DecodeText(signed_, Crlf({"Content-Type: text/plain", "Content-Disposition: attachment", "", "sig",
                                        "-----END PGP SIGNATURE-----"})),
              "");
    ASSERT_EQ(signed_.MimeParts->GetCount(), 1);
    EXPECT_EQ(BodyOf(signed_.MimeParts->GetPart(0)), Crlf({"sig", "-----END PGP SIGNATURE-----"}));
}

TEST(MimeEntityText, ReadBodyWritesTheRest) {
    TWkMimeEntity e(nullptr);
    TWkAnsiTextStream s(new TMemoryStream, true);
    s.WriteString("a\nb\r\nc");
    s.SetPosition(0);
    // The given first line is written before the rest of the stream. LF and CRLF line ends both
    // come out as CRLF, and the unterminated "c" gets a CRLF too.
    e.ReadBody(&s, "first");
    EXPECT_EQ(BodyOf(&e), Crlf({"first", "a", "b", "c"}));
    EXPECT_TRUE(s.Eof());
}

TEST(MimeEntityText, DeepNestingAndManyPartsAreBounded) {
    // 150 levels of multiparts, each with its own boundary.
    std::string text = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    // Each level opens a part that declares the next boundary, so the text nests 150 multiparts,
    // each inside the one before.
    for (int i = 1; i <= 150; ++i)
        text += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
                "\r\n\r\n";
    text += "deepest\r\n";
    TWkMailMessage m;
    EXPECT_EQ(DecodeText(m, text), "");
    int depth = 0;
    TWkMimeEntity* e = &m;
    // Follows the first part down until an entity has no parts, checking that every level holds
    // only one part.
    while (e->MimeParts->GetCount() > 0) {
        EXPECT_EQ(e->MimeParts->GetCount(), 1);
        e = e->MimeParts->GetPart(0);
        ++depth;
    }
    EXPECT_EQ(depth, WkMaxMimeDepth);
    // Past the limit the boundary lines are kept as text of the deepest entity.
    std::string body = BodyOf(e);
    // rfind with position 0 is a starts-with test: the deepest entity's body begins with the
    // "--b100" boundary line, kept as plain text.
    EXPECT_EQ(body.rfind("--b100\r\n", 0), 0u) << body.substr(0, 60);
    EXPECT_NE(body.find("deepest\r\n"), std::string::npos);

    // More parts than an entity budget allows.
    std::string many = "Content-Type: multipart/mixed; boundary=p\r\n\r\n";
    // Writes 50 more parts than WkMaxMimeEntities, each one line long, and then the closing line.
    for (int i = 0; i < WkMaxMimeEntities + 50; ++i) many += "--p\r\nx\r\n";
    many += "--p--\r\n";
    TWkMailMessage m2;
    EXPECT_EQ(DecodeText(m2, many), "");
    // However many boundary lines follow, the part count stops at one less than WkMaxMimeEntities.
    EXPECT_EQ(m2.MimeParts->GetCount(), WkMaxMimeEntities - 1);
}

namespace {

// Each entity's body, depth first.
void Bodies(TWkMimeEntity* e, std::vector<std::string>& out) {
    // Pre-order walk: the entity's body comes first, then each of its parts in order, recursively.
    out.push_back(BodyOf(e));
    for (int i = 0; i < e->MimeParts->GetCount(); ++i) Bodies(e->MimeParts->GetPart(i), out);
}

}  // namespace

TEST(MimeEntityText, ScannedTextAndLineByLineReadingGiveTheSameBodies) {
    // Runs of plain lines are copied in one stretch when the text is scanned in memory; read
    // line by line (a file stream) each line is handled alone. Both must give the same.
    const std::string mixed = "crlf\r\nbare\nlone\rcr\r\n\n\r\n-dash\n--not a boundary\r\n---B\nx--B\n";
    const std::string texts[] = {
        "Preamble\n" + mixed + "--B\r\nContent-Type: text/plain\r\n\r\n" + mixed + "\n--B\r\n\r\n" + mixed +
            "--B--\r\nEpilogue\n" + mixed + "last line",
        "--B\nContent-Type: text/plain\n\n" + mixed + "--B\n" + mixed + "\n\n--B--\n" + mixed,
        mixed + mixed + "\n",
        "--B\r\n\r\n" + mixed + "\r\n",
        "only\nbare\nline\nfeeds\n\n\n",
        "crlf only\r\nlines\r\n--B\r\nContent-Type: text/plain\r\n\r\nmore\r\nlines\r\n--B--\r\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::vector<std::string> got[2];
        AnsiString stop[2];
        // Way 0 decodes from a memory stream and way 1 from a file with the same bytes. Both use
        // the same hand-built multipart entity with boundary B.
        for (int way = 0; way < 2; ++way) {
            TWkMimeEntity e(nullptr);
            e.ContentType = "multipart";
            e.IsMime = e.IsMultipart = true;
            e.Boundary = "B";
            TStream* inner;
            // One path is reused for every text; WriteFileAtomic rewrites it before it is opened.
            const std::string path = testing::TempDir() + "/scanned.txt";
            if (way == 0) {
                auto* m = new TMemoryStream;
                m->WriteBuffer(text.data(), int64_t(text.size()));
                m->SetPosition(0);
                inner = m;
            } else {
                WriteFileAtomic(path, text);
                inner = new TFileStream(path, fmOpenRead);
            }
            TWkAnsiTextStream s(inner, true);
            stop[way] = e.DecodeEntity(&s);
            Bodies(&e, got[way]);
        }
        EXPECT_EQ(got[0], got[1]);
        // The line that ended decoding must match as well, not only the bodies.
        EXPECT_EQ(stop[0], stop[1]);
    }
}

TEST(MimeEntityText, ALargeBodyLeavesMemoryForATemporaryFile) {
    // 6 MiB of short lines with bare line feeds, written with CR LF: past 5 MiB the body goes
    // to a temporary file.
    TempDirScope tmp;
    std::string part;
    // (6 << 20) / 4 = 1572864 lines of "abc\n", 6291456 bytes of input.
    for (int i = 0; i < (6 << 20) / 4; ++i) part += "abc\n";
    TWkMailMessage m;
    EXPECT_EQ(
        DecodeText(m, std::string(MultipartHead) + "--B\r\nContent-Type: text/plain\r\n\r\n" + part + "--B--\r\n"), "");
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
    TWkMimeEntity* p = m.MimeParts->GetPart(0);
    // The part's body sits in a TWkMemMapStream instead of memory.
    EXPECT_NE(dynamic_cast<TWkMemMapStream*>(p->Body->GetStream()), nullptr);
    std::string want;
    // Every line comes back with CR LF, the last one too, since the closing line after it ends the
    // part.
    for (int i = 0; i < (6 << 20) / 4 - 1; ++i) want += "abc\r\n";
    want += "abc\r\n";
    EXPECT_EQ(BodyOf(p), want);
}

TEST(MimeEntityText, ANonMimeTextScannedOrReadLineByLineGivesTheSameBodyAndUuencodedFiles) {
    const std::string body = "text\nmore\r\n\n  Begin 644 a.txt\nM86)C\n`\nend\nx\rbegin\n\tbegin 600 'b c'\nlast";
    // The three tails end the body with no line end, one LF, or two CRLFs, so each kind of ending
    // is checked both ways.
    for (const std::string& tail : {std::string(""), std::string("\n"), std::string("\r\n\r\n")}) {
        const std::string text = "From: a@example.org\r\nSubject: uu\r\n\r\n\n" + body + tail;
        SCOPED_TRACE(text);
        std::string got[2];
        int count[2] = {0, 0};
        for (int way = 0; way < 2; ++way) {
            TWkMailMessage m;
            // NewMessage prepares the message stream. Way 0 writes the text into it, and way 1
            // puts a file stream in its place before DecodeMessage.
            m.NewMessage();
            if (way == 0) {
                m.MessageStream->WriteString(text);
            } else {
                const std::string path = testing::TempDir() + "/nonmime.txt";
                WriteFileAtomic(path, text);
                m.MessageStream->SetStream(new TFileStream(path, fmOpenRead), true);
            }
            m.DecodeMessage();
            got[way] = BodyOf(&m);
            count[way] = m.AttachmentCount;
        }
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(count[0], count[1]);
        // Besides matching each other, both ways must count 2 uuencoded files in this body
        // whatever the tail.
        EXPECT_EQ(count[0], 2);
    }
}
