// Other programs read what our encoders write: coreutils base64, sharutils
// uudecode, Python's quopri and the BinHex 4.0 decoder hexbin of macutils.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "WkMsg.h"
#include "msgwrite_util.h"

using namespace msgwrite_test;

namespace {

bool HaveTool(const std::string& tool) {
    std::string cmd = "command -v " + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Dir.empty()); }
    std::string PathOf(const std::string& name) const { return Dir + "/" + name; }
    void Write(const std::string& name, const std::string& data) const { WriteFileAtomic(PathOf(name), data); }
    std::string Read(const std::string& name) const { return ReadFileToString(PathOf(name)); }
    // Runs a shell command in the folder; returns its exit status.
    int Run(const std::string& command) const {
        std::string cmd = "cd '" + Dir + "' && " + command;
        int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    testfiles::TempDir Folder{"vellumo_peers"};
    const std::string Dir = Folder.Path();
};

std::string EncodeWith(void (TWkMimeEntity::*fn)(TStream*), const std::string& data) {
    TWkMimeEntity e(nullptr);
    return Encode(e, fn, data);
}

std::string EncodeNamed(void (TWkMimeEntity::*fn)(TStream*, const AnsiString&), const std::string& data,
                        const std::string& name) {
    TWkMimeEntity e(nullptr);
    TMemoryStream in;
    if (!data.empty()) in.WriteBuffer(data.data(), int64_t(data.size()));
    in.SetPosition(0);
    (e.*fn)(&in, name);
    e.Body->Flush();
    return BodyText(e);
}

const std::vector<size_t> Sizes = {0, 1, 2, 3, 44, 45, 46, 56, 57, 58, 1000, 65537};

std::string Awkward(size_t n) {
    std::string s = SampleBytes(n, unsigned(n) + 11);
    // Runs, BinHex markers and line-end bytes inside binary content.
    for (size_t i = 0; i + 300 < n; i += 1000) {
        s.replace(i, 260, std::string(260, '\x90'));
        s[i + 270] = '\r';
        s[i + 271] = '\n';
    }
    return s;
}

}  // namespace

TEST_F(PeerTest, CoreutilsBase64DecodesOurBase64) {
    if (!HaveTool("base64")) GTEST_SKIP() << "base64 (coreutils) is not installed; scripts/setup.sh installs it";
    for (size_t n : Sizes) {
        std::string data = Awkward(n);
        Write("in.b64", EncodeWith(&TWkMimeEntity::EncodeBase64, data));
        // Mail text has CR LF line ends; the peer reads the lines as a mail program saves them.
        ASSERT_EQ(Run("tr -d '\\r' < in.b64 | base64 -d > out.bin"), 0) << n;
        EXPECT_EQ(Read("out.bin"), data) << n;
    }
}

TEST_F(PeerTest, SharutilsUudecodeDecodesOurUuencode) {
    if (!HaveTool("uudecode")) GTEST_SKIP() << "uudecode (sharutils) is not installed; scripts/setup.sh installs it";
    for (size_t n : Sizes) {
        std::string data = Awkward(n);
        Write("in.uu", EncodeNamed(&TWkMimeEntity::EncodeUUEncode, data, "ignored.bin"));
        ASSERT_EQ(Run("tr -d '\\r' < in.uu > lf.uu && uudecode -o out.bin lf.uu"), 0) << n;
        EXPECT_EQ(Read("out.bin"), data) << n;
    }
}

TEST_F(PeerTest, PythonQuopriDecodesOurQuotedPrintable) {
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed; scripts/setup.sh installs it";
    if (Run("python3 -c 'import quopri' 2>/dev/null") != 0) GTEST_SKIP() << "Python's quopri module is missing";
    std::vector<std::string> texts = {
        "plain text\r\n",
        "trailing blank \r\nand tab\t\r\n",
        std::string(200, 'x') + "\r\n",
        "caf\xE9 = 5 \xE6\xF8\xE5\r\n\r\nnext paragraph with a long line of words that goes past the limit of "
        "seventy-six characters for sure\r\n",
    };
    std::string mixed;
    for (int i = 0; i < 300; ++i)
        mixed += std::string(size_t(i % 97), char('a' + i % 26)) + (i % 3 ? " " : "\t=\xF0") + "\r\n";
    texts.push_back(mixed);
    for (size_t i = 0; i < texts.size(); ++i) {
        Write("in.qp", EncodeWith(&TWkMimeEntity::EncodeQuoted, texts[i]));
        ASSERT_EQ(Run("python3 -c 'import quopri,sys; quopri.decode(sys.stdin.buffer, sys.stdout.buffer)' "
                      "< in.qp > out.txt"),
                  0);
        // quopri writes LF line ends for the hard breaks.
        std::string expected = texts[i];
        std::string lf;
        for (size_t k = 0; k < expected.size(); ++k)
            if (!(expected[k] == '\r' && k + 1 < expected.size() && expected[k + 1] == '\n')) lf += expected[k];
        std::string got = Read("out.txt");
        std::string gotLf;
        for (size_t k = 0; k < got.size(); ++k)
            if (!(got[k] == '\r' && k + 1 < got.size() && got[k + 1] == '\n')) gotLf += got[k];
        EXPECT_EQ(gotLf, lf) << "text " << i;
    }
}

