// MIME header writing, entity writing, and moving content into and out of a body.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "WkMsg.h"
#include "WkMsgCoding.h"

using namespace wkcoding;

void AddHeaderIfSet(const AnsiString& Name, TStrings* Lines, const AnsiString& Value) {
    if (!Value.empty()) Lines->Add(Name + Value);
}

void AddListHeader(const AnsiString& Name, TStrings* Lines, TStrings* Items, bool OneItemPerLine,
                   const AnsiString& Separator) {
    if (!Items || Items->Count() == 0) return;
    AnsiString line = Name;
    const int n = Items->Count();
    for (int i = 0; i < n; ++i) {
        const AnsiString& item = Items->Get(i);
        if (line.size() + item.size() > 1000) {
            Lines->Add(line);
            line = "\t";
        }
        line += item;
        if (i < n - 1) {
            line += Separator;
            if (OneItemPerLine) {
                Lines->Add(line);
                line = "\t";
            }
        }
    }
    Lines->Add(line);
}

namespace {

bool HasHighBytes(const AnsiString& Text) {
    return std::any_of(Text.begin(), Text.end(), [](char c) { return (unsigned char)c >= 0x80; });
}

const char* const HexDigits = "0123456789ABCDEF";

void AppendEscaped(AnsiString& Out, char Escape, unsigned char Byte) {
    Out += Escape;
    Out += HexDigits[Byte >> 4];
    Out += HexDigits[Byte & 15];
}

}  // namespace

AnsiString WkHeaderWord(const AnsiString& Text) {
    if (!HasHighBytes(Text)) return Text;
    // Only what RFC 2047 allows unencoded in a phrase, so the word serves a display name too.
    AnsiString word = "=?windows-1252?Q?";
    for (unsigned char c : Text) {
        if (c == ' ')
            word += '_';
        else if (std::isalnum(c) && c < 0x80)
            word += char(c);
        else if (std::strchr("!*+-/", c) && c != 0)
            word += char(c);
        else
            AppendEscaped(word, '=', c);
    }
    return word + "?=";
}

AnsiString WkBlankControls(const AnsiString& Text) {
    AnsiString r = Text;
    for (char& c : r)
        if ((unsigned char)c == 0x7F || ((unsigned char)c < 0x20 && c != '\t')) c = ' ';
    return r;
}

