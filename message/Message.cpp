// The message object: life cycle, message text, header typing, decoding and loading.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "WkMsg.h"
#include "WkMsgCoding.h"
#include "WkMsgLines.h"
#include "WkUtils.h"

namespace {

// The value lines joined by CR LF, trimmed.
AnsiString ValueText(const TWkHeaderItem* item) {
    const std::vector<AnsiString>& lines = item->Value->Lines();
    AnsiString s;
    if (lines.size() == 1) {
        s = lines[0];
    } else {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) s += "\r\n";
            s += lines[i];
        }
    }
    std::string_view t = TrimView(s);
    return t.size() == s.size() ? s : AnsiString(t);
}

void CopyLines(TStringList* target, TStringList* source) {
    if (!source || source == target) return;
    target->Clear();
    target->AddStrings(*source);
}

}  // namespace

TWkMessage::TWkMessage()
    : TWkMimeEntity(nullptr),
      BCC(new TStringList),
      CC(new TStringList),
      Newsgroups(new TStringList),
      Path(new TStringList),
      Received(new TStringList),
      MailTo(new TStringList),
      References(new TStringList),
      UserFields(new TStringList) {
    Headers = new TWkHeaderCollection(this);
    MessageStream = new TWkAnsiTextStream(nullptr, true);
    NewMessageStream();
}

TWkMessage::~TWkMessage() {
    try {
        Clear();
    } catch (...) {
        // Releasing storage must not end in a throwing destructor.
    }
    delete BCC;
    delete CC;
    delete Newsgroups;
    delete Path;
    delete Received;
    delete MailTo;
    delete References;
    delete UserFields;
    delete Headers;
    delete MessageStream;
}

void TWkMessage::Clear() {
    TWkMimeEntity::Clear();
    AttachmentCount = 0;
    // A reused message must not write another message's size= or dates.
    CreationDate.clear();
    ModificationDate.clear();
    ReadDate.clear();
    ContentSize = 0;
    DecodeFailed = false;
    for (AnsiString* s :
         {&Date, &From, &InReplyTo, &Keywords, &FollowupTo, &Control, &MessageID, &NNTPPostingHost, &Organization,
          &PostingHost, &ReplyTo, &ReturnPath, &Sender, &Subject, &DispositionNotificationTo})
        s->clear();
    for (TStringList* l : {BCC, CC, Newsgroups, Path, Received, MailTo, References, UserFields}) l->Clear();
    Headers->Clear();
    MessageStream->ReleaseStream();
    FMappedText.reset();
    FTextShared = false;
    FTextBudget = 0;
    FTextFaulted = false;
    FMappedName.clear();
}

void TWkMessage::NewMessageStream() {
    // The bodies read from a mapped text may still be stretches or copies of it.
    if (FMappedText && FMappedText->Faulted()) FTextFaulted = true;
    MessageStream->SetStream(new TMemoryStream, true);
    FMappedText.reset();
    FTextShared = false;
    FTextBudget = 0;
}

void TWkMessage::NewMessage() {
    Clear();
    NewMessageStream();
}

void TWkMessage::SetBCC(TStringList* Value) { CopyLines(BCC, Value); }
void TWkMessage::SetCC(TStringList* Value) { CopyLines(CC, Value); }
void TWkMessage::SetNewsgroups(TStringList* Value) { CopyLines(Newsgroups, Value); }
void TWkMessage::SetPath(TStringList* Value) { CopyLines(Path, Value); }
void TWkMessage::SetReceived(TStringList* Value) { CopyLines(Received, Value); }
void TWkMessage::SetRecipients(TStringList* Value) { CopyLines(MailTo, Value); }
void TWkMessage::SetReferences(TStringList* Value) { CopyLines(References, Value); }
void TWkMessage::SetUserFields(TStringList* Value) { CopyLines(UserFields, Value); }

