// Mail as senders really write it: bounded header blocks, bodies that look like
// headers, multiparts marked as attachments, parts without an empty line or a
// Content-Type, and what storing such a message and reading it back gives.
#include <gtest/gtest.h>

#include "msgwrite_util.h"
#include "read_util.h"

using namespace msgread_test;

namespace {

std::string Repeat(const std::string& line, int n) {
    std::string s;
    s.reserve(line.size() * size_t(n));
    for (int i = 0; i < n; ++i) s += line;
    return s;
}

using testfiles::ReadFile;

std::string ExtractText(TWkMimeEntity* e) {
    TMemoryStream out;
    e->ExtractBodyStream(&out);
    return StreamBytes(&out);
}

const char* MultipartHead =
    "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n";

}  // namespace

TEST(HeaderBounds, MessageHeaderBlockKeepsWhatFitsAndReadsPastTheRest) {
    const std::string megabyteLess = std::string(WkMaxHeaderBytes - 600, 'a');
    struct Case {
        const char* What;
        std::string Head;
        int Items;
    };
    const Case cases[] = {
        // Line bound: the Subject after it is read past.
        {"many lines", Repeat("X-A: 1\r\n", WkMaxHeaderLines + 5) + "Subject: late\r\n", WkMaxHeaderLines},
        // Byte bound: the line that does not fit and every later one are read past.
        {"many bytes", "X-Big: " + megabyteLess + "\r\nX-Next: " + std::string(1000, 'b') + "\r\nSubject: late\r\n", 1},
        // A folded header grows past the bound: only what fits is joined.
        {"long fold", "X-Fold: start\r\n" + Repeat("\t" + std::string(998, 'c') + "\r\n", 3000) + "Subject: late\r\n",
         1},
    };
    for (const auto& c : cases) {
        TWkMailMessage m;
        EXPECT_EQ(DecodeText(m, c.Head + "\r\nbody line\r\n"), "") << c.What;
        EXPECT_EQ(m.Headers->Count(), c.Items) << c.What;
        EXPECT_EQ(m.Subject, "") << c.What;
        EXPECT_EQ(BodyOf(&m), "body line\r\n") << c.What;  // the body is found behind the block
        size_t kept = 0;
        for (int i = 0; i < m.Headers->Count(); ++i) kept += m.Headers->GetItem(i)->Value->Get(0).size();
        EXPECT_LE(kept, size_t(WkMaxHeaderBytes)) << c.What;
    }
}

TEST(HeaderBounds, ManyTinyHeaderLinesStayCheap) {
    // 2.5 million header lines: the model holds the first ten thousand only.
    std::string text = "Subject: first\r\n" + Repeat("a:\r\n", 2500000) + "\r\nbody\r\n";
    TWkMailMessage m;
    EXPECT_EQ(DecodeText(m, text), "");
    EXPECT_EQ(m.Headers->Count(), WkMaxHeaderLines);
    EXPECT_EQ(m.Subject, "first");
    EXPECT_EQ(BodyOf(&m), "body\r\n");
}

TEST(HeaderBounds, PartHeaderBlockIsBoundedToo) {
    std::string text = std::string(MultipartHead) + "--B\r\nContent-Type: text/plain\r\n" +
                       Repeat("Content-X: 1\r\n", WkMaxHeaderLines) + "Content-ID: <late>\r\n\r\nhello\r\n--B--\r\n";
    TWkMailMessage m;
    EXPECT_EQ(DecodeText(m, text), "");
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
    TWkMimeEntity* p = m.MimeParts->GetPart(0);
    EXPECT_EQ(p->ContentSubtype, "plain");
    EXPECT_EQ(p->ContentID, "");
    EXPECT_EQ(BodyOf(p), "hello\r\n");
}

