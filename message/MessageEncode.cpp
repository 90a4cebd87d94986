// The writing side of the message: building the text, saving, attachments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "Cp1252.h"
#include "WkMsg.h"
#include "WkMsgCoding.h"
#include "WkUtils.h"

using namespace wkcoding;

namespace {

// Real byte sizes of every body below (and in) an entity: hostile mail sets
// size= to anything, so the declared sizes are not trusted.
int64_t BodyBytes(TWkMimeEntity* e, int depth) {
    int64_t sum = e->Body ? e->Body->GetSize() : 0;
    if (depth <= WkMaxMimeDepth)
        for (int i = 0; i < e->MimeParts->GetCount(); ++i) sum += BodyBytes(e->MimeParts->GetPart(i), depth + 1);
    return sum;
}

bool IsMimeHeaderName(const AnsiString& lower) {
    for (const char* name : WkMimeHeaderNames)
        if (SameText(lower, name)) return true;
    return false;
}

// A name from the file system (UTF-8) as the model's 8-bit text: Windows-1252, with "_" for
// what the code page lacks (the C1 controls too) and for bytes that are not UTF-8. CR, LF and
// '"' become "_" too: they would end the header line or the quoted parameter the name is
// written in.
AnsiString FileSystemName(const AnsiString& Utf8) {
    AnsiString out = Utf8ToCp1252(Utf8, TCp1252Rules{'_', false, false});
    for (char& b : out)
        if (b == '\r' || b == '\n' || b == '"') b = '_';
    return out;
}

}  // namespace

void TWkMessage::AddSplitListHeader(const AnsiString& Prefix, TStrings* Lines, TStrings* Source, char Separator,
                                    bool Split) {
    if (!Source) return;
    for (int i = 0; i < Source->Count(); ++i) {
        const AnsiString& entry = Source->Get(i);
        if (!Split) {
            Lines->Add(Prefix + entry);
            continue;
        }
        TStringList pieces;
        SplitToList(entry, Separator, &pieces);
        if (pieces.Count() == 0) {
            Lines->Add(Prefix);
            continue;
        }
        Lines->Add(Prefix + pieces[0]);
        for (int k = 1; k < pieces.Count(); ++k) Lines->Add(AnsiString(1, Separator) + pieces[k]);
    }
}

namespace {

bool AnyBodyFaulted(TWkMimeEntity* Entity) {
    if (Entity->Body && Entity->Body->Faulted()) return true;
    for (int i = 0; i < Entity->MimeParts->GetCount(); ++i)
        if (TWkMimeEntity* part = Entity->MimeParts->GetPart(i))
            if (AnyBodyFaulted(part)) return true;
    return false;
}

}  // namespace