AnsiString WkDisplayName(const AnsiString& Name) {
    const AnsiString name = WkBlankControls(Name);
    if (HasHighBytes(name)) return WkHeaderWord(name);
    if (name.find_first_of("()<>[]:;@\\,.\"") == AnsiString::npos) return name;
    AnsiString quoted = "\"";
    for (char c : name) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

AnsiString WkExtendedParameterValue(const AnsiString& Text) {
    AnsiString value = "windows-1252''";
    for (unsigned char c : Text) {
        if ((std::isalnum(c) && c < 0x80) || (c != 0 && std::strchr("!#$&+-.^_`|~", c)))
            value += char(c);
        else
            AppendEscaped(value, '%', c);
    }
    return value;
}

bool TWkMimeEntity::ContainsSpecialChars(const AnsiString& Text) {
    for (unsigned char c : Text) {
        if (c <= 32) return true;
        if (c < 127 && strchr("()<>@,;:\\\"/[]?=", c)) return true;
    }
    return false;
}

void TWkMimeEntity::EncodeContentType(TStrings* Lines) {
    if (ContentType.empty()) return;
    TStringList items;
    items.Add(ContentSubtype.empty() ? ContentType : ContentType + "/" + ContentSubtype);
    if (IsMultipart) items.Add("boundary=\"" + Boundary + "\"");
    if (!ContentName.empty()) items.Add("name=\"" + WkHeaderWord(ContentName) + "\"");
    if (!Charset.empty()) items.Add("charset=" + Charset);
    if (!RelatedType.empty()) {
        AnsiString t = RelatedType;
        if (!RelatedSubtype.empty()) t += "/" + RelatedSubtype;
        items.Add("type=\"" + t + "\"");
        if (!RelatedStart.empty()) items.Add("start=\"" + RelatedStart + "\"");
        if (!RelatedStartInfo.empty()) items.Add("start-info=\"" + RelatedStartInfo + "\"");
    }
    AddListHeader("Content-Type: ", Lines, &items, false, ";");
}

static const char* EncodingWord(TWkMimeEncodingMethod m) {
    switch (m) {
    case em7Bit:
        return "7bit";
    case em8Bit:
        return "8bit";
    case emBase64:
        return "base64";
    case emBinary:
        return "binary";
    case emBinHex:
        return "binhex";
    case emQuoted:
        return "quoted-printable";
    case emUUEncode:
        return "uuencoded";
    default:
        return "";
    }
}

void TWkMimeEntity::EncodeContentTransferEncoding(TStrings* Lines) {
    AddHeaderIfSet("Content-Transfer-Encoding: ", Lines, EncodingWord(ContentTransferEncoding));
}

void TWkMimeEntity::EncodeContentDisposition(TStrings* Lines) {
    if (ContentDisposition.empty()) return;
    TStringList items;
    items.Add(ContentDisposition);
    // An 8-bit name goes as an encoded word, for readers of RFC 2047 in parameters (and the
    // program's own), and in RFC 2231 form beside it; each on a line of its own.
    const bool extended = HasHighBytes(FileName);
    if (extended) {
        items.Add("filename=\"" + WkHeaderWord(FileName) + "\"");
        items.Add("filename*=" + WkExtendedParameterValue(FileName));
    } else if (!FileName.empty()) {
        items.Add(ContainsSpecialChars(FileName) ? "filename=\"" + FileName + "\"" : "filename=" + FileName);
    }
    if (!CreationDate.empty()) items.Add("creation-date=" + CreationDate);
    if (!ModificationDate.empty()) items.Add("modification-date=" + ModificationDate);
    if (!ReadDate.empty()) items.Add("read-date=" + ReadDate);
    if (ContentSize > 0) items.Add("size=" + IntToStr(ContentSize));
    AddListHeader("Content-Disposition: ", Lines, &items, extended, ";");
}

void TWkMimeEntity::EncodeMimeHeaders(TStrings* Lines) {
    if (ContentType.empty()) return;
    AddHeaderIfSet("MIME-Version: ", Lines, MimeVersion);
    EncodeContentType(Lines);
    AddHeaderIfSet("Content-Description: ", Lines, ContentDescription);
    AddHeaderIfSet("Content-ID: ", Lines, ContentID);
    EncodeContentTransferEncoding(Lines);
    EncodeContentDisposition(Lines);
}

namespace {

AnsiString WriteEntity(TWkMimeEntity* e, TWkAnsiTextStream* Stream, int depth) {
    if (!e->ParentBoundary.empty()) {
        Stream->WriteLine("--" + e->ParentBoundary);
        TStringList lines;
        e->EncodeMimeHeaders(&lines);
        for (int i = 0; i < lines.Count(); ++i)
            if (!lines[i].empty()) Stream->WriteLine(lines[i]);
        Stream->WriteLine("");
    }
    // The body's bytes in one block, straight from its storage.
    TRawView body = RawView(e->Body);
    if (body.Size > 0 && body.Data) {
        Stream->WriteBuffer(body.Data, body.Size);
        uint8_t last = body.Data[body.Size - 1];
        if (last != '\r' && last != '\n') Stream->WriteLine("");
    }
    // Trees built in code are held to the same depth as decoded ones.
    int n = e->MimeParts->GetCount();
    if (n > 0 && depth <= WkMaxMimeDepth) {
        AnsiString last;
        for (int i = 0; i < n; ++i) last = WriteEntity(e->MimeParts->GetPart(i), Stream, depth + 1);
        // A part without boundary (a whole message as attachment) has no closing
        // line: "----" would become part of its text when read back.
        if (!last.empty()) Stream->WriteLine("--" + last + "--");
    }
    return e->ParentBoundary;
}

}  // namespace

AnsiString TWkMimeEntity::EncodeEntity(TWkAnsiTextStream* Stream) {
    int depth = 0;
    for (TWkMimeEntity* p = ParentEntity; p && depth <= WkMaxMimeDepth; p = p->ParentEntity) ++depth;
    return WriteEntity(this, Stream, depth);
}

void TWkMimeEntity::EncodeBodyStream(TStream* Source, const AnsiString& AFileName) {
    int64_t size = Source->GetSize();
    if (size > MaxContentSize) RaiseTooLarge();
    if (size > 0) {
        if (size > WkLargeContentSize)
            ClearBodyLargeAttach(int32_t(size));
        else
            ClearBody();
        bool expands = ContentTransferEncoding == emBase64 || ContentTransferEncoding == emBinHex ||
                       ContentTransferEncoding == emUUEncode;
        int64_t room = expands ? int64_t(double(size) * 1.333) : size;
        if (auto* ms = dynamic_cast<TMemoryStream*>(Body->GetStream())) ms->SetCapacity(room);
        switch (ContentTransferEncoding) {
        case emBase64:
            EncodeBase64(Source);
            break;
        case emBinHex:
            EncodeBinHex(Source, AFileName);
            break;
        case emQuoted:
            EncodeQuoted(Source);
            break;
        case emUUEncode:
            EncodeUUEncode(Source, AFileName);
            break;
        default:
            Encode8Bit(Source);
            break;
        }
        Body->Flush();
    }
    ContentSize = int32_t(size);
    FileName = ExtractFileName(AFileName);
}

void TWkMimeEntity::EncodeBodyStrings(TStrings* Lines, const AnsiString& AFileName) {
    if (!Lines || Lines->Count() == 0) return;
    AnsiString text = Lines->GetText();
    if (int64_t(text.size()) > MaxContentSize) RaiseTooLarge();
    TMemoryStream ms;
    ms.WriteBuffer(text.data(), int64_t(text.size()));
    ContentSize = int32_t(text.size());
    FileName = ExtractFileName(AFileName);
    ms.SetPosition(0);
    EncodeBodyStream(&ms, AFileName);
}

namespace {

struct TExtDefault {
    const char* Ext;
    const char* Type;
    const char* Subtype;
    TWkMimeEncodingMethod Encoding;
};

// Compared exactly, case included; the last row is the default.
const TExtDefault ExtDefaults[] = {
    {".bin", "application", "octet-stream", emBase64},
    {".txt", "text", "plain", em8Bit},
    {".rtf", "application", "msword", em8Bit},
    {".doc", "application", "msword", emBase64},
    {".ps", "application", "postscript", em8Bit},
    {".tif", "image", "tif", emBase64},
    {".gif", "image", "gif", emBase64},
    {".jpg", "image", "jpeg", emBase64},
    {".bmp", "image", "bmp", emBase64},
    {".mov", "video", "quicktime", emBase64},
    {".avi", "video", "avi", emBase64},
    {".wav", "video", "wave", emBase64},
    {".aif", "audio", "aif", emBase64},
    {".zip", "application", "x-zip-compressed", emBase64},
    {nullptr, "application", "octet-stream", emBase64},
};

// RFC 5322 allows no longer line (line end not counted).
constexpr size_t MaxLineCopyLine = 998;

// Whether the line copy brings a file back as its bytes: not with a NUL (relays and readers
// drop or cut at it), a CR that ends no line (it becomes a line end of its own), a line too
// long for a relay, or a last line without its line end (the copy must add one, which the
// program's own reader then keeps as part of the file).
bool LineCopyKeepsBytes(const uint8_t* Data, size_t Size) {
    if (Size == 0) return true;
    if (Data[Size - 1] != '\n') return false;
    size_t lineStart = 0;
    for (size_t i = 0; i < Size; ++i) {
        const uint8_t c = Data[i];
        if (c == 0) return false;
        if (c == '\r' && (i + 1 == Size || Data[i + 1] != '\n')) return false;
        if (c == '\n') {
            size_t len = i - lineStart;
            if (len > 0 && Data[i - 1] == '\r') --len;
            if (len > MaxLineCopyLine) return false;
            lineStart = i + 1;
        }
    }
    return true;
}

}  // namespace

void TWkMimeEntity::EncodeBodyFile(const AnsiString& APath) {
    AnsiString ext = ExtractFileExt(APath);
    const TExtDefault* row = ExtDefaults;
    while (row->Ext && ext != row->Ext) ++row;
    // Only an encoding taken from the table is the program's own choice to correct.
    bool chosenHere = false;
    if (ContentType.empty()) {
        ContentType = row->Type;
        ContentSubtype = row->Subtype;
        ContentTransferEncoding = row->Encoding;
        chosenHere = true;
    }
    if (ContentTransferEncoding == emUnknown) {
        ContentTransferEncoding = row->Encoding;
        chosenHere = true;
    }

    // An empty file cannot be mapped, but it is a valid attachment.
    if (FileExists(APath) && FileSizeOf(APath) == 0 && access(APath.c_str(), R_OK) == 0) {
        ClearBody();
        ContentSize = 0;
        FileName = ExtractFileName(APath);
        return;
    }
    if (FileSizeOf(APath) > MaxContentSize) RaiseTooLarge();
    std::unique_ptr<TWkMemMapStream> file(new TWkMemMapStream(APath, true, false));
    file->Open();
    // A text type whose bytes the line copy would change goes base64, so the file that a
    // recipient saves is the file sent.
    if (chosenHere && ContentTransferEncoding == em8Bit) {
        TRawView bytes = RawView(file.get());
        if (bytes.Data && !LineCopyKeepsBytes(bytes.Data, size_t(bytes.Size))) ContentTransferEncoding = emBase64;
    }
    ContentSize = int32_t(file->GetSize());
    FileName = ExtractFileName(APath);
    file->SetPosition(0);
    EncodeBodyStream(file.get(), FileName);
    // The file shrank or could not be read while it was encoded: what was read past that point
    // is zeros, which must never go out as the file.
    if (file->Faulted()) {
        ClearBody();
        RaiseMappingFault(APath);
    }
}

void TWkMimeEntity::DecodeBodyTo(TStream* Target) {
    switch (ContentTransferEncoding) {
    case emBinary: {
        TRawView body = RawView(Body);
        if (body.Data) Target->WriteBuffer(body.Data, body.Size);
        Body->SetPosition(body.Size);
        break;
    }
    case emBase64:
        DecodeBase64(Target);
        break;
    case emBinHex:
        DecodeBinHex(Target);
        break;
    case emQuoted:
        DecodeQuoted(Target);
        break;
    case emUUEncode:
        DecodeUUEncode(Target);
        break;
    default:
        Decode8Bit(Target);
        break;
    }
}

void TWkMimeEntity::ExtractBodyStream(TStream* Target) {
    TRawView body = RawView(Body);
    if (body.Size == 0) return;
    if (ContentTransferEncoding == emBinary) {
        DecodeBodyTo(Target);
        return;
    }
    auto decode = [this](TStream* t) { DecodeBodyTo(t); };
    // An empty memory stream takes the decoded bytes directly and is emptied again
    // when the decoder raises.
    auto* ms = dynamic_cast<TMemoryStream*>(Target);
    if (ms && ms->GetSize() == 0 && ms->GetPosition() == 0) {
        int64_t keep = ms->GetSize();
        try {
            decode(ms);
        } catch (...) {
            ms->SetSize(keep);
            ms->SetPosition(keep);
            throw;
        }
        return;
    }
    // base64 gives at most 3 bytes for 4 characters, a line copy at most twice its text and a
    // CR LF. Where that stays well below the decoders' limits (the margin covers the room the
    // output buffer reserves ahead) they cannot raise, and any other target takes their bytes
    // as they are decoded, in one pass.
    const bool lineCopy = ContentTransferEncoding != emBase64 && ContentTransferEncoding != emBinHex &&
                          ContentTransferEncoding != emQuoted && ContentTransferEncoding != emUUEncode;
    const int64_t most = (ContentTransferEncoding == emBase64 ? body.Size / 4 * 3 : 2 * body.Size) + (1 << 20);
    if ((ContentTransferEncoding == emBase64 || lineCopy) && most <= MaxDecodedSize &&
        Target->GetPosition() + most <= MaxContentSize) {
        decode(Target);
        return;
    }
    // Anything else gets them afterwards.
    TMemoryStream scratch;
    decode(&scratch);
    if (scratch.GetSize() > 0) Target->WriteBuffer(scratch.Memory(), scratch.GetSize());
}

void TWkMimeEntity::ExtractBodyStrings(TStrings* Lines) {
    if (RawView(Body).Size == 0) return;
    TMemoryStream scratch;
    ExtractBodyStream(&scratch);
    Lines->SetText(AnsiString(scratch.Memory() ? scratch.Memory() : "", size_t(scratch.GetSize())));
}

namespace {

// Thrown by a bounded sink when it has all it takes: it unwinds the decoder, which then
// reads no further, and is caught where the sink was given.
struct TSinkFull {};

// The start of a decoded body: at most MaxBytes bytes are kept; the first byte past them
// stops the decoding.
class TByteSink : public TStream {
public:
    explicit TByteSink(int64_t AMaxBytes) : FMax(AMaxBytes) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override {
        if (Count <= 0) return 0;
        const int64_t room = FMax - FKept.GetSize();
        if (room > 0) FKept.WriteBuffer(Buffer, std::min(Count, room));
        if (Count > room) {
            FCut = true;
            throw TSinkFull();
        }
        return Count;
    }
    int64_t Seek(int64_t, int) override { return FKept.GetSize(); }
    int64_t GetSize() override { return FKept.GetSize(); }
    TMemoryStream FKept;
    bool FCut = false;

private:
    int64_t FMax;
};

// The lines of a decoded body as they are decoded, split as a string list's text is (at
// CR LF, a lone CR or a lone LF; a final line end adds no empty line): at most MaxLines lines
// and MaxBytes bytes of text (a line end counts one), a line cut there. The first byte past
// that stops the decoding.
class TLineSink : public TStream {
public:
    TLineSink(TStrings* ALines, int AMaxLines, int64_t AMaxBytes)
        : FLines(ALines), FMaxLines(AMaxLines), FMaxBytes(AMaxBytes) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override {
        const char* p = static_cast<const char*>(Buffer);
        const char* const end = p + std::max<int64_t>(Count, 0);
        while (p < end) {
            if (FAfterCR) {
                FAfterCR = false;
                if (*p == '\n') {
                    ++p;
                    continue;
                }
            }
            if (!FInLine) {
                if (FCount >= FMaxLines || FBytes >= FMaxBytes) Stop();
                FInLine = true;
            }
            const char* q = p;
            while (q < end && *q != '\r' && *q != '\n') ++q;
            const int64_t room = FMaxBytes - FBytes - int64_t(FLine.size());
            if (q - p > room) {
                FLine.append(p, size_t(room));
                Stop();
            }
            FLine.append(p, size_t(q - p));
            p = q;
            if (p < end) {
                FAfterCR = *p == '\r';
                ++p;
                EndLine();
            }
        }
        return Count;
    }
    int64_t Seek(int64_t, int) override { return 0; }
    int64_t GetSize() override { return 0; }
    // The line the body ended in, without its line end.
    void Finish() {
        if (FInLine) EndLine();
    }
    bool FCut = false;

private:
    void EndLine() {
        FBytes += int64_t(FLine.size()) + 1;
        ++FCount;
        FLines->Add(FLine);
        FLine.clear();
        FInLine = false;
    }
    [[noreturn]] void Stop() {
        Finish();
        FCut = true;
        throw TSinkFull();
    }
    TStrings* FLines;
    int FMaxLines;
    int64_t FMaxBytes;
    AnsiString FLine;
    int FCount = 0;
    int64_t FBytes = 0;
    bool FInLine = false;
    bool FAfterCR = false;
};

}  // namespace

bool TWkMimeEntity::ExtractBodyStrings(TStrings* Lines, int MaxLines, int64_t MaxBytes) {
    if (RawView(Body).Size == 0) return false;
    TLineSink sink(Lines, MaxLines, MaxBytes);
    try {
        DecodeBodyTo(&sink);
    } catch (const TSinkFull&) {
        return true;
    }
    sink.Finish();
    return false;
}

bool TWkMimeEntity::ExtractBodyStream(TStream* Target, int64_t MaxBytes) {
    if (RawView(Body).Size == 0) return false;
    TByteSink sink(MaxBytes);
    bool cut = false;
    try {
        DecodeBodyTo(&sink);
    } catch (const TSinkFull&) {
        cut = true;
    }
    if (sink.FKept.GetSize() > 0) Target->WriteBuffer(sink.FKept.Memory(), sink.FKept.GetSize());
    return cut;
}

void TWkMimeEntity::ExtractBodyFile(const AnsiString& APath) {
    if (RawView(Body).Size == 0) return;
    TFileStream file(APath, fmCreate);
    ExtractBodyStream(&file);
}