TWkMessageText TWkMessage::Text() {
    const char* data = MessageStream->DirectMemory();
    return TWkMessageText(data, data ? MessageStream->GetSize() : 0);
}

int32_t TWkMessage::GetPosition() { return int32_t(MessageStream->GetPosition()); }

void TWkMessage::SetPosition(int32_t Position) { MessageStream->SetPosition(Position); }

int32_t TWkMessage::GetSize() { return int32_t(MessageStream->GetSize()); }

AnsiString TWkMessage::ReadLine() { return MessageStream->ReadLine(); }

AnsiString TWkMessage::ReadLineCRLF() { return MessageStream->ReadLine() + "\r\n"; }

void TWkMessage::WriteLine(const AnsiString& Line) {
    // Positions are 32-bit: the text must stay below 2 GiB. The exact size is only
    // looked at when the lines written could have reached the limit.
    int64_t n = int64_t(Line.size()) + 2;
    if (FTextShared) {
        // Bodies are stretches of the text: it goes on in a copy of its own.
        const int64_t size = MessageStream->GetSize();
        std::unique_ptr<TMemoryStream> copy(new TMemoryStream);
        copy->SetCapacity(size);
        if (size > 0) copy->WriteBuffer(FMappedText->DirectMemory(), size);
        MessageStream->SetStream(copy.release(), true);
        MessageStream->Seek(0, soFromEnd);
        FMappedText.reset();
        FTextShared = false;
    }
    if (FTextBudget < n) {
        int64_t room = wkcoding::MaxContentSize - MessageStream->GetSize();
        if (room < n) wkcoding::RaiseTooLarge();
        FTextBudget = room;
    }
    MessageStream->WriteLine(Line);
    FTextBudget -= n;
}

bool TWkMessage::AtEndOfStream() { return MessageStream->Eof(); }

void TWkMessage::CheckAllHeaders() {
    AttachmentCount = 0;
    // One pass over the items gives what the rows give in table order: the prefix
    // row and "Received" take every item of theirs in collection order, every other
    // row the first item of its name, and no two rows touch the same property.
    static const struct {
        const char* Lower;
        size_t Length;
    } names[] = {
#define WK_ROW(s) {s, sizeof(s) - 1}
        WK_ROW("bcc"),
        WK_ROW("cc"),
        WK_ROW("control"),
        WK_ROW("date"),
        WK_ROW("disposition-notification-to"),
        WK_ROW("followup-to"),
        WK_ROW("from"),
        WK_ROW("in-reply-to"),
        WK_ROW("keywords"),
        WK_ROW("message-id"),
        WK_ROW("newsgroups"),
        WK_ROW("nntp-posting-host"),
        WK_ROW("organization"),
        WK_ROW("path"),
        WK_ROW("posting-host"),
        WK_ROW("received"),
        WK_ROW("references"),
        WK_ROW("reply-to"),
        WK_ROW("return-path"),
        WK_ROW("sender"),
        WK_ROW("subject"),
        WK_ROW("to"),
        WK_ROW("x-"),
        WK_ROW("x-wirekit"),
#undef WK_ROW
    };
    bool taken[24] = {};
    for (int i = 0, count = Headers->Count(); i < count; ++i) {
        TWkHeaderItem* item = Headers->GetItem(i);
        const AnsiString& l = item->NameL;
        if (l.size() >= 2 && l[0] == 'x' && l[1] == '-') {
            CheckHeaderType(item, htUserFields);
            continue;  // "X-Wirekit" has nothing more to do
        }
        for (int row = 0; row < 24; ++row) {
            if (row == htUserFields || l.size() != names[row].Length ||
                std::memcmp(l.data(), names[row].Lower, l.size()) != 0)
                continue;
            // Only "Received" itself: "Received-SPF" and the like stay items of their own.
            if (row == htReceived) {
                CheckHeaderType(item, htReceived);
            } else if (!taken[row]) {
                taken[row] = true;
                CheckHeaderType(item, TWkHeaderTypes(row));
            }
            break;
        }
    }
}