TEST(MessageBody, LinesThatLookLikeHeadersStayBodyText) {
    struct Case {
        const char* What;
        std::string Head;
        std::vector<std::string> Body;
        std::string Subtype;
    };
    const char* plain = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
    const char* attachment = "MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\n";
    const Case cases[] = {
        {"Content- lines first", plain, {"Content-Type: text/html", "Content-ID: <x>", "", "text"}, "plain"},
        {"MIME-Version first", plain, {"MIME-Version: 1.0", "rest"}, "plain"},
        {"after empty lines", plain, {"", "Content-Type: text/html", "x"}, "plain"},
        {"whole message as attachment", attachment, {"Content-Type: image/png", "data"}, "plain"},
    };
    for (const auto& c : cases) {
        TWkMailMessage m;
        EXPECT_EQ(DecodeText(m, c.Head + Crlf(c.Body)), "") << c.What;
        EXPECT_EQ(m.ContentSubtype, c.Subtype) << c.What;
        TWkMimeEntity* holder = m.MimeParts->GetCount() ? m.MimeParts->GetPart(0) : &m;
        EXPECT_EQ(BodyOf(holder), Crlf(c.Body)) << c.What;
        EXPECT_EQ(holder->ContentSubtype, c.Subtype) << c.What;
    }
    // The preamble of a multipart is the message's body too.
    TWkMailMessage m;
    EXPECT_EQ(DecodeText(m, std::string(MultipartHead) + Crlf({"Content-Type: text/html", "--B", "", "x", "--B--"})),
              "");
    EXPECT_EQ(m.ContentSubtype, "mixed");
    EXPECT_EQ(BodyOf(&m), "Content-Type: text/html\r\n");
    ASSERT_EQ(m.MimeParts->GetCount(), 1);
}

TEST(MessageBody, MultipartMarkedAsAttachmentIsSplitIntoItsParts) {
    for (const char* disposition : {"attachment", "attachment; filename=\"all.zip\"", "inline"}) {
        std::string text = std::string("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n") +
                           "Content-Disposition: " + disposition + "\r\n\r\n" +
                           Crlf({"pre", "--B", "Content-Type: text/plain", "", "hello", "--B",
                                 "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64",
                                 "Content-Disposition: attachment; filename=a.bin", "", "AQID", "--B--"});
        TWkMailMessage m;
        EXPECT_EQ(DecodeText(m, text), "") << disposition;
        EXPECT_EQ(BodyOf(&m), "pre\r\n") << disposition;
        ASSERT_EQ(m.MimeParts->GetCount(), 2) << disposition;
        EXPECT_EQ(BodyOf(m.GetBodyPlain(false)), "hello\r\n") << disposition;
        EXPECT_EQ(ExtractText(m.MimeParts->GetPart(1)), "\x01\x02\x03") << disposition;
        EXPECT_EQ(m.AttachmentCount, 1) << disposition;
    }
}

TEST(PartHeaders, TextRightAfterTheHeadersIsBody) {
    struct Case {
        const char* What;
        std::vector<std::string> Lines;
        std::vector<std::string> Subtypes;
        std::vector<std::string> Bodies;
    };
    const Case cases[] = {
        {"no empty line",
         {"--B", "Content-Type: text/plain", "Hello", "world", "--B--"},
         {"plain"},
         {Crlf({"Hello", "world"})}},
        {"no empty line, text ends", {"--B", "Content-Type: text/plain", "Hello"}, {"plain"}, {"Hello\r\n"}},
        {"folded header, then text",
         {"--B", "Content-Type: text/plain;", "\tcharset=utf-8", "Hi", "--B--"},
         {"plain"},
         {"Hi\r\n"}},
        {"headers, then the next boundary",
         {"--B", "Content-Type: text/plain", "--B", "Content-Type: text/html", "", "x", "--B--"},
         {"plain", "html"},
         {"", "x\r\n"}},
        {"a text line that begins with Content-",
         {"--B", "Content-wise, fine.", "", "more", "--B--"},
         {""},
         {Crlf({"Content-wise, fine.", "", "more"})}},
    };
    for (const auto& c : cases) {
        TWkMailMessage m;
        EXPECT_EQ(DecodeText(m, std::string(MultipartHead) + Crlf(c.Lines)), "") << c.What;
        ASSERT_EQ(m.MimeParts->GetCount(), int(c.Subtypes.size())) << c.What;
        for (size_t i = 0; i < c.Subtypes.size(); ++i) {
            TWkMimeEntity* p = m.MimeParts->GetPart(int(i));
            EXPECT_EQ(p->ContentSubtype, c.Subtypes[i]) << c.What << " " << i;
            EXPECT_EQ(BodyOf(p), c.Bodies[i]) << c.What << " " << i;
        }
    }
    TWkMailMessage m;
    EXPECT_EQ(DecodeText(m, std::string(MultipartHead) +
                                Crlf({"--B", "Content-Type: text/plain;", "\tcharset=utf-8", "Hi", "--B--"})),
              "");
    EXPECT_EQ(m.MimeParts->GetPart(0)->Charset, "utf-8");
}

