// MIME header decoding and the splitting of a text into entities.
#include <climits>
#include <memory>

#include "WkMsg.h"
#include "WkMsgLines.h"

namespace {

inline bool StartsNoCase(std::string_view s, const char* prefix, size_t n) {
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (LowerChar(s[i]) != LowerChar(prefix[i])) return false;
    return true;
}

// A line that can belong to a header block: a continuation line, or a name of
// printable characters followed (blanks allowed between) by a colon.
bool IsHeaderShaped(std::string_view s) {
    if (s.empty()) return false;
    if (s[0] == ' ' || s[0] == '\t') return true;
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x21 && static_cast<unsigned char>(s[i]) <= 0x7E &&
           s[i] != ':')
        ++i;
    if (i == 0) return false;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i < s.size() && s[i] == ':';
}

// A field line: a name of printable characters other than ":" and then the colon.
bool IsFieldLine(std::string_view s) { return !s.empty() && s[0] != ' ' && s[0] != '\t' && IsHeaderShaped(s); }

// Inside a part's header block, readers of internet mail also read past an envelope
// "From " line and a field with an empty name.
bool IsPartHeaderLine(std::string_view s) {
    return IsHeaderShaped(s) || s.substr(0, 5) == "From " || (!s.empty() && s[0] == ':');
}

// "type/subtype": the subtype is left as it was when there is no slash.
void SplitMediaType(const AnsiString& Text, AnsiString& Type, AnsiString& Subtype) {
    size_t slash = Text.find('/');
    if (slash == AnsiString::npos) {
        Type = Text;
    } else {
        Type = Text.substr(0, slash);
        Subtype = Text.substr(slash + 1);
    }
}

}  // namespace

int CountEntities(TWkMimeEntity* root) {
    int count = 0;
    std::vector<TWkMimeEntity*> stack{root};
    while (!stack.empty()) {
        TWkMimeEntity* e = stack.back();
        stack.pop_back();
        ++count;
        for (int i = 0, n = e->MimeParts->GetCount(); i < n; ++i) stack.push_back(e->MimeParts->GetPart(i));
    }
    return count;
}

void SplitToList(const AnsiString& Text, char Separator, TStrings* List) {
    const char* p = Text.data();
    const char* end = p + Text.size();
    const char* start = p;
    for (; p < end; ++p) {
        if (*p == Separator) {
            if (p > start) List->Add(AnsiString(TrimView(std::string_view(start, size_t(p - start)))));
            start = p + 1;
        }
    }
    if (end > start) List->Add(AnsiString(TrimView(std::string_view(start, size_t(end - start)))));
}

AnsiString GetParameterValue(const AnsiString& Name, TStrings* Pieces) {
    for (int i = 0, n = Pieces->Count(); i < n; ++i) {
        const AnsiString& piece = Pieces->Get(i);
        if (!StartsNoCase(piece, Name.data(), Name.size())) continue;
        AnsiString value;
        value.reserve(piece.size() - Name.size());
        for (size_t k = Name.size(); k < piece.size(); ++k)
            if (piece[k] != '"') value += piece[k];
        return value;
    }
    return AnsiString();
}

AnsiString GetMimeHeaderValue(const AnsiString& Name, TStrings* Lines) {
    std::vector<std::string_view> views;
    views.reserve(Lines->Lines().size());
    for (const AnsiString& l : Lines->Lines()) views.emplace_back(l);
    return GetMimeHeaderValue(Name, views.data(), views.size());
}

AnsiString GetMimeHeaderValue(const AnsiString& Name, const std::string_view* lines, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!StartsNoCase(lines[i], Name.data(), Name.size())) continue;
        AnsiString value(lines[i].substr(Name.size()));
        for (++i; i < n; ++i) {
            std::string_view c = lines[i];
            if (!c.empty() && c[0] != '\t' && c[0] != ' ') break;
            value.append(c.data(), c.size());
        }
        return value;
    }
    return AnsiString();
}