void TWkMessage::CheckHeaderType(TWkHeaderItem* Item, TWkHeaderTypes Kind) {
    switch (Kind) {
    case htBCC:
        SplitToList(ValueText(Item), ',', BCC);
        break;
    case htCC:
        SplitToList(ValueText(Item), ',', CC);
        break;
    case htControl:
        Control = ValueText(Item);
        break;
    case htDate:
        Date = ValueText(Item);
        break;
    case htDispositionNotify:
        DispositionNotificationTo = ValueText(Item);
        break;
    case htFollowUp:
        FollowupTo = ValueText(Item);
        break;
    case htFrom:
        From = ValueText(Item);
        break;
    case htInReplyTo:
        InReplyTo = ValueText(Item);
        break;
    case htKeywords:
        Keywords = ValueText(Item);
        break;
    case htMessageID:
        MessageID = ValueText(Item);
        break;
    case htNewsgroups:
        SplitToList(ValueText(Item), ',', Newsgroups);
        break;
    case htNNTPPostingHost:
        NNTPPostingHost = ValueText(Item);
        break;
    case htOrganization:
        Organization = ValueText(Item);
        break;
    case htPath:
        CopyLines(Path, Item->Value);
        break;
    case htPostingHost:
        PostingHost = ValueText(Item);
        break;
    case htReceived:
        Received->AddStrings(*Item->Value);
        break;
    case htReferences:
        CopyLines(References, Item->Value);
        break;
    case htReplyTo:
        ReplyTo = ValueText(Item);
        break;
    case htReturnPath:
        ReturnPath = ValueText(Item);
        break;
    case htSender:
        Sender = ValueText(Item);
        break;
    case htSubject:
        Subject = ValueText(Item);
        break;
    case htTo:
        SplitToList(ValueText(Item), ',', MailTo);
        break;
    case htUserFields:
        for (const AnsiString& line : Item->Value->Lines()) UserFields->Add(Item->Name + ": " + line);
        break;
    case htXWirekit:
        return;  // already carried and marked by the "X-" row
    }
    Item->IsProperty = true;
}

bool TWkMessage::IsUUBeginLine(const AnsiString& Line) { return IsUUBeginLine(Line.data(), Line.size()); }

bool TWkMessage::IsUUBeginLine(const char* Data, size_t Length) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(Data);
    size_t i = 0;
    const size_t n = Length;
    auto blank = [&](size_t k) { return k < n && (s[k] == ' ' || s[k] == '\t'); };
    auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    auto printable = [&](size_t k) { return k < n && s[k] >= 0x21 && s[k] <= 0x7E; };

    while (blank(i)) ++i;
    static const char BeginWord[] = "begin";
    for (int k = 0; k < 5; ++k, ++i)
        if (i >= n || LowerChar(char(s[i])) != BeginWord[k]) return false;
    while (blank(i)) ++i;
    if (i >= n) return false;
    bool bareAllowed;
    if (digit(i)) {
        while (digit(i)) ++i;
        if (!blank(i)) return false;  // the mode ends with a blank
        bareAllowed = true;
    } else if (s[i] == '{') {
        ++i;
        while (digit(i)) ++i;
        while (blank(i)) ++i;
        if (i >= n || s[i] != '}') return false;
        ++i;
        bareAllowed = false;
    } else {
        return false;
    }
    while (blank(i)) ++i;
    if (i >= n) return false;
    if (s[i] == '"' || s[i] == '\'') {
        unsigned char quote = s[i++];
        for (; i < n; ++i) {
            if (s[i] == quote) return true;
            if (s[i] < 0x20 || s[i] > 0x7E) return false;
        }
        return false;
    }
    return bareAllowed && printable(i) && printable(i + 1);
}

