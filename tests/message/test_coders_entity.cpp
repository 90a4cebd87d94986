// Coders as the message reader uses them: part headers read into an entity, and
// the content of the entity extracted through its transfer encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WkMsg.h"
#include "read_util.h"

using namespace msgread_test;

namespace {

// Decodes the entity's body through its ContentTransferEncoding into a memory stream and returns
// the bytes.
std::string Extract(TWkMimeEntity* e) {
    TMemoryStream out;
    e->ExtractBodyStream(&out);
    return StreamBytes(&out);
}

// Repeatable pseudo-random bytes: a fixed linear congruential sequence, each byte taken from bits
// 23 and up of the state.
std::string Binary(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 99;
    for (auto& c : s) {
        x = x * 1103515245u + 12345;
        c = char(x >> 23);
    }
    return s;
}

// The text that an entity's encoder gives for the data.
std::string Encoded(TWkMimeEncodingMethod method, const std::string& data) {
    TWkMimeEntity e(nullptr);
    e.ContentTransferEncoding = method;
    TMemoryStream in;
    in.WriteBuffer(data.data(), int64_t(data.size()));
    // Rewinding is needed because WriteBuffer leaves the position at the end and the
    // quoted-printable encoder reads from the current position.
    in.SetPosition(0);
    e.EncodeBodyStream(&in, "x.bin");
    e.Body->Flush();
    return BodyOf(&e);
}

}  // namespace

// A multipart message whose second part opens its own headers with MIME-Version. Part 1 must be
// read as MIME and take the encoding its headers name. With no Content-Transfer-Encoding the
// method is emUnknown and the text comes out unchanged; in the quoted row each "=F8" becomes byte
// 0xF8.
TEST(CodersEntity, PartHeadersThatOpenWithMimeVersion) {
    const std::string data = Binary(300);
    const std::string b64 = Encoded(emBase64, data);
    struct C {
        const char* name;
        std::vector<std::string> head;
        std::string body;
        TWkMimeEncodingMethod method;
        std::string content;
    };
    const std::vector<C> cases = {
        {"text part",
         {"MIME-Version: 1.0", "Content-Type: text/plain; charset=us-ascii"},
         "Hej med dig\r\n",
         emUnknown,  // no transfer encoding given
         "Hej med dig\r\n"},
        {"quoted-printable part",
         {"MIME-Version: 1.0", "Content-Type: text/plain; charset=iso-8859-1",
          "Content-Transfer-Encoding: quoted-printable"},
         "r=F8dgr=F8d med fl=F8de\r\n",
         emQuoted,
         "r\xF8"
         "dgr\xF8"
         "d med fl\xF8"
         "de\r\n"},
        {"base64 attachment",
         {"MIME-Version: 1.0", "Content-Type: application/octet-stream; name=\"d.bin\"",
          "Content-Transfer-Encoding: base64", "Content-Disposition: attachment; filename=d.bin"},
         b64,
         emBase64,
         data},
    };
    for (const auto& c : cases) {
        std::string text =
            "From: a@example.org\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
            "--B\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--B\r\n";
        for (const auto& h : c.head) text += h + "\r\n";
        text += "\r\n" + c.body + "--B--\r\n";
        TWkMailMessage m;
        // An empty result means decoding succeeded; any other text is the error.
        ASSERT_EQ(DecodeText(m, text), "") << c.name;
        ASSERT_EQ(m.MimeParts->GetCount(), 2) << c.name;
        TWkMimeEntity* p = m.MimeParts->GetPart(1);
        EXPECT_TRUE(p->IsMime) << c.name;
        EXPECT_EQ(p->ContentTransferEncoding, c.method) << c.name;
        EXPECT_EQ(Extract(p), c.content) << c.name;
    }
}

// A single-part message whose whole body is the attachment. The message itself shows up as part 0,
// carrying the file name and the decoded content.
TEST(CodersEntity, WholeMessageAttachmentExtractsDecoded) {
    const std::string data = Binary(5000);
    const std::string text = std::string("Sm\xE5 ") + "linjer = tegn\r\n" + std::string(90, 'x') + "\r\nslut\r\n";
    struct C {
        const char* word;
        TWkMimeEncodingMethod method;
        std::string content;
    };
    const std::vector<C> cases = {
        {"base64", emBase64, data},
        {"quoted-printable", emQuoted, text},
    };
    for (const auto& c : cases) {
        const std::string encoded = Encoded(c.method, c.content);
        // Proves the encoder changed the data, so an equal extraction below shows that decoding
        // really took place.
        ASSERT_NE(encoded, c.content) << c.word;
        std::string msg = std::string("From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n") +
                          "Content-Type: application/octet-stream; name=\"d.bin\"\r\n" +
                          "Content-Transfer-Encoding: " + c.word + "\r\n" +
                          "Content-Disposition: attachment; filename=\"d.bin\"\r\n\r\n" + encoded;
        TWkMailMessage m;
        ASSERT_EQ(DecodeText(m, msg), "") << c.word;
        ASSERT_EQ(m.MimeParts->GetCount(), 1) << c.word;
        TWkMimeEntity* p = m.MimeParts->GetPart(0);
        EXPECT_EQ(p->ContentTransferEncoding, c.method) << c.word;
        EXPECT_EQ(p->FileName, "d.bin") << c.word;
        EXPECT_EQ(Extract(p), c.content) << c.word;

        // The same through a file, as attachments are saved.
        TempDirScope tmp;
        std::string path = tmp.Dir + "/d.bin";
        // ExtractBodyFile writes the decoded content. It is read back in 4 KiB chunks, and the
        // file is removed before the comparison so a failure leaves nothing behind.
        p->ExtractBodyFile(path);
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string got;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
        fclose(f);
        unlink(path.c_str());
        EXPECT_EQ(got, c.content) << c.word;
    }
}