void TWkMimeEntity::DecodeContentType(const AnsiString& Value) {
    TStringList pieces;
    SplitToList(Value, ';', &pieces);
    ContentType.clear();
    ContentSubtype.clear();
    if (pieces.Count() > 0) SplitMediaType(pieces[0], ContentType, ContentSubtype);
    IsMultipart = SameText(ContentType, "multipart");
    ContentName = GetParameterValue("name=", &pieces);
    Boundary = GetParameterValue("boundary=", &pieces);
    Charset = GetParameterValue("charset=", &pieces);
    AnsiString type = GetParameterValue("type=", &pieces);
    if (type.empty()) return;
    SplitMediaType(type, RelatedType, RelatedSubtype);
    RelatedStart = GetParameterValue("start=", &pieces);
    RelatedStartInfo = GetParameterValue("start-info=", &pieces);
}

void TWkMimeEntity::DecodeContentDisposition(const AnsiString& Value) {
    TStringList pieces;
    SplitToList(Value, ';', &pieces);
    if (pieces.Count() == 0) {
        ContentDisposition.clear();
        return;
    }
    ContentDisposition = pieces[0];
    if (pieces.Count() < 2) return;
    FileName = GetParameterValue("filename=", &pieces);
    CreationDate = GetParameterValue("creation-date=", &pieces);
    ModificationDate = GetParameterValue("modification-date=", &pieces);
    ReadDate = GetParameterValue("read-date=", &pieces);
    // size=: leading blanks, an optional sign and digits within 32 bits; anything else is 0.
    int64_t size = 0;
    ContentSize = ReadDecimal(GetParameterValue("size=", &pieces), INT32_MIN, INT32_MAX, size, dfBlanks | dfSign)
                      ? int32_t(size)
                      : 0;
}

TWkMimeEncodingMethod TWkMimeEntity::DecodeContentTransferEncoding(const AnsiString& Value) {
    static const struct {
        const char* Word;
        TWkMimeEncodingMethod Method;
    } words[] = {
        {"7bit", em7Bit},          {"8bit", em8Bit},     {"base64", emBase64},
        {"binary", emBinary},      {"binhex", emBinHex}, {"quoted-printable", emQuoted},
        {"uuencoded", emUUEncode},
    };
    for (const auto& w : words)
        if (SameText(Value, w.Word)) return w.Method;
    return emUnknown;
}

void TWkMimeEntity::DecodeMimeHeaders(TStringList* HeaderLines) {
    std::vector<std::string_view> views;
    views.reserve(HeaderLines->Lines().size());
    for (const AnsiString& l : HeaderLines->Lines()) views.emplace_back(l);
    DecodeMimeHeaders(views.data(), views.size());
}

void TWkMimeEntity::DecodeMimeHeaders(const std::string_view* HeaderLines, size_t Count) {
    static const AnsiString TypePrefix = "Content-Type: ", VersionPrefix = "MIME-Version: ",
                            EncodingPrefix = "Content-Transfer-Encoding: ", DescriptionPrefix = "Content-Description: ",
                            IDPrefix = "Content-ID: ", DispositionPrefix = "Content-Disposition: ";
    AnsiString type = GetMimeHeaderValue(TypePrefix, HeaderLines, Count);
    if (type.empty()) {
        IsMime = false;
        // A part without a type is text, still in its transfer encoding, and may still be an
        // attachment named by its disposition.
        if (ParentEntity && ParentEntity != this) {
            ContentTransferEncoding =
                DecodeContentTransferEncoding(GetMimeHeaderValue(EncodingPrefix, HeaderLines, Count));
            AnsiString disposition = GetMimeHeaderValue(DispositionPrefix, HeaderLines, Count);
            if (!disposition.empty()) DecodeContentDisposition(disposition);
            if (ContentDisposition == "attachment") ++ParentEntity->AttachmentCount;
        }
        return;
    }
    IsMime = true;
    DecodeContentType(type);
    if (IsMultipart && Boundary.empty()) throw EWkBaseException("No Mime boundary");
    MimeVersion = GetMimeHeaderValue(VersionPrefix, HeaderLines, Count);
    ContentTransferEncoding = DecodeContentTransferEncoding(GetMimeHeaderValue(EncodingPrefix, HeaderLines, Count));
    ContentDescription = GetMimeHeaderValue(DescriptionPrefix, HeaderLines, Count);
    ContentID = GetMimeHeaderValue(IDPrefix, HeaderLines, Count);
    AnsiString disposition = GetMimeHeaderValue(DispositionPrefix, HeaderLines, Count);
    if (!disposition.empty()) DecodeContentDisposition(disposition);
    if (ContentDisposition == "attachment" && ParentEntity && ParentEntity != this) ++ParentEntity->AttachmentCount;
}