// A large text received into memory is shared with the bodies that are stretches of it, as a
// mapped file is: copying a 20 MiB attachment into a temporary file of its own at the end of a
// retrieval would hold up the program for no gain.
void TWkMessage::ShareLargeText() {
    if (FMappedText || MessageStream->GetSize() <= WkLargeContentSize) return;
    if (!MessageStream->OwnsStream() || !dynamic_cast<TMemoryStream*>(MessageStream->GetStream())) return;
    FMappedText.reset(MessageStream->DetachStream());
    MessageStream->SetStream(FMappedText.get(), false);
    FTextShared = true;
}

void TWkMessage::DecodeMessage() {
    DecodeFailed = false;
    try {
        ShareLargeText();
        MessageStream->SetPosition(0);
        TWkLineReader reader(MessageStream);
        if (FMappedText && MessageStream->GetStream() == FMappedText.get()) reader.Shared = FMappedText;
        DecodeMessageLines(reader);
    } catch (...) {
        DecodeFailed = true;
        throw;
    }
}

void TWkMessage::DecodeMessageLines(TWkLineReader& R) {
    // Header block: up to the first empty line; one empty first line is passed over.
    TWkHeaderLines block;
    block.Lines.reserve(32);
    bool first = true;
    while (!R.Eof()) {
        R.Next();
        if (R.Empty()) {
            if (first) {
                first = false;
                continue;
            }
            break;
        }
        first = false;
        block.Add(R);
    }

    Headers->LoadHeaders(block.Lines.data(), block.Lines.size(), false);
    CheckAllHeaders();
    DecodeMimeHeaders(block.Lines.data(), block.Lines.size());
    if (IsMime) {
        for (const char* name : WkMimeHeaderNames) {
            int i = Headers->HasHeader(name);
            if (i >= 0) Headers->GetItem(i)->IsProperty = true;
        }
    }

    R.Depth = 0;
    R.Budget = WkMaxMimeEntities - CountEntities(this);

    // The header block is read: what follows is the body, whatever it looks like.
    // A multipart is split into its parts whatever its disposition says.
    if (IsMime) {
        if (ContentDisposition == "attachment" && !IsMultipart)
            DecodeEntityAsAttachmentLines(R, true);
        else
            DecodeEntityLines(R, true);
    } else {
        TWkBodyWriter body(Body);
        R.Next();
        while (R.Empty() && !R.Eof()) R.Next();
        while (!R.Eof()) {
            body.Line(R);
            if (IsUUBeginLine(R.Data(), R.Size())) ++AttachmentCount;
            // The lines up to the next that may begin a uuencoded file, in one stretch.
            const char *b, *e;
            if (R.SkipPlainLines(b, e, true)) body.Lines(b, e);
            R.Next();
        }
        if (!R.Empty()) body.Line(R);
        body.Flush();
    }
    Body->SetPosition(0);
}

bool TWkMessage::TextFaulted() { return FTextFaulted || (FMappedText && FMappedText->Faulted()); }

void TWkMessage::CheckNotFaulted() {
    if (TextFaulted()) RaiseMappingFault(FMappedName);
}

bool TWkMessage::ReadSmallFile(const AnsiString& AFileName) {
    // A file of at most 5 MiB ends up copied into memory: reading it costs less
    // than mapping and unmapping it. Anything unusual (it cannot be opened, it is
    // empty or large) goes the mapped way, which also gives the errors.
    // O_NONBLOCK: a FIFO given as a message file must not hang the program here.
    int fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool done = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= WkLargeContentSize) {
        TMemoryStream* text = static_cast<TMemoryStream*>(MessageStream->GetStream());
        int64_t size = int64_t(st.st_size);
        text->SetSize(size);
        int64_t got = 0;
        while (got < size) {
            ssize_t n = ::read(fd, text->Memory() + got, size_t(size - got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // A read error is reported, never taken as a shorter message.
                int err = errno;
                ::close(fd);
                text->SetSize(0);
                throw EWkBaseException(AnsiString(std::strerror(err)) + " Filename: " + AFileName);
            }
            if (n == 0) break;
            got += n;
        }
        // A file that shrank meanwhile is taken as it was read.
        text->SetSize(got);
        text->SetPosition(0);
        done = got > 0;
    }
    ::close(fd);
    return done;
}

