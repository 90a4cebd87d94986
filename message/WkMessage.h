// A message: the root entity, with its headers, its text and its decoder.
#pragma once

#include <cstdint>
#include <memory>

#include "Classes.h"
#include "WkHeaderCollection.h"
#include "WkHeaderNames.h"
#include "WkMessageText.h"
#include "WkMimeEntity.h"

class TWkMessage : public TWkMimeEntity {
public:
    TWkMessage();
    ~TWkMessage() override;
    const char* ClassName() const override { return "TWkMessage"; }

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

    // The list writers copy the lines of the given list.
    void SetBCC(TStringList* Value);
    void SetCC(TStringList* Value);
    void SetNewsgroups(TStringList* Value);
    void SetPath(TStringList* Value);
    void SetReceived(TStringList* Value);
    void SetRecipients(TStringList* Value);
    void SetReferences(TStringList* Value);
    void SetUserFields(TStringList* Value);

    void Assign(TPersistent* Source) override;
    void Clear() override;
    void NewMessageStream();
    void NewMessage();

    // The text in place, pending writes written out; its position is not moved.
    TWkMessageText Text();
    int32_t GetPosition();
    void SetPosition(int32_t Position);
    int32_t GetSize();
    AnsiString ReadLine();
    AnsiString ReadLineCRLF();
    void WriteLine(const AnsiString& Line);
    bool AtEndOfStream();

    virtual void DecodeMessage();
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
    void LoadFromFile(const AnsiString& AFileName);
    void LoadFromStream(TStream* Stream);

    // Whether the mapped file the text was read from could not be read under its mapping (it
    // shrank, a disk error) since it was loaded: the model and the bodies read from it are
    // then partly zeros. Encoding, saving or copying such a message raises EWkMappingFault.
    bool TextFaulted();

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
    // FMappedText is a large text received into memory, shared the same way from its decode on.
    bool FTextShared = false;
    // The text's mapped file faulted while it was the text; its name.
    bool FTextFaulted = false;
    AnsiString FMappedName;
    void ShareLargeText();
    void CheckNotFaulted();
    void WriteTextFile(const AnsiString& AFileName);
};
