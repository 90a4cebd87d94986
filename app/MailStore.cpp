#include "MailStore.h"

#include "AnsiText.h"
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
    int removed = RemoveTempFiles(MailDir(), "") + RemoveTempFiles(SentDir(), "") + RemoveTempFiles(FAppDir, HtmlFile) +
                  RemoveTempFiles(AttachmentsDir(), "");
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
    struct stat st;
    if (r == 0 && ::fstat(fd, &st) == 0) {
        FLockFd = fd;
        FLockDev = uint64_t(st.st_dev);
        FLockIno = uint64_t(st.st_ino);
        return true;
    }
    if (r == 0) {
        ::close(fd);
        return true;
    }
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
}

bool TMailStore::StillLockedFolder() const {
    if (FLockFd < 0) return true;
    struct stat st;
    if (::stat(MailDir().c_str(), &st) != 0) return false;
    return uint64_t(st.st_dev) == FLockDev && uint64_t(st.st_ino) == FLockIno;
}

void TMailStore::CheckFolder() const {
    if (StillLockedFolder()) return;
    // The lock stays on the folder that went: another copy of the program may be using the
    // new one, so nothing may be written here.
    AnsiString dir = MailDir();
    dir.pop_back();
    throw EMailFolderChanged(
        Utf8ToAnsi(("Mappen \"" + dir +
                    "\" er ikke længere den mappe, programmet låste ved start: den er slettet, flyttet eller "
                    "erstattet, mens programmet kørte.\nIntet er skrevet. Luk programmet, og start det igen.")
                       .c_str()));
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
        CheckFolder();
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
    CheckFolder();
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

void TMailStore::RemoveMessageFile(int Number) const {
    if (StillLockedFolder()) DeleteFile(MessagePath(Number));
}

void TMailStore::SaveIndex() {
    CheckFolder();
    FLinesOnDisk = -1;
    for (int i = 0; i < 4; ++i) WriteFileWhole(IndexPath(i), FLists[i]->GetText());
    FLinesOnDisk = FUidls->Count();
}

void TMailStore::AddEntry(const AnsiString& Date, const AnsiString& Sender, const AnsiString& Subject,
                          const AnsiString& Uidl) {
    CheckFolder();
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

struct TMailStore::TMarks {
    std::map<AnsiString, int64_t> Marks;  // the size a mark names; -1: none written
    size_t Lines = 0;                     // lines read, marks or not
};

namespace {
// The file is missing, empty or ends in LF. Only its last byte is read: the marks file grows by
// a line per mail until the server answers QUIT. Where that byte cannot be read, false: an
// extra " " line is no mark and goes at the next rewrite.
bool EndsInLineEnd(const AnsiString& Path) {
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    char last = '\n';
    const bool read = ::fstat(fd, &st) == 0 && (st.st_size == 0 || ::pread(fd, &last, 1, st.st_size - 1) == 1);
    ::close(fd);
    return read && last == '\n';
}

// A line of "Deletes.dat": "id size", or "id" alone as written before sizes were kept.
bool ReadMark(std::string_view Line, AnsiString& Uidl, int64_t& Size) {
    const size_t blank = Line.find(' ');
    const std::string_view id = Line.substr(0, blank);
    if (id.empty()) return false;
    for (unsigned char c : id)
        if (c < 0x21 || c > 0x7E) return false;
    Size = -1;
    if (blank != std::string_view::npos && !ReadDecimal(Line.substr(blank + 1), 0, INT64_MAX, Size)) return false;
    Uidl = AnsiString(id);
    return true;
}
}  // namespace

TMailStore::TMarks TMailStore::ReadDeletes() const {
    TMarks marks;
    const AnsiString path = MailDir() + DeletesFile;
    if (!FileExists(path)) return marks;
    const AnsiString text = ReadFileToString(path);
    // Only whole lines: a killed append leaves its line without its end, and a cut size must
    // not name another mail.
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != AnsiString::npos; start = end + 1) {
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        ++marks.Lines;
        AnsiString uidl;
        int64_t size = -1;
        if (ReadMark(line, uidl, size) && !FDroppedMarks.count(uidl)) marks.Marks[uidl] = size;
    }
    if (start < text.size()) ++marks.Lines;
    return marks;
}

void TMailStore::WriteDeletes(const std::map<AnsiString, int64_t>& Marks) {
    CheckFolder();
    AnsiString text;
    for (const auto& [uidl, size] : Marks) text += size >= 0 ? uidl + " " + IntToStr(size) + "\r\n" : uidl + "\r\n";
    WriteFileWhole(MailDir() + DeletesFile, text);
}

void TMailStore::MarkForDelete(const AnsiString& Uidl, int64_t ListedSize) {
    CheckFolder();
    const AnsiString path = MailDir() + DeletesFile;
    AnsiString line = IndexEntry(Uidl) + (ListedSize >= 0 ? " " + IntToStr(ListedSize) : AnsiString()) + "\r\n";
    // After a line a killed write left without its end, this one starts on a line of its own,
    // and the blank ends the cut line as one that is no mark ("id 12" of "id 1234" must not
    // name a mail of 12 bytes).
    if (!EndsInLineEnd(path)) line = " \r\n" + line;
    TAppendFile file(path);
    if (!file.IsOpen()) RaiseCreateError(path, file.Error());
    if (!file.Append(line)) {
        file.CutBack();
        file.Close();
        RaiseWriteError(path, file.Error());
    }
}

std::map<AnsiString, int64_t> TMailStore::DeletesDue(const std::set<AnsiString>& Listed) {
    const TMarks marks = ReadDeletes();
    std::map<AnsiString, int64_t> due, kept;
    if (marks.Lines == 0 && FDroppedMarks.empty()) return due;
    std::map<AnsiString, int> stored;
    const std::vector<AnsiString>& uidls = FUidls->Lines();
    for (size_t i = 0; i < uidls.size(); ++i) stored.emplace(uidls[i], int(i) + 1);
    for (const auto& [uidl, size] : marks.Marks) {
        if (!Listed.count(uidl)) continue;  // gone from the server
        kept[uidl] = size;
        auto file = stored.find(uidl);
        if (file != stored.end()) due[uidl] = size >= 0 ? size : FileSizeOf(MessagePath(file->second));
    }
    if (kept.size() != marks.Lines || !FDroppedMarks.empty()) {
        try {
            WriteDeletes(kept);
            FDroppedMarks.clear();
        } catch (const Exception&) {
            // The stale marks stay; they name nothing the server still has.
        }
    }
    return due;
}

void TMailStore::DropMarks(const std::set<AnsiString>& Uidls) {
    if (Uidls.empty()) return;
    // Gone for this run at once, whether or not the file can be rewritten now.
    FDroppedMarks.insert(Uidls.begin(), Uidls.end());
    if (!FileExists(MailDir() + DeletesFile)) {
        FDroppedMarks.clear();
        return;
    }
    try {
        WriteDeletes(ReadDeletes().Marks);
        FDroppedMarks.clear();
    } catch (const Exception&) {
        // Rewritten by the next check's DeletesDue.
    }
}