void TWkMessage::EncodeMessage() {
    NewMessageStream();
    // The parts' real sizes decide whether the text goes to a temporary file.
    int64_t sum = 0;
    for (int i = 0; i < MimeParts->GetCount(); ++i) sum += BodyBytes(MimeParts->GetPart(i), 1);
    // A text must stay below 2 GiB: refuse before writing rather than after.
    if (sum + (Body ? Body->GetSize() : 0) > MaxContentSize) RaiseTooLarge();
    if (sum > WkLargeContentSize) {
        MessageStream->SetStream(NewTemporaryMappedFile().release(), true);
    }
    if (!ContentType.empty()) {
        IsMime = true;
        MimeVersion = "1.0";
    }

    TStringList lines;
    AddHeaderIfSet("Return-Path: ", &lines, ReturnPath);
    AddSplitListHeader("Received: ", &lines, Received, '\t', true);
    AddListHeader("Path: ", &lines, Path, true, ",");
    AddListHeader("Newsgroups: ", &lines, Newsgroups, false, ",");
    AddHeaderIfSet("Message-ID: ", &lines, MessageID);
    AddHeaderIfSet("Disposition-Notification-To: ", &lines, DispositionNotificationTo);
    AddHeaderIfSet("Reply-To: ", &lines, ReplyTo);
    AddHeaderIfSet("From: ", &lines, From);
    AddListHeader("To: ", &lines, MailTo, true, ",");
    AddHeaderIfSet("Subject: ", &lines, Subject);
    AddHeaderIfSet("Date: ", &lines, Date);
    AddHeaderIfSet("Organization: ", &lines, Organization);
    AddListHeader("CC: ", &lines, CC, false, ",");
    AddListHeader("BCC: ", &lines, BCC, false, ",");
    AddHeaderIfSet("In-Reply-To: ", &lines, InReplyTo);
    AddListHeader("References: ", &lines, References, false, "");
    AddHeaderIfSet("Sender: ", &lines, Sender);
    AddHeaderIfSet("Keywords: ", &lines, Keywords);
    AddSplitListHeader("", &lines, UserFields, '\t', false);
    AddHeaderIfSet("Control: ", &lines, Control);
    AddHeaderIfSet("Followup-To: ", &lines, FollowupTo);
    for (int i = 0; i < Headers->Count(); ++i) {
        TWkHeaderItem* item = Headers->GetItem(i);
        if (item->IsProperty) continue;
        // A second Content-Type (or other MIME header) written back ahead of the
        // model's own MIME headers would take their place when the text is read again.
        if (IsMime && IsMimeHeaderName(item->NameL)) continue;
        int n = item->Value->Count();
        if (n == 1)
            AddHeaderIfSet(item->Name + ": ", &lines, item->Value->Get(0));
        else if (n >= 2)
            AddSplitListHeader(item->Name + ": ", &lines, item->Value, '\t', true);
    }
    if (IsMime) EncodeMimeHeaders(&lines);

    TRawView body = RawView(Body);
    bool anyHeader = false;
    for (int i = 0; i < lines.Count() && !anyHeader; ++i) anyHeader = !lines[i].empty();
    if (!anyHeader) {
        // Without any header line the text would be empty and the body lost; two
        // empty lines read back as an empty header block followed by the body.
        if (body.Size == 0 && MimeParts->GetCount() == 0) return;
        MessageStream->WriteLine("");
    }
    // An empty line inside the block would end it there and turn the rest into body.
    for (int i = 0; i < lines.Count(); ++i)
        if (!lines[i].empty()) MessageStream->WriteLine(lines[i]);
    MessageStream->WriteLine("");

    if (IsMime) {
        EncodeEntity(MessageStream);
    } else if (body.Size > 0 && body.Data) {
        // Line by line, so bare LF ends and a missing last line end become CR LF.
        const char* text = reinterpret_cast<const char*>(body.Data);
        size_t pos = 0;
        while (pos < size_t(body.Size)) {
            TLineSpan l = ScanLine(text, pos, size_t(body.Size));
            MessageStream->WriteLine(text + pos, int64_t(l.Len));
            pos = l.Next;
        }
        Body->SetPosition(body.Size);
    }
    MessageStream->Flush();
    if (MessageStream->GetSize() > MaxContentSize) RaiseTooLarge();
    // Bodies read from a mapped file that faulted are partly zeros: never sent or saved so.
    if (TextFaulted() || AnyBodyFaulted(this)) RaiseMappingFault(FMappedName);
}

void TWkMessage::SaveToFile(const AnsiString& AFileName) {
    // A message that failed to decode keeps its text as read: the partial model
    // re-encoded would lose what the decoder did not reach.
    if (!DecodeFailed) EncodeMessage();
    MessageStream->SetPosition(0);
    WriteTextFile(AFileName);
}

void TWkMessage::SaveTextToFile(const AnsiString& AFileName) {
    int64_t keep = MessageStream->GetPosition();
    MessageStream->SetPosition(0);
    WriteTextFile(AFileName);
    MessageStream->SetPosition(keep);
}

