#include "MailStore.h"

#include "AppendFile.h"
#include "WkMsg.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace MailStoreNames {
const char* const AttachmentsFolder = "Attachments";
const char* const MailFolder = "Mail";
const char* const SentFolder = "SentMail";
const char* const DatesFile = "Dates.dat";
const char* const SendersFile = "Senders.dat";
const char* const SubjectsFile = "Subjects.dat";
const char* const UidlsFile = "UIDLS.dat";
const char* const DeletesFile = "Deletes.dat";
const char* const LastSentFile = "Quorvex.dat";
const char* const HtmlFile = "MessageAsHTML.html";
}  // namespace MailStoreNames

namespace {

using namespace MailStoreNames;

const char* const IndexFiles[4] = {DatesFile, SendersFile, SubjectsFile, UidlsFile};

// A name that one of the program's atomic writes gives its temporary file: "." + Base +
// "." + six characters (the message files and this unit), or Base + ".tmp" + six characters
// (the platform's whole-file writer). Base empty: any base.
bool IsTempNameOf(const AnsiString& Name, const AnsiString& Base) {
    auto unique = [](const AnsiString& s) {
        if (s.size() != 6) return false;
        for (unsigned char c : s)
            if (!std::isalnum(c)) return false;
        return true;
    };
    if (Name.size() > 8 && Name[0] == '.' && Name[Name.size() - 7] == '.') {
        AnsiString base = Name.substr(1, Name.size() - 8);
        if (!base.empty() && (Base.empty() || base == Base) && unique(Name.substr(Name.size() - 6))) return true;
    }
    if (Name.size() > 10 && Name.compare(Name.size() - 10, 4, ".tmp") == 0) {
        AnsiString base = Name.substr(0, Name.size() - 10);
        if (!base.empty() && (Base.empty() || base == Base) && unique(Name.substr(Name.size() - 6))) return true;
    }
    return false;
}

int RemoveTempFiles(const AnsiString& Dir, const AnsiString& Base) {
    int removed = 0;
    DIR* d = ::opendir(Dir.c_str());
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        AnsiString name = e->d_name;
        if (!IsTempNameOf(name, Base)) continue;
        AnsiString path = IncludeTrailingPathDelimiter(Dir) + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

}  // namespace

TMailStore::TMailStore(const AnsiString& AppDir, TStringList* Dates, TStringList* Senders, TStringList* Subjects,
                       TStringList* Uidls)
    : FAppDir(AppDir), FLists{Dates, Senders, Subjects, Uidls}, FUidls(Uidls) {}

AnsiString TMailStore::MessagePath(int Number) const { return MailDir() + Format("%06d", Number) + ".dat"; }

AnsiString TMailStore::IndexPath(int List) const { return MailDir() + IndexFiles[List]; }

AnsiString TMailStore::SentCopyPath(TDateTime SendTime) const {
    return SentDir() + FormatDateTime("ddmmyyyy hh'-'nn'-'ss", SendTime) + ".dat";
}

int TMailStore::RemoveLeftovers(const AnsiString& SettingsFile) const {
    int removed = RemoveTempFiles(MailDir(), "") + RemoveTempFiles(SentDir(), "") + RemoveTempFiles(FAppDir, HtmlFile);
    if (!SettingsFile.empty()) removed += RemoveTempFiles(ExtractFilePath(SettingsFile), ExtractFileName(SettingsFile));
    return removed;
}

void TMailStore::Load() {
    for (int i = 0; i < 4; ++i) {
        FLists[i]->Clear();
        if (FileExists(IndexPath(i))) FLists[i]->LoadFromFile(IndexPath(i));
    }
    const int count = FUidls->Count();
    for (int i = 0; i < 3; ++i) {
        std::vector<AnsiString>& lines = FLists[i]->Lines();
        while (FLists[i]->Count() < count) FLists[i]->Add("");
        while (FLists[i]->Count() > count) FLists[i]->Delete(FLists[i]->Count() - 1);
        // Written before entries were bounded: cut here, the next rewrite shrinks the file.
        for (AnsiString& l : lines)
            if (l.size() > MaxEntryBytes) l.resize(MaxEntryBytes);
    }
    FLinesOnDisk = -1;
}

AnsiString TMailStore::IndexEntry(const AnsiString& Text) {
    return ReplaceLineBreaks(Text.size() > MaxEntryBytes ? Text.substr(0, MaxEntryBytes) : Text);
}

void TMailStore::WriteFileWhole(const AnsiString& Path, const AnsiString& Data) {
    WriteFileAtomic(Path, Data.data(), int64_t(Data.size()), FileModeDefault);
}

// The text of a message being received, written ahead into the temporary file of its
// message file.
struct TMailStore::TEarlyText {
    TEarlyText(const AnsiString& Path, int Number, TWkMessage* Message)
        : File(std::make_unique<TAtomicFile>(Path)), Number(Number), Message(Message) {}
    std::unique_ptr<TAtomicFile> File;
    int Number;
    TWkMessage* Message;
    int64_t Written = 0;
};

TMailStore::~TMailStore() {
    if (FLockFd >= 0) ::close(FLockFd);
}

bool TMailStore::LockFolder() {
    if (FLockFd >= 0) return true;
    const int fd = ::open(MailDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;  // no folder to guard; start-up reports a folder it cannot make
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (r == 0) {
        FLockFd = fd;
        return true;
    }
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
}

namespace {
// The text of a message as far as it has arrived, without moving its position (the POP3
// client goes on appending to it); null when it is not held in memory.
const char* TextSoFar(TWkMessage* Message, int64_t& Size) {
    TWkMessageText text = Message->Text();
    Size = text.Size();
    return text.Data();
}
}  // namespace

void TMailStore::BeginText(int Number, TWkMessage* Message) {
    FEarly.reset();
    try {
        FEarly = std::make_unique<TEarlyText>(MessagePath(Number), Number, Message);
    } catch (...) {
        // Storing at the end reports what keeps the file from being made.
    }
}

void TMailStore::DropText() { FEarly.reset(); }

bool TMailStore::TextWrittenAhead() const { return FEarly && FEarly->Written > 0; }

void TMailStore::WriteTextSoFar(int64_t MinBytes, int64_t MaxBytes) {
    if (!FEarly) return;
    int64_t size = 0;
    const char* data = TextSoFar(FEarly->Message, size);
    if (!data || size < FEarly->Written) {
        FEarly.reset();  // not the text that was begun
        return;
    }
    int64_t n = std::min(size - FEarly->Written, MaxBytes);
    if (n < MinBytes) return;
    try {
        FEarly->File->Write(data + FEarly->Written, n);
    } catch (const EStreamError&) {
        FEarly.reset();  // storing at the end writes it whole and reports what failed
        return;
    }
    // The disk gets it now rather than all at the sync at the end.
    FEarly->File->StartWriteback();
    FEarly->Written += n;
}

std::unique_ptr<TAtomicFile> TMailStore::FinishText(int Number, TWkMessage* Message) {
    std::unique_ptr<TEarlyText> early = std::move(FEarly);
    int64_t size = 0;
    const char* data = early ? TextSoFar(Message, size) : nullptr;
    if (!data || early->Number != Number || early->Message != Message || size < early->Written) return nullptr;
    early->File->Write(data + early->Written, size - early->Written);
    Step("store-temp");
    return std::move(early->File);
}

void TMailStore::StoreMessageText(int Number, TWkMessage* Message) {
    const AnsiString path = MessagePath(Number);
    if (std::unique_ptr<TAtomicFile> file = FinishText(Number, Message)) {
        file->Commit();
        return;
    }
    TAtomicFileStream out(path);
    Message->SaveToStream(&out);
    Step("store-temp");
    out.Commit();
}

void TMailStore::SaveIndex() {
    FLinesOnDisk = -1;
    for (int i = 0; i < 4; ++i) WriteFileWhole(IndexPath(i), FLists[i]->GetText());
    FLinesOnDisk = FUidls->Count();
}

void TMailStore::AddEntry(const AnsiString& Date, const AnsiString& Sender, const AnsiString& Subject,
                          const AnsiString& Uidl) {
    const AnsiString entries[4] = {IndexEntry(Date), IndexEntry(Sender), IndexEntry(Subject), IndexEntry(Uidl)};
    for (int i = 0; i < 4; ++i) FLists[i]->Add(entries[i]);
    auto takeBack = [this] {
        for (int i = 0; i < 4; ++i) FLists[i]->Delete(FLists[i]->Count() - 1);
    };
    const int count = FUidls->Count();
    if (FLinesOnDisk < 0 || FLinesOnDisk != count - 1) {
        try {
            SaveIndex();
        } catch (...) {
            takeBack();
            throw;
        }
        return;
    }
    // One write per file, the unique id last; a failure cuts every file back to where it was.
    FLinesOnDisk = -1;
    std::unique_ptr<TAppendFile> files[4];
    int failed = -1;
    for (int i = 0; i < 4 && failed < 0; ++i) {
        files[i] = std::make_unique<TAppendFile>(IndexPath(i));
        if (!files[i]->Append(entries[i] + "\r\n")) failed = i;
    }
    // The unique ids decide at start-up how many mails are stored: they reach the disk
    // before the server may be told to delete the mail.
    if (failed < 0 && !files[3]->Sync()) failed = 3;
    if (failed >= 0) {
        // A file left one line long: start-up levels it and the next write is whole.
        for (int i = 0; i <= failed; ++i) files[i]->CutBack();
        const AnsiString path = files[failed]->Path();
        const int err = files[failed]->Error();
        const bool opened = files[failed]->IsOpen();
        for (auto& file : files) file.reset();
        takeBack();
        if (!opened && err != ENOSPC) RaiseCreateError(path, err);
        RaiseWriteError(path, err);
    }
    for (auto& file : files) file.reset();
    FLinesOnDisk = count;
}

std::set<AnsiString> TMailStore::ReadDeletes() const {
    std::set<AnsiString> marks;
    AnsiString path = MailDir() + DeletesFile;
    if (!FileExists(path)) return marks;
    TStringList l;
    l.LoadFromFile(path);
    for (const AnsiString& s : l.Lines())
        if (!s.empty()) marks.insert(s);
    return marks;
}

void TMailStore::MarkForDelete(const AnsiString& Uidl) {
    const AnsiString path = MailDir() + DeletesFile;
    AnsiString line = IndexEntry(Uidl) + "\r\n";
    TAppendFile file(path);
    if (!file.IsOpen()) RaiseCreateError(path, file.Error());
    if (!file.Append(line)) {
        file.CutBack();
        file.Close();
        RaiseWriteError(path, file.Error());
    }
}

std::set<AnsiString> TMailStore::DeletesDue(const std::set<AnsiString>& Listed) {
    std::set<AnsiString> marks = ReadDeletes(), due, kept;
    if (marks.empty()) return due;
    std::set<AnsiString> stored(FUidls->Lines().begin(), FUidls->Lines().end());
    for (const AnsiString& m : marks) {
        if (!Listed.count(m)) continue;  // gone from the server
        kept.insert(m);
        if (stored.count(m)) due.insert(m);
    }
    if (kept.size() != marks.size()) {
        AnsiString text;
        for (const AnsiString& m : kept) text += m + "\r\n";
        try {
            WriteFileWhole(MailDir() + DeletesFile, text);
        } catch (const Exception&) {
            // The stale marks stay; they name nothing the server still has.
        }
    }
    return due;
}