void TWkMessage::LoadFromFile(const AnsiString& AFileName) {
    Clear();
    NewMessageStream();
    if (!ReadSmallFile(AFileName)) {
        std::unique_ptr<TWkMemMapStream> file(new TWkMemMapStream(AFileName, true, false));
        file->Open();  // raises for a file that cannot be opened, or is empty
        int64_t size = file->GetSize();
        if (size <= WkLargeContentSize) {
            TMemoryStream* text = static_cast<TMemoryStream*>(MessageStream->GetStream());
            text->SetCapacity(size);
            text->Write(file->Memory(), size);
            text->SetPosition(0);
        } else {
            if (size > wkcoding::MaxContentSize) wkcoding::RaiseTooLarge();
            // The mapped file itself is the text: read-only, never deleted by the message,
            // shared with the bodies that are stretches of it.
            FMappedName = AFileName;
            FMappedText.reset(file.release());
            MessageStream->SetStream(FMappedText.get(), false);
        }
    }
    try {
        DecodeMessage();
    } catch (...) {
        // The message keeps what was decoded; DecodeFailed tells that it is partial.
    }
}

void TWkMessage::LoadFromStream(TStream* Stream) {
    Clear();
    NewMessageStream();
    if (!Stream) return;
    int64_t size = Stream->GetSize();
    if (size > wkcoding::MaxContentSize) wkcoding::RaiseTooLarge();
    TStream* text;
    if (size > WkLargeContentSize) {
        std::unique_ptr<TWkMemMapStream> m = wkcoding::NewTemporaryMappedFile();
        m->SetSize(size);
        m->SetPosition(0);
        text = m.get();
        MessageStream->SetStream(m.release(), true);
    } else {
        text = MessageStream->GetStream();
        static_cast<TMemoryStream*>(text)->SetCapacity(size);
    }
    if (const char* mem = Stream->DirectMemory()) {
        if (size > 0) text->WriteBuffer(mem, size);
    } else if (size > 0) {
        int64_t keep = Stream->GetPosition();
        text->CopyFrom(Stream, 0);
        Stream->SetPosition(keep);
    }
    if (Stream->Faulted()) {
        NewMessage();
        auto* mapped = dynamic_cast<TWkMemMapStream*>(Stream);
        RaiseMappingFault(mapped ? mapped->FileName() : AnsiString());
    }
    MessageStream->SetPosition(0);
    try {
        DecodeMessage();
    } catch (...) {
        // As in LoadFromFile.
    }
}

void TWkMessage::Assign(TPersistent* Source) {
    if (Source == this) return;
    TWkMessage* src = dynamic_cast<TWkMessage*>(Source);
    if (!src) {
        TWkMimeEntity::Assign(Source);
        return;
    }
    NewMessage();
    TWkAnsiTextStream* from = src->MessageStream;
    int64_t keep = from->GetPosition();
    int64_t size = from->GetSize();
    TMemoryStream* text = static_cast<TMemoryStream*>(MessageStream->GetStream());
    text->SetCapacity(size);
    if (const char* mem = from->DirectMemory()) {
        if (size > 0) text->WriteBuffer(mem, size);
    } else if (size > 0) {
        text->CopyFrom(from, 0);
    }
    from->SetPosition(keep);
    if (src->TextFaulted()) {
        NewMessage();
        src->CheckNotFaulted();
    }
    try {
        DecodeMessage();
    } catch (...) {
        // As in LoadFromFile.
    }
    MessageStream->SetPosition(0);
}
