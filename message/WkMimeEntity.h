// A MIME entity: its content fields, its transfer-encoded body and its child entities.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "Classes.h"
#include "SysUtils.h"
#include "WkMimeParts.h"
#include "WkMsgLimits.h"
#include "WkStrms.h"

class TWkLineReader;  // internal line scanner of the decoders

enum TWkMimeEncodingMethod : uint8_t { em7Bit, em8Bit, emBase64, emBinary, emBinHex, emQuoted, emUUEncode, emUnknown };

// Sender is the root entity; Progress 0..100; setting Abort stops the running coder.
using TWkCodingProgressEvent = std::function<void(TWkMimeEntity* Sender, uint8_t Progress, bool& Abort)>;

class TWkMimeEntity : public TPersistent {
public:
    explicit TWkMimeEntity(TWkMimeEntity* AParentEntity);
    ~TWkMimeEntity() override;
    const char* ClassName() const override { return "TWkMimeEntity"; }

    uint8_t CodingProgress = 0;
    uint8_t ReportedProgress = 0;
    TWkMimeParts* MimeParts = nullptr;
    AnsiString ParentBoundary;
    TWkAnsiTextStream* Body = nullptr;
    AnsiString ContentName;
    AnsiString Boundary;
    AnsiString Charset;
    AnsiString ContentDescription;
    AnsiString ContentDisposition;
    AnsiString ContentID;
    AnsiString ContentSubtype;
    AnsiString ContentType;
    AnsiString CreationDate;
    TWkMimeEncodingMethod ContentTransferEncoding = em7Bit;
    AnsiString FileName;
    bool IsMime = false;
    bool IsMultipart = false;
    AnsiString ModificationDate;
    AnsiString MimeVersion;
    TWkCodingProgressEvent OnCodingProgress;
    int32_t ContentSize = 0;
    TWkMimeEntity* ParentEntity = nullptr;
    AnsiString ReadDate;
    AnsiString RelatedType;
    AnsiString RelatedSubtype;
    AnsiString RelatedStart;
    AnsiString RelatedStartInfo;
    int32_t AttachmentCount = 0;

    virtual void Clear();
    // New temporary mapped file ("WK_" in the temporary folder) as body storage; Size is not used.
    virtual void ClearBodyLargeAttach(int32_t Size);
    void ClearBody();

    TWkMimeEntity* GetMimePart(const AnsiString& AType, const AnsiString& ASubtype, const AnsiString& AContentID,
                               bool Create);
    TWkMimeEntity* FindNestedMimePart(const AnsiString& AType, const AnsiString& ASubtype,
                                      const AnsiString& AContentID);
    TWkMimeEntity* NewMimePart();
    // "_NextPart_" + days-8 "-" fraction*10000-8 "-" tick-8 "-" random-4, upper-case hex.
    static AnsiString GenerateBoundary();
    static AnsiString FormatBoundary(TDateTime ANow, uint32_t ATick, int ARandom);

    // Progress lands in the root entity.
    void DoOnCodingProgress(int32_t Count, int32_t Total, bool& Abort);

    void DecodeContentType(const AnsiString& Value);
    void DecodeContentDisposition(const AnsiString& Value);
    TWkMimeEncodingMethod DecodeContentTransferEncoding(const AnsiString& Value);
    // Raises EWkBaseException "No Mime boundary" for a multipart type without boundary=.
    void DecodeMimeHeaders(TStringList* HeaderLines);
    void DecodeMimeHeaders(const std::string_view* HeaderLines, size_t Count);
    // Decodes from the stream's next line; returns the line at which it stopped.
    AnsiString DecodeEntity(TWkAnsiTextStream* Stream);
    AnsiString DecodeEntityAsAttachment(TWkAnsiTextStream* Stream);
    void ReadBody(TWkAnsiTextStream* Stream, const AnsiString& Line);

    // Transfer-encoding coders: decoders read Body from 0 and append to Target;
    // encoders append to Body. Progress and abort go through DoOnCodingProgress.
    void Decode8Bit(TStream* Target);
    void Encode8Bit(TStream* Source);
    void DecodeBase64(TStream* Target);
    void EncodeBase64(TStream* Source);
    // Source must be a TMemoryStream or TWkMemMapStream ("No Memory Stream assigned").
    // PadChar / DelimChar 0 mean none.
    void OctetStreamToHextetStream(TStream* Source, TWkAnsiTextStream* Target, const char* Alphabet, char PadChar,
                                   char DelimChar);
    void DecodeQuoted(TStream* Target);
    void EncodeQuoted(TStream* Source);
    void EncodeUUEncode(TStream* Source, const AnsiString& Name);
    void DecodeUUEncode(TStream* Target);
    void EncodeBinHex(TStream* Source, const AnsiString& Name);
    void DecodeBinHex(TStream* Target);

    // MIME header writing (appends to Lines).
    static bool ContainsSpecialChars(const AnsiString& Text);
    void EncodeContentType(TStrings* Lines);
    void EncodeContentTransferEncoding(TStrings* Lines);
    void EncodeContentDisposition(TStrings* Lines);
    void EncodeMimeHeaders(TStrings* Lines);
    // Writes this entity (boundary line, headers, body, parts) at the stream's position;
    // returns ParentBoundary.
    AnsiString EncodeEntity(TWkAnsiTextStream* Stream);

    // Body coding by ContentTransferEncoding.
    void EncodeBodyStream(TStream* Source, const AnsiString& AFileName);
    void EncodeBodyStrings(TStrings* Lines, const AnsiString& AFileName);
    void EncodeBodyFile(const AnsiString& APath);
    void ExtractBodyStream(TStream* Target);
    void ExtractBodyStrings(TStrings* Lines);
    // As above, but no more than MaxLines lines or MaxBytes bytes of text (line ends counted)
    // are added, a line cut there; true when the text went on past that. The decoding itself
    // stops there: nothing past the bound is decoded, so the decoders' size limit is never met.
    bool ExtractBodyStrings(TStrings* Lines, int MaxLines, int64_t MaxBytes);
    // The first MaxBytes bytes of the decoded body appended to Target, decoding no further;
    // true when the body went on past them.
    bool ExtractBodyStream(TStream* Target, int64_t MaxBytes);
    void ExtractBodyFile(const AnsiString& APath);

protected:
    // The body decoded by its transfer encoding and appended to Target as it comes.
    void DecodeBodyTo(TStream* Target);
    // Shared by the decoders: decoding over a line scanner.
    // HeadersRead: the entity's header block has been read already (the message's own
    // body starts here), so lines that look like MIME headers are body text.
    void DecodeEntityLines(TWkLineReader& Reader, bool HeadersRead = false);
    void DecodeEntityAsAttachmentLines(TWkLineReader& Reader, bool HeadersRead = false);
    // Runs Decode over a scanner of Stream limited to this entity's depth and the tree's
    // remaining entity budget; returns the line at which it stopped.
    AnsiString DecodeFromStream(TWkAnsiTextStream* Stream, void (TWkMimeEntity::*Decode)(TWkLineReader&, bool));
    // Nesting level below the root (0 for the root).
    int NestingLevel() const;
    TWkMimeEntity* Root();
};