TEST_F(PeerTest, MacutilsHexbinDecodesOurBinHex) {
    if (!HaveTool("hexbin")) GTEST_SKIP() << "hexbin (macutils) is not installed; scripts/setup.sh installs it";
    for (size_t n : Sizes) {
        std::string data = Awkward(n);
        Run("rm -f *.data");
        Write("in.hqx", EncodeNamed(&TWkMimeEntity::EncodeBinHex, data, "/some/folder/peer.bin"));
        // Classic BinHex lines hold 64 characters and hexbin skips lines of any other
        // length unless told not to (-c); ours hold 76, the first 77.
        ASSERT_EQ(Run("hexbin -c -d in.hqx > /dev/null 2>hexbin.err"), 0) << n << ": " << Read("hexbin.err");
        EXPECT_EQ(Read("PEER.BIN.data"), data) << n << ": " << Read("hexbin.err");
    }
}

namespace {

// Each leaf part as "type|name|payload in hex", trailing line ends of the payload left out
// (they belong to the boundary line for Python).
void DescribeParts(TWkMimeEntity* e, std::string& out) {
    for (int i = 0; i < e->MimeParts->GetCount(); ++i) {
        TWkMimeEntity* p = e->MimeParts->GetPart(i);
        if (p->MimeParts->GetCount() > 0) {
            DescribeParts(p, out);
            continue;
        }
        std::string type = p->ContentType.empty() ? "text/plain" : LowerCase(p->ContentType + "/" + p->ContentSubtype);
        TMemoryStream data;
        p->ExtractBodyStream(&data);
        std::string bytes(static_cast<const char*>(data.Memory()), size_t(data.GetSize()));
        while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.pop_back();
        std::string hex;
        for (unsigned char c : bytes) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        out += type + "|" + (p->ContentName.empty() ? p->FileName : p->ContentName) + "|" + hex + "\n";
    }
}

}  // namespace

TEST_F(PeerTest, PartHeadersAreReadAsPythonsEmailPackageReadsThem) {
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed; scripts/setup.sh installs it";
    Write("parts.py",
          "import email, sys\n"
          "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
          "for p in m.walk():\n"
          "    if p.is_multipart(): continue\n"
          "    name = p.get_param('name') or p.get_filename() or ''\n"
          "    data = (p.get_payload(decode=True) or b'').rstrip(b'\\r\\n')\n"
          "    print(p.get_content_type() + '|' + name + '|' + data.hex())\n");
    const std::string pdf = "\r\n\r\nJVBERi0xLjQ=\r\n";
    struct Case {
        const char* what;
        std::string part;  // after its boundary line
    } cases[] = {
        {"X-Attachment-Id before Content-Type",
         "X-Attachment-Id: f_1\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
         "Content-Transfer-Encoding: base64" +
             pdf},
        {"a From line inside the headers",
         "Content-Type: application/pdf; name=\"b.pdf\"\r\nFrom a@example.org Mon Jan  1 00:00:00 2024\r\n"
         "Content-Transfer-Encoding: base64" +
             pdf},
        {"a field without a name inside the headers",
         "Content-Type: application/pdf; name=\"c.pdf\"\r\n: x\r\nContent-Transfer-Encoding: base64" + pdf},
        {"only Content-Transfer-Encoding", "Content-Transfer-Encoding: base64\r\n\r\naGVqIHZlcmRlbg==\r\n"},
        {"text right after the boundary line", "Hej: verden\r\nTekst\r\n"},
    };
    for (const Case& c : cases) {
        const std::string mail =
            "From: a@example.org\r\nSubject: dele\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
            "--B\r\nContent-Type: text/plain\r\n\r\nTekst\r\n--B\r\n" +
            c.part + "--B--\r\n";
        Write("mail.eml", mail);
        ASSERT_EQ(Run("python3 parts.py mail.eml > python.txt"), 0) << c.what;
        TWkMailMessage m;
        m.LoadFromFile(PathOf("mail.eml"));
        std::string ours;
        DescribeParts(&m, ours);
        EXPECT_EQ(ours, Read("python.txt")) << c.what;
    }
}