AnsiString TWkMimeEntity::DecodeFromStream(TWkAnsiTextStream* Stream,
                                           void (TWkMimeEntity::*Decode)(TWkLineReader&, bool)) {
    TWkLineReader reader(Stream);
    reader.Depth = NestingLevel();
    reader.Budget = WkMaxMimeEntities - CountEntities(Root());
    (this->*Decode)(reader, false);
    AnsiString line = reader.Str();
    reader.Commit();
    return line;
}

AnsiString TWkMimeEntity::DecodeEntity(TWkAnsiTextStream* Stream) {
    return DecodeFromStream(Stream, &TWkMimeEntity::DecodeEntityLines);
}

AnsiString TWkMimeEntity::DecodeEntityAsAttachment(TWkAnsiTextStream* Stream) {
    return DecodeFromStream(Stream, &TWkMimeEntity::DecodeEntityAsAttachmentLines);
}

void TWkMimeEntity::ReadBody(TWkAnsiTextStream* Stream, const AnsiString& Line) {
    Body->WriteLine(Line);
    TWkLineReader reader(Stream);
    TWkBodyWriter writer(Body);
    while (!reader.Eof()) {
        reader.Next();
        writer.Line(reader);
    }
    writer.Flush();
}

void TWkMimeEntity::DecodeEntityLines(TWkLineReader& R, bool HeadersRead) {
    // The delimiter that ends this entity; just "--" without a parent boundary.
    const AnsiString delim = "--" + ParentBoundary;
    const bool hasPB = !ParentBoundary.empty();
    TWkBodyWriter body(Body);

    // Leading empty lines are counted: they become body text only if text follows.
    int leading = 0;
    R.Next();
    while (R.Empty() && !R.Eof()) {
        ++leading;
        R.Next();
    }

    // The header block. A line that is no header line ("Content-wise, ..." as the
    // first line, text right after the headers) is body text, not a header. Right after
    // its boundary line a part's block begins at any field; after empty lines only at a
    // MIME field (a digest part's enclosed headers stay its text).
    if (!HeadersRead && ((hasPB && leading == 0 && IsFieldLine(R.Line())) ||
                         (StartsNoCase(R.Line(), "Content-", 8) && IsHeaderShaped(R.Line())) ||
                         StartsNoCase(R.Line(), "MIME-Version: ", 14))) {
        TWkHeaderLines block;
        block.Add(R);
        bool textFollows = false;
        for (;;) {
            R.Next();
            if (R.Empty()) break;
            if (!(hasPB ? IsPartHeaderLine(R.Line()) : IsHeaderShaped(R.Line())) || (hasPB && R.StartsWith(delim))) {
                textFollows = true;  // the headers had no empty line after them
                break;
            }
            if (R.Eof()) break;  // the line read last is not collected
            block.Add(R);
        }
        DecodeMimeHeaders(block.Lines.data(), block.Lines.size());
        if (!textFollows) {
            R.Next();
            while (R.Empty() && !R.Eof()) R.Next();
        }
    }

    // A base64 part of a mapped text is read where it stands, not copied.
    if (R.Shared && ParentEntity && !IsMultipart && ContentTransferEncoding == emBase64) body.ShareWith(R.Shared);

    // Children open on "--" + Boundary; fixed for the whole entity once its headers are read.
    const bool canHaveParts = IsMultipart && !Boundary.empty();
    const AnsiString open = "--" + Boundary;
    const AnsiString closing = delim + "--";

    // The body lines, up to the parent's delimiter: text, child parts, or the closing line.
    bool examined = false;
    if (hasPB && R.Equals(delim)) {
        examined = true;
    } else {
        while (!R.Eof() && !(hasPB && R.Equals(delim))) {
            examined = true;
            if (!R.StartsWithDashes()) {
                // The common case: body text, and the lines up to the next that may be a
                // boundary in one stretch.
                for (; leading > 0; --leading) body.EmptyLine();
                body.Line(R);
                const char *b, *e;
                if (R.SkipPlainLines(b, e)) body.Lines(b, e);
                R.Next();
            } else if (hasPB && R.StartsWith(closing)) {
                // Closing line of the parent's parts: this entity ends, the parent reads on.
                body.Flush();
                R.Next();
                return;
            } else if (canHaveParts && R.StartsWith(open) && R.Depth < WkMaxMimeDepth && R.Budget > 0) {
                body.Flush();
                --R.Budget;
                std::unique_ptr<TWkMimeEntity> child(new TWkMimeEntity(this));
                ++R.Depth;
                try {
                    child->DecodeEntityLines(R);
                } catch (...) {
                    --R.Depth;
                    throw;  // the child is freed, not appended
                }
                --R.Depth;
                MimeParts->Add(child.release());
            } else {
                for (; leading > 0; --leading) body.EmptyLine();
                body.Line(R);
                R.Next();
            }
            if (R.Eof()) break;
            leading = 0;
        }
    }

    // The last line read.
    if (!examined) {
        // The stream ended among the leading lines or the headers: ReadBody with the current line,
        // except the parent's delimiter or closing line (a part with headers and no
        // text at the end of the text), which is no content of this part.
        if (!(hasPB && R.StartsWith(delim))) body.Line(R);
        while (!R.Eof()) {
            R.Next();
            body.Line(R);
        }
    } else if (!R.Consumed) {
        bool drop;
        if (hasPB)
            drop = R.StartsWith(delim);
        else  // no delimiter of its own: only its own boundary line is dropped
            drop = IsMultipart && !Boundary.empty() && R.StartsWith(open);
        if (!drop) body.Line(R);
    }
    if (R.Eof()) R.Consumed = true;
    body.Flush();
}

void TWkMimeEntity::DecodeEntityAsAttachmentLines(TWkLineReader& R, bool HeadersRead) {
    std::unique_ptr<TWkMimeEntity> child(new TWkMimeEntity(this));
    child->ContentType = ContentType;
    child->ContentSubtype = ContentSubtype;
    child->ContentDisposition = ContentDisposition;
    child->ContentDescription = ContentDescription;
    child->ContentTransferEncoding = ContentTransferEncoding;
    child->Charset = Charset;
    child->CreationDate = CreationDate;
    child->FileName = FileName;
    child->ContentName = ContentName;
    child->ModificationDate = ModificationDate;
    child->MimeVersion = MimeVersion;
    child->ContentSize = ContentSize;
    child->ReadDate = ReadDate;
    child->IsMime = true;
    child->IsMultipart = false;
    --R.Budget;
    ++R.Depth;
    try {
        child->DecodeEntityLines(R, HeadersRead);
    } catch (...) {
        --R.Depth;
        throw;
    }
    --R.Depth;
    MimeParts->Add(child.release());
    Body->SetPosition(0);
}