TEST(PartHeaders, TwoContentTypesKeepTheStructureOfTheFirst) {
    const std::string text = Crlf({"From: a@example.org", "Subject: two types", "MIME-Version: 1.0",
                                   "Content-Type: multipart/alternative; boundary=B", "Content-Type: text/plain", "",
                                   "--B", "Content-Type: text/plain", "", "plain text", "--B",
                                   "Content-Type: text/html", "", "<p>html</p>", "--B--"});
    TWkMailMessage m;
    EXPECT_EQ(DecodeText(m, text), "");
    auto check = [](TWkMessage& msg, const char* when) {
        EXPECT_EQ(msg.ContentType, "multipart") << when;
        EXPECT_EQ(msg.ContentSubtype, "alternative") << when;
        ASSERT_EQ(msg.MimeParts->GetCount(), 2) << when;
        ASSERT_NE(msg.GetBodyPlain(false), nullptr) << when;
        EXPECT_EQ(BodyOf(msg.GetBodyPlain(false)), "plain text\r\n") << when;
        ASSERT_NE(msg.GetBodyHtml(false), nullptr) << when;
        EXPECT_EQ(BodyOf(msg.GetBodyHtml(false)), "<p>html</p>\r\n") << when;
    };
    check(m, "read");
    // Built again from the model, the text carries one Content-Type: the model's.
    m.EncodeMessage();
    m.MessageStream->Flush();
    std::string again = StreamBytes(m.MessageStream);
    EXPECT_EQ(again.find("Content-Type: text/plain\r\n\r\n--B"), std::string::npos);
    TWkMailMessage back;
    EXPECT_EQ(DecodeText(back, again), "");
    check(back, "read back");
}

TEST(BodyToShow, PartWithoutContentTypeIsPlainText) {
    struct Case {
        const char* What;
        std::string Subtype;
        std::vector<std::string> Lines;
        const char* Expected;  // null: no text part
    };
    const Case cases[] = {
        {"bounce report",
         "report",
         {"--B", "", "Delivery failed.", "--B", "Content-Type: message/delivery-status", "", "Status: 5.0.0", "--B--"},
         "\r\nDelivery failed.\r\n"},
        {"typed text comes first",
         "mixed",
         {"--B", "Content-Type: image/png", "", "x", "--B", "Content-Type: text/plain", "", "typed", "--B", "",
          "untyped", "--B--"},
         "typed\r\n"},
        {"digest parts are messages", "digest", {"--B", "", "Subject: inner", "", "text", "--B--"}, nullptr},
    };
    for (const auto& c : cases) {
        TWkMailMessage m;
        std::string head = "MIME-Version: 1.0\r\nContent-Type: multipart/" + c.Subtype + "; boundary=B\r\n\r\n";
        EXPECT_EQ(DecodeText(m, head + Crlf(c.Lines)), "") << c.What;
        TWkMimeEntity* plain = m.GetBodyPlain(false);
        if (!c.Expected) {
            EXPECT_EQ(plain, nullptr) << c.What;
            continue;
        }
        ASSERT_NE(plain, nullptr) << c.What;
        EXPECT_EQ(BodyOf(plain), c.Expected) << c.What;
        EXPECT_EQ(m.GetBodyHtml(false), nullptr) << c.What;
    }
    // A message without parts still has no text part.
    TWkMailMessage m;
    EXPECT_EQ(DecodeText(m, "Subject: x\r\n\r\nbody\r\n"), "");
    EXPECT_EQ(m.GetBodyPlain(false), nullptr);
}

