// Unit WkMsg: the RFC 822 / MIME message model.
//
// Reading side: the header collection and the known header names, the MIME
// entity tree with its body storage, MIME header and entity decoding, and the
// message object with its decoder. Writing side (coders, MIME writing, message
// encoding) lives in the marked regions below.
//
// Texts are 8-bit bytes (AnsiString = std::string). Every field is public, as
// the rest of the model and the application read and write them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "Classes.h"
#include "SysUtils.h"
#include "WkMessageText.h"
#include "WkStrms.h"

class TWkMimeEntity;
class TWkMessage;
class TWkLineReader;  // internal line scanner of the decoders

// Content larger than this goes to a temporary mapped file; exactly this size stays in memory.
const int32_t WkLargeContentSize = 5242880;
// Limits against hostile mail: nesting levels of multiparts below the message, and
// entities per message. Past either, boundary lines stay body text.
const int WkMaxMimeDepth = 100;
const int WkMaxMimeEntities = 10000;
// Limits of one header block (of the message or of a part): lines and bytes (line
// ends counted) that are kept. Lines past either are read past, not stored.
const int WkMaxHeaderLines = 10000;
const int64_t WkMaxHeaderBytes = 1048576;

// ======================================================= header collection

class TWkHeaderItem : public TCollectionItem {
public:
    explicit TWkHeaderItem(TCollection* Collection);
    ~TWkHeaderItem() override;
    const char* ClassName() const override { return "TWkHeaderItem"; }

    // Name as written and its lower-case form; set both through SetName.
    AnsiString Name;
    AnsiString NameL;
    // True once a message property carries this header (or it is a MIME header of a MIME message).
    bool IsProperty = false;
    // The value lines (owned); one line after LoadHeaders.
    TStringList* Value = nullptr;

    void SetName(const AnsiString& AName);
    void SetValue(TStringList* AValue);
};

class TWkHeaderCollection : public TCollection {
public:
    explicit TWkHeaderCollection(TPersistent* AOwner);
    const char* ClassName() const override { return "TWkHeaderCollection"; }

    TPersistent* GetOwner() const { return FOwner; }
    TWkHeaderItem* GetItem(int Index) const;
    // Replaces the item at Index by an assignment from Item (the platform's rules).
    void SetItem(int Index, TWkHeaderItem* Item);
    TWkHeaderItem* Add();

    // Index of the first item named Name (ASCII case ignored, exact otherwise), or -1.
    int HasHeader(const AnsiString& Name) const;
    // Target := a copy of the value lines of the first item named Name (empty when none).
    void HeaderByName(const AnsiString& Name, TStringList* Target) const;
    // Parses header lines (without line ends) into items; Append false empties the collection first.
    void LoadHeaders(TStringList* Lines, bool Append);
    // The same over lines held elsewhere (the decoder's view of the message text).
    void LoadHeaders(const std::string_view* Lines, size_t Count, bool Append);

protected:
    TCollectionItem* NewItem() override;

private:
    TPersistent* FOwner;
};

enum TWkHeaderTypes {
    htBCC,
    htCC,
    htControl,
    htDate,
    htDispositionNotify,
    htFollowUp,
    htFrom,
    htInReplyTo,
    htKeywords,
    htMessageID,
    htNewsgroups,
    htNNTPPostingHost,
    htOrganization,
    htPath,
    htPostingHost,
    htReceived,
    htReferences,
    htReplyTo,
    htReturnPath,
    htSender,
    htSubject,
    htTo,
    htUserFields,
    htXWirekit
};

struct TWkHeaderInfo {
    TWkHeaderTypes HeaderType;
    const char* HeaderName;
};

extern const TWkHeaderInfo WkHeaderXRef[24];
extern const char* const WkMimeHeaderNames[6];

// =========================================================== entity tree

enum TWkMimeEncodingMethod : uint8_t { em7Bit, em8Bit, emBase64, emBinary, emBinHex, emQuoted, emUUEncode, emUnknown };

// Sender is the root entity; Progress 0..100; setting Abort stops the running coder.
using TWkCodingProgressEvent = std::function<void(TWkMimeEntity* Sender, uint8_t Progress, bool& Abort)>;

// The child entities of an entity; the list owns them.
class TWkMimeParts : public TObject {
public:
    TWkMimeParts() = default;
    ~TWkMimeParts() override;
    const char* ClassName() const override { return "TWkMimeParts"; }