void TWkMessage::WriteTextFile(const AnsiString& AFileName) {
    TRawView text = RawView(MessageStream);
    std::unique_ptr<uint8_t[]> scratch;
    if (!text.Data && text.Size > 0) text = WholeStream(MessageStream, scratch);
    TAtomicFile file(AFileName, FileModeKeep);
    file.Write(text.Data, text.Size);
    // A mapped text that faulted while it was copied: the file would hold zeros.
    CheckNotFaulted();
    file.Commit();
}

void TWkMessage::SaveToStream(TStream* Stream) {
    MessageStream->SetPosition(0);
    TRawView text = RawView(MessageStream);
    if (text.Size == 0) return;
    if (text.Data) {
        Stream->WriteBuffer(text.Data, text.Size);
        MessageStream->SetPosition(text.Size);
    } else {
        Stream->CopyFrom(MessageStream, text.Size);
    }
    CheckNotFaulted();
}

void TWkMessage::SetHeaders(TWkHeaderCollection* Value) {
    if (!Value || Value == Headers) return;
    // Items carry no copy operation of their own: take name, value lines and mark.
    Headers->Clear();
    for (int i = 0; i < Value->Count(); ++i) {
        TWkHeaderItem* src = Value->GetItem(i);
        TWkHeaderItem* item = Headers->Add();
        item->SetName(src->Name);
        item->SetValue(src->Value);
        item->IsProperty = src->IsProperty;
    }
}

namespace {

// A leaf part of a multipart without Content-Type is text/plain, the default of
// internet mail (in a digest the default is a message, so not there).
bool IsUntypedText(TWkMimeEntity* e) {
    TWkMimeEntity* parent = e->ParentEntity;
    return e->ContentType.empty() && !e->IsMime && e->MimeParts->GetCount() == 0 && parent && parent->IsMultipart &&
           !SameText(parent->ContentSubtype, "digest");
}

// Pre-order search below e like FindNestedMimePart, with untyped leaves as text/plain.
TWkMimeEntity* FindText(TWkMimeEntity* e, const char* subtype, bool untypedIsPlain, int depth) {
    if (depth > WkMaxMimeDepth) return nullptr;
    for (int i = 0, n = e->MimeParts->GetCount(); i < n; ++i) {
        TWkMimeEntity* c = e->MimeParts->GetPart(i);
        if (SameText(c->ContentType, "text") && SameText(c->ContentSubtype, subtype)) return c;
        if (untypedIsPlain && IsUntypedText(c)) return c;
        if (TWkMimeEntity* f = FindText(c, subtype, untypedIsPlain, depth + 1)) return f;
    }
    return nullptr;
}

TWkMimeEntity* BodyPart(TWkMessage* m, const char* subtype, bool create) {
    TWkMimeEntity* alt = m->FindNestedMimePart("multipart", "alternative", "");
    TWkMimeEntity* found = FindText(alt ? alt : m, subtype, strcmp(subtype, "plain") == 0, 0);
    if (found) {
        found->Body->SetPosition(0);
        return found;
    }
    if (!create) return nullptr;
    TWkMimeEntity* part = m->NewMimePart();
    part->ContentType = "text";
    part->ContentSubtype = subtype;
    return part;
}

}  // namespace

TWkMimeEntity* TWkMessage::GetBodyPlain(bool Create) { return BodyPart(this, "plain", Create); }

TWkMimeEntity* TWkMessage::GetBodyHtml(bool Create) { return BodyPart(this, "html", Create); }

void TWkMessage::AddDefaultAttachment(const AnsiString& APath) { AddDefaultAttachmentAs(APath, APath); }

void TWkMessage::AddDefaultAttachmentAs(const AnsiString& APath, const AnsiString& AName) {
    TWkMimeEntity* part = NewMimePart();
    part->ContentName = FileSystemName(ExtractFileName(AName));
    part->ContentDisposition = "attachment";
    // The file is read by its own name; the name written into the headers is 8-bit text.
    try {
        part->EncodeBodyFile(APath);
    } catch (...) {
        part->FileName = FileSystemName(part->FileName);
        throw;
    }
    part->FileName = FileSystemName(part->FileName);
}
