// MIME header writing, entity writing and body coding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "WkMsg.h"
#include "WkUtils.h"
#include "msgwrite_util.h"

using namespace msgwrite_test;

namespace {

// Copies a string list into a std::vector so EXPECT_EQ can compare whole lists at once and print
// both sides when they differ.
std::vector<std::string> Lines(const TStrings& l) {
    std::vector<std::string> v;
    for (int i = 0; i < l.Count(); ++i) v.push_back(l[i]);
    return v;
}

template <typename F>
std::string ErrorText(F f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

// Each case feeds AddListHeader a list and pins the exact lines it appends, including how long
// items fold onto lines that begin with a TAB.
TEST(EncodeMime, ListHeaderFolding) {
    struct C {
        const char* name;
        std::vector<std::string> items;
        bool onePerLine;
        std::string sep;
        std::vector<std::string> out;
    };
    // The lengths sit around a 1000-character line. "To: " + 990 + ";" is 995, and 20 more would
    // pass 1000, so b20 starts a TAB line. A 1001-character item cannot fit even alone, so "To: "
    // stands by itself. "To: " + 996 is exactly 1000, which still fits.
    std::string a990(990, 'a'), b20(20, 'b'), c1001(1001, 'c'), e996(996, 'e');
    const std::vector<C> cases = {
        {"one per line", {"a", "b", "c"}, true, ",", {"To: a,", "\tb,", "\tc"}},
        {"joined", {"a", "b", "c"}, false, ",", {"To: a,b,c"}},
        {"empty separator", {"<x>", "<y>"}, false, "", {"To: <x><y>"}},
        {"no items", {}, false, ",", {}},
        {"item past 1000 starts a TAB line", {a990, b20}, false, ";", {"To: " + a990 + ";", "\t" + b20}},
        {"first item too long", {c1001, "d"}, false, ";", {"To: ", "\t" + c1001 + ";", "\td"}},
        {"1000 characters fit", {e996}, false, ";", {"To: " + e996}},
    };
    for (const auto& c : cases) {
        TStringList items, out;
        for (const auto& i : c.items) items.Add(i);
        // With no items nothing is appended at all, not even the header name. With onePerLine,
        // each item after the first gets its own TAB line and the separator ends every item but
        // the last.
        AddListHeader("To: ", &out, &items, c.onePerLine, c.sep);
        EXPECT_EQ(Lines(out), c.out) << c.name;
    }
    TStringList out;
    // An empty value writes no line; only the second call adds one.
    AddHeaderIfSet("Content-ID: ", &out, "");
    AddHeaderIfSet("Content-ID: ", &out, "<id>");
    EXPECT_EQ(Lines(out), std::vector<std::string>{"Content-ID: <id>"});
}

TEST(EncodeMime, SpecialCharacters) {
    // Space, TAB, each RFC 2045 tspecial and a control byte below 0x20 each make a value need
    // quoting.
    for (const char* s :
         {"a b", "a\tb", "(", ")", "<", ">", "@", ",", ";", ":", "\\", "\"", "/", "[", "]", "?", "=", "\x1f"})
        EXPECT_TRUE(TWkMimeEntity::ContainsSpecialChars(s)) << s;
    // An empty string, dots, hyphens, underscores, the byte 0x7F, bytes above 0x7F and other
    // punctuation do not count as special.
    for (const char* s : {"", "report.v2.txt", "ABC-123_x", "\x7f", "r\xE6ksm\xF8rg\xE5s.doc", "{}*'!#$%&~"})
        EXPECT_FALSE(TWkMimeEntity::ContainsSpecialChars(s)) << s;
}

TEST(EncodeMime, ContentTypeParameters) {
    TWkMimeEntity e(nullptr);
    e.ContentType = "multipart";
    e.ContentSubtype = "related";
    e.IsMultipart = true;
    TStringList out;
    // A multipart entity with an empty Boundary still writes boundary="" rather than leaving the
    // parameter out.
    e.EncodeContentType(&out);
    EXPECT_EQ(Lines(out), std::vector<std::string>{"Content-Type: multipart/related;boundary=\"\""});

    e.Boundary = "B1";
    e.ContentName = "n";
    e.Charset = "iso-8859-1";
    e.RelatedStart = "<s>";
    e.RelatedStartInfo = "i";
    out.Clear();
    // Parameters follow a fixed order: boundary, name and then charset. Charset is written without
    // quotes, and it is written even on a multipart type.
    e.EncodeContentType(&out);
    // type= absent: start= and start-info= are not written either.
    EXPECT_EQ(Lines(out), std::vector<std::string>{
                              "Content-Type: multipart/related;boundary=\"B1\";name=\"n\";charset=iso-8859-1"});

    e.RelatedType = "text";
    e.RelatedSubtype = "html";
    out.Clear();
    e.EncodeContentType(&out);
    // Once RelatedType is set, type="text/html" is written with start= and start-info= after it,
    // each quoted.
    EXPECT_EQ(Lines(out),
              std::vector<std::string>{"Content-Type: multipart/related;boundary=\"B1\";name=\"n\";"
                                       "charset=iso-8859-1;type=\"text/html\";start=\"<s>\";start-info=\"i\""});
    TWkMimeEntity t(nullptr);
    t.ContentType = "text";
    out.Clear();
    // With no subtype the slash is left out, and a non-multipart entity gets no boundary
    // parameter.
    t.EncodeContentType(&out);
    EXPECT_EQ(Lines(out), std::vector<std::string>{"Content-Type: text"});
}

TEST(EncodeMime, DispositionAndEncodingLines) {
    TWkMimeEntity e(nullptr);
    e.ContentDisposition = "attachment";
    e.FileName = "my report.txt";
    e.CreationDate = "c";
    e.ReadDate = "r";
    TStringList out;
    // A filename with a space but only 7-bit bytes is quoted. The dates are written unquoted, and
    // all parameters share one line.
    e.EncodeContentDisposition(&out);
    EXPECT_EQ(Lines(out), std::vector<std::string>{"Content-Disposition: attachment;filename=\"my report.txt\";"
                                                   "creation-date=c;read-date=r"});
    e.FileName = "r\xE6kke.v2.txt";
    e.CreationDate = e.ReadDate = "";
    e.ModificationDate = "m";
    e.ContentSize = 12;
    out.Clear();
    // Empty creation and read dates are dropped, and size follows modification-date. In the
    // encoded word the dots become =2E, while the RFC 2231 form percent-encodes only the byte
    // above 0x7F.
    e.EncodeContentDisposition(&out);
    // An 8-bit name: an encoded word and the RFC 2231 form, each on a line of its own.
    EXPECT_EQ(Lines(out),
              (std::vector<std::string>{
                  "Content-Disposition: attachment;", "\tfilename=\"=?windows-1252?Q?r=E6kke=2Ev2=2Etxt?=\";",
                  "\tfilename*=windows-1252''r%E6kke.v2.txt;", "\tmodification-date=m;", "\tsize=12"}));

    struct W {
        TWkMimeEncodingMethod m;
        std::vector<std::string> out;
    };
    // Each encoding method maps to one token. emUnknown writes no Content-Transfer-Encoding line
    // at all.
    for (const W& w : std::vector<W>{{em7Bit, {"Content-Transfer-Encoding: 7bit"}},
                                     {em8Bit, {"Content-Transfer-Encoding: 8bit"}},
                                     {emBase64, {"Content-Transfer-Encoding: base64"}},
                                     {emBinary, {"Content-Transfer-Encoding: binary"}},
                                     {emBinHex, {"Content-Transfer-Encoding: binhex"}},
                                     {emQuoted, {"Content-Transfer-Encoding: quoted-printable"}},
                                     {emUUEncode, {"Content-Transfer-Encoding: uuencoded"}},
                                     {emUnknown, {}}}) {
        TWkMimeEntity x(nullptr);
        x.ContentTransferEncoding = w.m;
        TStringList l;
        x.EncodeContentTransferEncoding(&l);
        EXPECT_EQ(Lines(l), w.out) << int(w.m);
    }
}

TEST(EncodeMime, MimeHeadersNeedAContentType) {
    TWkMimeEntity e(nullptr);
    e.ContentDisposition = "inline";
    e.ContentDescription = "d";
    TStringList out;
    // Without a ContentType nothing is written, even though a disposition and a description are
    // set.
    e.EncodeMimeHeaders(&out);
    EXPECT_EQ(out.Count(), 0);

    e.ContentType = "text";
    e.ContentSubtype = "plain";
    e.MimeVersion = "1.0";
    e.ContentID = "<c>";
    // The lines come in a fixed order. The default em7Bit encoding of a new entity produces the
    // explicit "7bit" line.
    e.EncodeMimeHeaders(&out);
    EXPECT_EQ(Lines(out), (std::vector<std::string>{"MIME-Version: 1.0", "Content-Type: text/plain",
                                                    "Content-Description: d", "Content-ID: <c>",
                                                    "Content-Transfer-Encoding: 7bit", "Content-Disposition: inline"}));
    TWkMimeEntity cleared(nullptr);
    // Clear sets the encoding to emUnknown, so only the Content-Type line is left.
    cleared.Clear();
    cleared.ContentType = "text";
    TStringList l2;
    cleared.EncodeMimeHeaders(&l2);
    EXPECT_EQ(Lines(l2), std::vector<std::string>{"Content-Type: text"});
}

TEST(EncodeMime, MultipartWithTextAndAttachment) {
    // A three-byte file, so its base64 form is a single four-character line and size=3.
    std::string zip = MakeFile("a.zip", "PK\x03");
    TWkMailMessage m;
    m.ContentType = "multipart";
    m.ContentSubtype = "mixed";
    m.Boundary = "B";
    SetBody(m, "This is a multi-part message.\r\n");
    TWkMimeEntity* text = m.NewMimePart();
    text->ContentType = "text";
    text->ContentSubtype = "plain";
    SetBody(*text, "Hello\r\n");
    // The extension table picks the zip type and base64. The plain name needs no quotes in
    // filename=.
    m.AddDefaultAttachment(zip);

    TWkAnsiTextStream out(new TMemoryStream);
    // The root's preamble body comes first, then each part after a "--B" line, then the closing
    // "--B--". The root returns an empty string.
    EXPECT_EQ(m.EncodeEntity(&out), "");
    out.Flush();
    EXPECT_EQ(StreamText(&out),
              "This is a multi-part message.\r\n"
              "--B\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "Hello\r\n"
              "--B\r\n"
              "Content-Type: application/x-zip-compressed;name=\"a.zip\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment;filename=a.zip;size=3\r\n"
              "\r\n"
              "UEsD\r\n"
              "--B--\r\n");
    // A part returns the boundary it is written under, which is its parent's "B".
    EXPECT_EQ(text->EncodeEntity(&out), "B");
}

TEST(EncodeMime, BodyLineEndsWhenWritten) {
    struct C {
        std::string body;
        std::string out;
    };
    // A body with no final line end gets CR LF added. A trailing bare LF or bare CR is kept as it
    // is, and an empty body writes nothing.
    for (const C& c :
         std::vector<C>{{"abc", "abc\r\n"}, {"abc\r\n", "abc\r\n"}, {"abc\n", "abc\n"}, {"abc\r", "abc\r"}, {"", ""}}) {
        TWkMimeEntity e(nullptr);
        SetBody(e, c.body);
        TWkAnsiTextStream out(new TMemoryStream);
        e.EncodeEntity(&out);
        out.Flush();
        EXPECT_EQ(StreamText(&out), c.out) << c.body;
    }
    // A part made before its parent had a boundary (a whole message as attachment)
    // writes no boundary line, and the parent writes no closing line either.
    TWkMimeEntity root(nullptr);
    // The part is built before root has a Boundary, so its ParentBoundary stays empty. Adding it
    // by hand also leaves root's ContentType unset.
    TWkMimeEntity* child = new TWkMimeEntity(&root);
    root.MimeParts->Add(child);
    SetBody(*child, "x\r\n");
    TWkAnsiTextStream out(new TMemoryStream);
    root.EncodeEntity(&out);
    out.Flush();
    EXPECT_EQ(StreamText(&out), "x\r\n");
}

TEST(EncodeMime, FileExtensionTable) {
    struct R {
        const char* file;
        const char* type;
        const char* subtype;
        TWkMimeEncodingMethod enc;
    };
    // Lookup is by exact extension. "REPORT.TXT" in capitals and the four-letter ".tiff" both fall
    // back to application/octet-stream with base64.
    const std::vector<R> rows = {
        {"x.bin", "application", "octet-stream", emBase64},
        {"x.txt", "text", "plain", em8Bit},
        {"x.rtf", "application", "msword", em8Bit},
        {"x.doc", "application", "msword", emBase64},
        {"x.ps", "application", "postscript", em8Bit},
        {"x.tif", "image", "tif", emBase64},
        {"x.gif", "image", "gif", emBase64},
        {"x.jpg", "image", "jpeg", emBase64},
        {"x.bmp", "image", "bmp", emBase64},
        {"x.mov", "video", "quicktime", emBase64},
        {"x.avi", "video", "avi", emBase64},
        {"x.wav", "video", "wave", emBase64},
        {"x.aif", "audio", "aif", emBase64},
        {"x.zip", "application", "x-zip-compressed", emBase64},
        {"REPORT.TXT", "application", "octet-stream", emBase64},
        {"noext", "application", "octet-stream", emBase64},
        {"x.tiff", "application", "octet-stream", emBase64},
    };
    for (const R& r : rows) {
        std::string path = MakeFile(r.file, "line one\nline two\n");
        TWkMimeEntity e(nullptr);
        // EncodeBodyFile fills type, subtype and encoding from the table, FileName from the path,
        // and ContentSize from the file's 18 bytes (two lines of 9 bytes each).
        e.EncodeBodyFile(path);
        EXPECT_EQ(e.ContentType, r.type) << r.file;
        EXPECT_EQ(e.ContentSubtype, r.subtype) << r.file;
        EXPECT_EQ(e.ContentTransferEncoding, r.enc) << r.file;
        EXPECT_EQ(e.FileName, r.file);
        EXPECT_EQ(e.ContentSize, 18);
        TMemoryStream back;
        e.ExtractBodyStream(&back);
        // 8bit bodies are stored as lines, so bare LFs come back as CR LF. Base64 bodies come back
        // byte for byte.
        std::string expect = r.enc == em8Bit ? "line one\r\nline two\r\n" : "line one\nline two\n";
        EXPECT_EQ(StreamText(&back), expect) << r.file;
    }
    // A type already set stays; only an unknown encoding is taken from the table.
    std::string zip = MakeFile("keep.zip", "zz");
    TWkMimeEntity e(nullptr);
    e.ContentType = "text";
    e.ContentSubtype = "plain";
    // The encoding stays at the new entity's em7Bit default, because only emUnknown is replaced
    // from the table.
    e.EncodeBodyFile(zip);
    EXPECT_EQ(e.ContentType, "text");
    EXPECT_EQ(e.ContentSubtype, "plain");
    EXPECT_EQ(e.ContentTransferEncoding, em7Bit);
    TWkMimeEntity u(nullptr);
    u.ContentType = "text";
    u.ContentTransferEncoding = emUnknown;
    u.EncodeBodyFile(zip);
    EXPECT_EQ(u.ContentTransferEncoding, emBase64);
    // The name part of a path is taken after the last "/", "\" or ":".
    std::string odd = MakeFile("dir\\sub:name.gif", "g");
    TWkMimeEntity g(nullptr);
    g.EncodeBodyFile(odd);
    EXPECT_EQ(g.FileName, "name.gif");
    EXPECT_EQ(g.ContentSubtype, "gif");
}

// A file of a text type goes base64 when the line copy would not bring its bytes back: a NUL, a
// CR that ends no line, a line over 998 bytes, or a last line without its line end. Any other
// text goes 8bit as before; an encoding set by the caller is kept.
TEST(EncodeMime, TextFileThatTheLineCopyWouldChangeGoesBase64) {
    // 998 bytes plus a line end is the longest line that stays 8bit; 999 bytes switches to base64.
    // The cases also cover a long line in the middle, a NUL, a bare CR, a CR before CR LF, a
    // trailing CR and a missing final line end. A lone "\n" stays 8bit.
    const std::pair<std::string, TWkMimeEncodingMethod> rows[] = {
        {"a\nb\n", em8Bit},
        {"a\r\nb\r\n", em8Bit},
        {"\xE6\xF8\xE5\n", em8Bit},
        {std::string(998, 'x') + "\r\n", em8Bit},
        {std::string(998, 'x') + "\n", em8Bit},
        {std::string(999, 'x') + "\n", emBase64},
        {"a\n" + std::string(999, 'x') + "\r\nb\n", emBase64},
        {std::string("a\0b\n", 4), emBase64},
        {"a\rb\n", emBase64},
        {"a\r\r\n", emBase64},
        {"a\nb\r", emBase64},
        {"a\nb", emBase64},
        {"\n", em8Bit},
    };
    // These three extensions are the 8bit text types in the table, and the same rules hold for
    // each.
    for (const char* ext : {".txt", ".rtf", ".ps"}) {
        for (const auto& [bytes, enc] : rows) {
            SCOPED_TRACE(std::string(ext) + " " + bytes.substr(0, 20));
            std::string path = MakeFile(std::string("t") + ext, bytes);
            TWkMimeEntity e(nullptr);
            e.EncodeBodyFile(path);
            EXPECT_EQ(e.ContentTransferEncoding, enc);
            // ContentSize counts the file's bytes, whatever encoding is chosen.
            EXPECT_EQ(e.ContentSize, int32_t(bytes.size()));
            // Only base64 promises the exact bytes back; 8bit would turn each LF into CR LF.
            if (enc == emBase64) {
                TMemoryStream back;
                e.ExtractBodyStream(&back);
                EXPECT_EQ(StreamText(&back), bytes);
            }
        }
    }
    // The caller's choice stands.
    std::string path = MakeFile("given.txt", std::string("a\0b", 3));
    TWkMimeEntity given(nullptr);
    given.ContentType = "text";
    given.ContentTransferEncoding = em8Bit;
    // The file holds a NUL, yet the em8Bit encoding the caller set is kept.
    given.EncodeBodyFile(path);
    EXPECT_EQ(given.ContentTransferEncoding, em8Bit);
    // Other types were base64 already.
    TWkMimeEntity bin(nullptr);
    bin.EncodeBodyFile(MakeFile("x.bin", "a\nb\n"));
    EXPECT_EQ(bin.ContentTransferEncoding, emBase64);
}

TEST(EncodeMime, FileErrorsAndEmptyFile) {
    TWkMimeEntity e(nullptr);
    SetBody(e, "old\r\n");
    std::string missing = TempDir() + "/missing.bin";
    // A missing file throws a message that contains " Filename: " and the path, and the old body
    // is left in place.
    std::string err = ErrorText([&] { e.EncodeBodyFile(missing); });
    EXPECT_NE(err.find(" Filename: " + missing), std::string::npos) << err;
    EXPECT_EQ(BodyText(e), "old\r\n");

    // An empty file is a valid, empty attachment.
    std::string empty = MakeFile("empty.txt", "");
    TWkMimeEntity z(nullptr);
    SetBody(z, "old\r\n");
    z.ContentSize = 5;
    // The old body and the ContentSize of 5 are both replaced by an empty one.
    EXPECT_NO_THROW(z.EncodeBodyFile(empty));
    EXPECT_EQ(z.ContentSize, 0);
    EXPECT_EQ(z.FileName, "empty.txt");
    EXPECT_EQ(z.Body->GetSize(), 0);
}

TEST(EncodeMime, LargeContentGoesToATemporaryFile) {
    // The two sizes sit one byte either side of 5242880 bytes (5 MiB). The first stays in memory,
    // the second goes to a memory-mapped temporary file.
    for (int64_t size : {int64_t(5242880), int64_t(5242881)}) {
        std::string data = SampleBytes(size_t(size));
        TMemoryStream src;
        src.WriteBuffer(data.data(), size);
        src.SetPosition(0);
        TWkMimeEntity e(nullptr);
        e.ContentTransferEncoding = emBase64;
        // Base64 is set beforehand so the table does not choose the encoding. ContentSize still
        // records the source bytes.
        e.EncodeBodyStream(&src, "big.bin");
        EXPECT_EQ(e.ContentSize, int32_t(size));
        auto* mapped = dynamic_cast<TWkMemMapStream*>(e.Body->GetStream());
        if (size == 5242880) {
            EXPECT_EQ(mapped, nullptr);
        } else {
            ASSERT_NE(mapped, nullptr);
            std::string name = mapped->FileName();
            EXPECT_EQ(ExtractFileName(name).substr(0, 3), "WK_");
            // The file is named "WK_..." and sits in GetTemporaryPath.
            EXPECT_EQ(ExtractFilePath(name), GetTemporaryPath());
            EXPECT_FALSE(FileExists(name));  // unlinked once open
            TMemoryStream back;
            e.ExtractBodyStream(&back);
            EXPECT_EQ(back.GetSize(), size);
            EXPECT_TRUE(StreamText(&back) == data);
            // Clear drops the mapped stream, and nothing reappears on disk.
            e.Clear();
            EXPECT_FALSE(FileExists(name));
        }
    }
}

TEST(EncodeMime, EncodingsRoundTripThroughTheBody) {
    // 3000 sample bytes followed by a run of one repeated byte, to give the binary coders both
    // varied and repetitive input.
    std::string binary = SampleBytes(3000) + std::string(600, '\x90');
    std::string text = "Line one\r\nsecond line with = and \xE6\r\n\r\nlast line\r\n";
    struct C {
        TWkMimeEncodingMethod m;
        std::string in;
        std::string out;
    };
    // Line-based storage (8bit, unknown and binary) turns "a\nb" into two CR LF lines. Base64,
    // BinHex, UUEncode and quoted-printable give their input back unchanged.
    const std::vector<C> cases = {
        {emBase64, binary, binary},
        {emBinHex, binary, binary},
        {emUUEncode, binary, binary},
        {emQuoted, text, text},
        {em7Bit, text, text},
        {em8Bit, "a\nb", "a\r\nb\r\n"},
        {emUnknown, "a\nb", "a\r\nb\r\n"},
        // Binary is stored as lines but extracted unchanged.
        {emBinary, "a\nb", "a\r\nb\r\n"},
    };
    for (const C& c : cases) {
        TWkMimeEntity e(nullptr);
        e.ContentTransferEncoding = c.m;
        TMemoryStream src;
        src.WriteBuffer(c.in.data(), int64_t(c.in.size()));
        src.SetPosition(0);
        // The backslash path reduces FileName to "f.dat".
        e.EncodeBodyStream(&src, "C:\\docs\\f.dat");
        EXPECT_EQ(e.FileName, "f.dat");
        EXPECT_EQ(e.ContentSize, int32_t(c.in.size()));
        TMemoryStream back;
        // "pre" shows that extraction appends at the target's position rather than overwriting it.
        back.WriteBuffer("pre", 3);
        e.ExtractBodyStream(&back);
        EXPECT_EQ(StreamText(&back), "pre" + c.out) << int(c.m);
    }
    TWkMimeEntity b(nullptr);
    b.ContentTransferEncoding = emBinary;
    // A binary body stored directly, without EncodeBodyStream, is extracted unchanged. The CR LF
    // change above happens when the body is stored.
    SetBody(b, "raw\nbytes");
    TMemoryStream back;
    b.ExtractBodyStream(&back);
    EXPECT_EQ(StreamText(&back), "raw\nbytes");
}

TEST(EncodeMime, EmptyInputsChangeLittle) {
    TWkMimeEntity e(nullptr);
    SetBody(e, "kept\r\n");
    e.FileName = "f";
    e.ContentSize = 9;
    TStringList none;
    // An empty list changes nothing: FileName, ContentSize and body all stay.
    e.EncodeBodyStrings(&none, "other");
    EXPECT_EQ(e.FileName, "f");
    EXPECT_EQ(e.ContentSize, 9);
    EXPECT_EQ(BodyText(e), "kept\r\n");

    TMemoryStream empty;
    // An empty stream sets ContentSize to 0 and takes the new file name, but keeps the old body.
    e.EncodeBodyStream(&empty, "dir/new.txt");
    EXPECT_EQ(e.ContentSize, 0);
    EXPECT_EQ(e.FileName, "new.txt");
    EXPECT_EQ(BodyText(e), "kept\r\n");

    TWkMimeEntity blank(nullptr);
    TStringList lines;
    lines.Add("stays");
    // An empty body leaves the target list as it was rather than clearing it.
    blank.ExtractBodyStrings(&lines);
    EXPECT_EQ(Lines(lines), std::vector<std::string>{"stays"});
    std::string path = TempDir() + "/never.txt";
    // Nothing is written, so no file is created.
    blank.ExtractBodyFile(path);
    EXPECT_FALSE(FileExists(path));
}

TEST(EncodeMime, StringsInAndOut) {
    TWkMimeEntity e(nullptr);
    e.ContentTransferEncoding = emQuoted;
    TStringList in;
    in.Add("Hej med dig \xE6");
    in.Add("");
    in.Add("x=y");
    e.EncodeBodyStrings(&in, "t.txt");
    // Under quoted-printable the byte above 0x7F becomes =E6 and "=" becomes =3D. Lines are joined
    // with CR LF, and the empty line survives.
    EXPECT_EQ(BodyText(e), "Hej med dig =E6\r\n\r\nx=3Dy\r\n");
    // ContentSize is the byte count of the list's text, not of the encoded body.
    EXPECT_EQ(e.ContentSize, int32_t(in.GetText().size()));
    TStringList out;
    out.Add("old");
    // The decoded lines replace "old" rather than being appended after it.
    e.ExtractBodyStrings(&out);
    EXPECT_EQ(Lines(out), Lines(in));

    std::string path = TempDir() + "/out.txt";
    e.ExtractBodyFile(path);
    EXPECT_EQ(ReadFileToString(path), in.GetText());
}

TEST(EncodeMime, DecoderFailureAppendsNothing) {
    TWkMimeEntity e(nullptr);
    e.ContentTransferEncoding = emQuoted;
    // The 1200-character line is longer than the quoted-printable decoder accepts, so decoding
    // fails on the second line.
    SetBody(e, "good line\r\n" + std::string(1200, 'x') + "\r\n");
    for (bool emptyTarget : {true, false}) {
        TMemoryStream target;
        if (!emptyTarget) target.WriteBuffer("pre", 3);
        // On failure the first good line is not written either. The target keeps its earlier
        // bytes, and its position is left at the end.
        EXPECT_EQ(ErrorText([&] { e.ExtractBodyStream(&target); }), "Invalid line length for encoded text");
        EXPECT_EQ(StreamText(&target), emptyTarget ? "" : "pre");
        EXPECT_EQ(target.GetPosition(), target.GetSize());
    }
    TStringList lines;
    lines.Add("unchanged");
    EXPECT_THROW(e.ExtractBodyStrings(&lines), EWkBaseException);
    EXPECT_EQ(Lines(lines), std::vector<std::string>{"unchanged"});
    std::string path = TempDir() + "/failed.txt";
    // The output file is created before decoding fails, so an empty file remains.
    EXPECT_THROW(e.ExtractBodyFile(path), EWkBaseException);
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ(FileSizeOf(path), 0);
    // A path in a missing directory fails earlier, with "Cannot create file".
    EXPECT_NE(ErrorText([&] { e.ExtractBodyFile(TempDir() + "/no/such/dir/x"); }).find("Cannot create file"),
              std::string::npos);

    TWkMimeEntity b(nullptr);
    b.ContentTransferEncoding = emBase64;
    TFileStream f(path, fmOpenRead);
    std::string path2 = MakeFile("src.bin", "abc");
    TFileStream src(path2, fmOpenRead);
    // With a TFileStream as the source, base64 encoding throws "No Memory Stream assigned".
    EXPECT_EQ(ErrorText([&] { b.EncodeBodyStream(&src, "x"); }), "No Memory Stream assigned");
}

// The text of a body for showing: its lines as a string list's text splits them, at most
// MaxLines lines and MaxBytes bytes (a line end counts one), a line cut at the bound.
struct TShown {
    // Each shown line, without its line end. Cut is set when the text went past either bound.
    std::vector<std::string> Lines;
    bool Cut = false;
};
// The reference model for the test below. For "ab\r\ncd", 5 lines and 4 bytes: "ab" takes 2+1
// bytes, leaving 1, so the next line is cut to "c" and Cut is set.
TShown ShownOf(const std::string& d, int MaxLines, int64_t MaxBytes) {
    TShown s;
    size_t i = 0;
    int64_t bytes = 0;
    while (i < d.size()) {
        // The bounds are checked only while text remains, so text that fits exactly is not
        // reported as cut.
        if (int(s.Lines.size()) >= MaxLines || bytes >= MaxBytes) {
            s.Cut = true;
            break;
        }
        size_t j = d.find_first_of("\r\n", i);
        if (j == std::string::npos) j = d.size();
        const int64_t take = std::min<int64_t>(int64_t(j - i), MaxBytes - bytes);
        s.Lines.push_back(d.substr(i, size_t(take)));
        // One byte is counted for the line end even on a last line that has none.
        bytes += take + 1;
        if (take < int64_t(j - i)) {
            s.Cut = true;
            break;
        }
        // CR LF is a single line end. A bare CR or bare LF each ends a line, so "\n\r" makes two.
        i = j + 1 < d.size() && d[j] == '\r' && d[j + 1] == '\n' ? j + 2 : j + 1;
    }
    return s;
}

TEST(ShownText, DecodedOnlyAsFarAsShownAndCutAsTheWholeTextWouldBe) {
    // Bodies large enough that the decoders hand their output over in several pieces, of
    // line ends that fall anywhere, also across the pieces (a CR at the end of one, its LF at
    // the start of the next).
    std::srand(7);
    for (TWkMimeEncodingMethod cte : {em8Bit, emBinary, emBase64, emQuoted}) {
        for (int round = 0; round < 6; ++round) {
            // More than 700000 bytes, about one in sixteen a CR and one in sixteen an LF, so line
            // ends fall at random, also in pairs.
            std::string raw(700000 + size_t(std::rand() % 1000), 'a');
            for (char& c : raw) {
                int r = std::rand() % 16;
                c = r == 0 ? '\r' : r == 1 ? '\n' : char('a' + r);
            }
            TWkMimeEntity e(nullptr);
            e.ContentTransferEncoding = cte;
            // Base64 and quoted-printable bodies have to be encoded from the raw bytes. 8bit and
            // binary bodies are stored as given.
            if (cte == emBase64 || cte == emQuoted) {
                TMemoryStream src;
                src.WriteBuffer(raw.data(), int64_t(raw.size()));
                src.SetPosition(0);
                e.EncodeBodyStream(&src, "t.txt");
            } else {
                SetBody(e, raw);
            }
            TMemoryStream all;
            // The full decode, unbounded, is the reference that the bounded results are checked
            // against.
            e.ExtractBodyStream(&all);
            const std::string d(all.Memory(), size_t(all.GetSize()));
            // Odd rounds use a line bound too large to matter, and two rounds in three a 1 MiB
            // byte bound. The rest draw random, smaller bounds.
            const int maxLines = round % 2 ? 100000 : 1000 + std::rand() % 50000;
            const int64_t maxBytes = round % 3 ? int64_t(1) << 20 : 1000 + std::rand() % 600000;
            SCOPED_TRACE(std::to_string(int(cte)) + " round " + std::to_string(round));
            TStringList lines;
            // The bounded call returns whether it cut, and must cut exactly where the model cuts
            // the full text.
            const bool cut = e.ExtractBodyStrings(&lines, maxLines, maxBytes);
            const TShown want = ShownOf(d, maxLines, maxBytes);
            EXPECT_EQ(cut, want.Cut);
            EXPECT_EQ(lines.Lines(), want.Lines);
            TMemoryStream start;
            const int64_t bound = 1000 + std::rand() % int64_t(d.size() + 1000);
            // A byte bound returns true only when the decoded text is longer, and writes exactly
            // the first bound bytes.
            EXPECT_EQ(e.ExtractBodyStream(&start, bound), int64_t(d.size()) > bound);
            // Memory() of an empty stream may be null, so an empty string stands in for it there.
            EXPECT_EQ(std::string(start.Memory() ? start.Memory() : "", size_t(start.GetSize())),
                      d.substr(0, size_t(bound)));
        }
    }
}

TEST(ShownText, ALargeTextPastTheDecodersLimitShowsItsStart) {
    // 260 MiB once decoded (each bare line feed becomes CR LF), past what any decoder gives:
    // its start is shown all the same.
    TWkMimeEntity e(nullptr);
    e.ContentTransferEncoding = em8Bit;
    // A file-backed body, so 130 MiB can be stored without holding it in memory.
    e.ClearBodyLargeAttach(0);
    const std::string block(1 << 20, '\n');
    e.Body->WriteString("first\r\n");
    // 130 blocks of 1 MiB line feeds, each of which becomes CR LF, give about 260 MiB once
    // decoded.
    for (int i = 0; i < 130; ++i) e.Body->WriteString(block);
    e.Body->Flush();
    TStringList lines;
    // The 100000-line bound is hit first: "first" plus 99999 empty lines come to about 100005
    // bytes, well under the 1 MiB byte bound.
    EXPECT_TRUE(e.ExtractBodyStrings(&lines, 100000, int64_t(1) << 20));
    ASSERT_EQ(lines.Count(), 100000);
    EXPECT_EQ(lines.Get(0), "first");
    EXPECT_EQ(lines.Get(99999), "");
    TMemoryStream html;
    // The byte bound stops the output at exactly 4 MiB.
    EXPECT_TRUE(e.ExtractBodyStream(&html, int64_t(4) << 20));
    EXPECT_EQ(html.GetSize(), int64_t(4) << 20);
}