    int Add(TWkMimeEntity* Entity);
    void Clear();                       // frees every entity, last first
    void Delete(int Index);             // frees the entity; it leaves the list itself
    int Remove(TWkMimeEntity* Entity);  // takes it out without freeing; former index or -1
    int GetCount() const { return int(FList.size()); }
    int Count() const { return GetCount(); }
    TWkMimeEntity* GetPart(int Index) const;  // null when out of range
    TWkMimeEntity* operator[](int Index) const { return GetPart(Index); }
    int IndexOf(TWkMimeEntity* Entity) const;

private:
    std::vector<TWkMimeEntity*> FList;
};

class TWkMimeEntity : public TPersistent {
public:
    explicit TWkMimeEntity(TWkMimeEntity* AParentEntity);
    ~TWkMimeEntity() override;
    const char* ClassName() const override { return "TWkMimeEntity"; }

    // ---- fields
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

    // ---- life cycle and body storage
    virtual void Clear();
    // New temporary mapped file ("WK_" in the temporary folder) as body storage; Size is not used.
    virtual void ClearBodyLargeAttach(int32_t Size);
    void ClearBody();

    // ---- tree
    TWkMimeEntity* GetMimePart(const AnsiString& AType, const AnsiString& ASubtype, const AnsiString& AContentID,
                               bool Create);
    TWkMimeEntity* FindNestedMimePart(const AnsiString& AType, const AnsiString& ASubtype,
                                      const AnsiString& AContentID);
    TWkMimeEntity* NewMimePart();
    // "_NextPart_" + days-8 "-" fraction*10000-8 "-" tick-8 "-" random-4, upper-case hex.
    static AnsiString GenerateBoundary();
    static AnsiString FormatBoundary(TDateTime ANow, uint32_t ATick, int ARandom);

    // ---- progress (lands in the root entity)
    void DoOnCodingProgress(int32_t Count, int32_t Total, bool& Abort);

    // ---- MIME decoding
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

    // --- coding and writing side ---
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
    // are added, a line cut there; true when the text went on past that.
    bool ExtractBodyStrings(TStrings* Lines, int MaxLines, int64_t MaxBytes);
    void ExtractBodyFile(const AnsiString& APath);
    // --- end coding and writing side ---

protected:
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

// =========================================================== message

class TWkMessage : public TWkMimeEntity {
public:
    TWkMessage();
    ~TWkMessage() override;
    const char* ClassName() const override { return "TWkMessage"; }

    // ---- fields
    TWkAnsiTextStream* MessageStream = nullptr;
    TStringList* BCC = nullptr;
    TStringList* CC = nullptr;
    AnsiString Date;
    AnsiString From;
    AnsiString InReplyTo;
    AnsiString Keywords;
    AnsiString FollowupTo;
    AnsiString Control;
    AnsiString MessageID;
    TStringList* Newsgroups = nullptr;
    AnsiString NNTPPostingHost;
    AnsiString Organization;
    TStringList* Path = nullptr;
    AnsiString PostingHost;
    TStringList* Received = nullptr;
    TStringList* MailTo = nullptr;
    TStringList* References = nullptr;
    AnsiString ReplyTo;
    AnsiString ReturnPath;
    AnsiString Sender;
    AnsiString Subject;
    TStringList* UserFields = nullptr;
    TWkHeaderCollection* Headers = nullptr;
    AnsiString DispositionNotificationTo;
    // Set when the last DecodeMessage raised: the model is partial, the text is whole.
    bool DecodeFailed = false;

    // ---- list writers (copy the lines of the given list)
    void SetBCC(TStringList* Value);
    void SetCC(TStringList* Value);
    void SetNewsgroups(TStringList* Value);
    void SetPath(TStringList* Value);
    void SetReceived(TStringList* Value);
    void SetRecipients(TStringList* Value);
    void SetReferences(TStringList* Value);
    void SetUserFields(TStringList* Value);

    // ---- life cycle
    void Assign(TPersistent* Source) override;
    void Clear() override;
    void NewMessageStream();
    void NewMessage();