TEST(StoreAndRead, WholeMessageAttachmentComesBackByteForByte) {
    const std::vector<std::string> body = {"line one", "", "--", "last line -- with dashes"};
    for (const char* encoding : {"7bit", "8bit", "quoted-printable", "base64"}) {
        std::string content = std::string(encoding) == "base64" ? Crlf({"bGluZSBvbmUK"}) : Crlf(body);
        std::string text = std::string("From: a@example.org\r\nMIME-Version: 1.0\r\n") +
                           "Content-Type: text/plain; name=\"n.txt\"\r\nContent-Transfer-Encoding: " + encoding +
                           "\r\nContent-Disposition: attachment; filename=n.txt\r\n\r\n" + content;
        std::string path = msgwrite_test::MakeFile("whole.eml", text);
        TWkMailMessage first;
        first.LoadFromFile(path);
        ASSERT_EQ(first.MimeParts->GetCount(), 1) << encoding;
        std::string expected = ExtractText(first.MimeParts->GetPart(0));
        for (int round = 0; round < 3; ++round) {
            TWkMailMessage m;
            m.LoadFromFile(path);
            m.SaveToFile(path);
            TWkMailMessage back;
            back.LoadFromFile(path);
            ASSERT_EQ(back.MimeParts->GetCount(), 1) << encoding << round;
            EXPECT_EQ(BodyOf(back.MimeParts->GetPart(0)), content) << encoding << round;
            EXPECT_EQ(ExtractText(back.MimeParts->GetPart(0)), expected) << encoding << round;
        }
        EXPECT_EQ(ReadFile(path).find("----"), std::string::npos) << encoding;
    }
}

TEST(StoreAndRead, SaveTextToFileWritesTheTextAsReceived) {
    // Lines as the mail client writes them on receipt, odd shapes included.
    const std::string text = Crlf({"Received: from x", "Subject:  two  blanks",
                                   "Content-Type: multipart/mixed; boundary=B", "Content-Type: text/plain",
                                   "X-Empty:", "", "--B", "Content-Type: text/plain", "hi", "--B--", "trailing"});
    TWkMailMessage m;
    m.NewMessage();
    for (const std::string& line : msgwrite_test::SplitLines(text)) m.WriteLine(line);
    m.DecodeMessage();
    m.SetPosition(7);
    std::string path = msgwrite_test::TempDir() + "/as_received.eml";
    m.SaveTextToFile(path);
    EXPECT_EQ(ReadFile(path), text);
    EXPECT_EQ(m.GetPosition(), 7);  // the text and its position are left as they were
    TMemoryStream out;
    m.SaveToStream(&out);
    EXPECT_EQ(StreamBytes(&out), text);

    // A text above 5 MiB, mapped in place after loading, is written unchanged too.
    std::string big = "Subject: big\r\n\r\n" + Repeat(std::string(78, 'z') + "\r\n", 70000);
    std::string bigPath = msgwrite_test::MakeFile("big.eml", big);
    TWkMailMessage loaded;
    loaded.LoadFromFile(bigPath);
    std::string copy = msgwrite_test::TempDir() + "/big_copy.eml";
    loaded.SaveTextToFile(copy);
    EXPECT_TRUE(ReadFile(copy) == big);
}