    // ---- message text
    // The text in place, pending writes written out; its position is not moved.
    TWkMessageText Text();
    int32_t GetPosition();
    void SetPosition(int32_t Position);
    int32_t GetSize();
    AnsiString ReadLine();
    AnsiString ReadLineCRLF();
    void WriteLine(const AnsiString& Line);
    bool AtEndOfStream();

    // ---- decoding and loading
    virtual void DecodeMessage();
    // --- coding and writing side ---
    virtual void EncodeMessage();
    // Encodes and writes the text to the file (a failed decode writes its text as read).
    void SaveToFile(const AnsiString& AFileName);
    // Copies the current text, unchanged, to the stream at its position.
    void SaveToStream(TStream* Stream);
    // Writes the current text, unchanged (a received text as received), to the file;
    // no encoding. The file is replaced whole or not at all.
    void SaveTextToFile(const AnsiString& AFileName);
    void SetHeaders(TWkHeaderCollection* Value);
    TWkMimeEntity* GetBodyPlain(bool Create);
    TWkMimeEntity* GetBodyHtml(bool Create);
    void AddDefaultAttachment(const AnsiString& APath);
    void AddDefaultAttachmentAs(const AnsiString& APath, const AnsiString& AName);
    void AddSplitListHeader(const AnsiString& Prefix, TStrings* Lines, TStrings* Source, char Separator, bool Split);
    // --- end coding and writing side ---
    void LoadFromFile(const AnsiString& AFileName);
    void LoadFromStream(TStream* Stream);

    // ---- header typing
    void CheckAllHeaders();
    void CheckHeaderType(TWkHeaderItem* Item, TWkHeaderTypes Kind);
    static bool IsUUBeginLine(const AnsiString& Line);
    static bool IsUUBeginLine(const char* Data, size_t Length);

protected:
    void DecodeMessageLines(TWkLineReader& Reader);
    bool ReadSmallFile(const AnsiString& AFileName);

private:
    // Bytes WriteLine may still add before the text's size must be looked at again.
    int64_t FTextBudget = 0;
    // The text when it is a mapped file: owned here and by the bodies that are stretches of it.
    std::shared_ptr<TStream> FMappedText;
};

class TWkMailMessage : public TWkMessage {
public:
    const char* ClassName() const override { return "TWkMailMessage"; }
};

class TWkNewsArticle : public TWkMessage {
public:
    const char* ClassName() const override { return "TWkNewsArticle"; }
};

// =========================================================== unit routines

// Appends the trimmed, non-empty pieces of Text between Separator characters to List.
void SplitToList(const AnsiString& Text, char Separator, TStrings* List);
// Value after Name ("boundary=") in the first piece that begins with it (ASCII case
// ignored), every double quote removed; empty when none.
AnsiString GetParameterValue(const AnsiString& Name, TStrings* Pieces);
// Rest of the first line that begins with Name ("Content-Type: "), continuation lines appended raw.
AnsiString GetMimeHeaderValue(const AnsiString& Name, TStrings* Lines);
AnsiString GetMimeHeaderValue(const AnsiString& Name, const std::string_view* Lines, size_t Count);

// --- coding and writing side ---
// RFC 2045 base64 of the bytes, "=" padding, no line breaks.
AnsiString WkBase64EncodeString(const AnsiString& S);
// Header text that every reader reads, for the program's 8-bit (windows-1252) texts: a text
// with a byte of 0x80 or more becomes one RFC 2047 encoded word (windows-1252, Q), one word
// however long, since the program's own reader decodes the first; any other text is returned
// as it is.
AnsiString WkHeaderWord(const AnsiString& Text);
// A parameter value in RFC 2231 form ("windows-1252''rapport-%E6.pdf").
AnsiString WkExtendedParameterValue(const AnsiString& Text);
// BinHex CRC-16 (polynomial 0x1021, MSB first, augmented by two zero bytes).
void UpdateBinHexCrc(uint8_t Byte, uint16_t& Crc);
// CRC of Stream's bytes [Start, End); "Invalid stream offset" when out of range.
uint16_t BinHexCrcOfRange(TStream* Stream, int64_t Start, int64_t End);
// Header-line emitters of the writers.
void AddHeaderIfSet(const AnsiString& Name, TStrings* Lines, const AnsiString& Value);
void AddListHeader(const AnsiString& Name, TStrings* Lines, TStrings* Items, bool OneItemPerLine,
                   const AnsiString& Separator);
// --- end coding and writing side ---
