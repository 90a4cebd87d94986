// The local mail store: the folder "Mail/" beside the program with one file per received
// message ("000001.dat" on) and the four index files, one line per stored message, in
// storing order; beside it the sent copies in "SentMail/", the attachments of the mail shown
// in "Attachments/" and its HTML body in "MessageAsHTML.html". This unit is the only one that
// knows their names, and how the received mails and the index are written.
#pragma once

#include "Classes.h"
#include "SysUtils.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

class TWkMessage;

// "Mail/" is no longer the folder locked at start (removed, moved or replaced while the program
// runs): nothing is written into it. The text is the program's Danish box.
class EMailFolderChanged : public Exception {
public:
    explicit EMailFolderChanged(const AnsiString& Msg) : Exception(Msg) {}
    const char* ClassName() const override { return "EMailFolderChanged"; }
};

namespace MailStoreNames {
extern const char* const AttachmentsFolder;  // "Attachments"
extern const char* const MailFolder;         // "Mail"
extern const char* const SentFolder;         // "SentMail"
extern const char* const DatesFile;          // "Dates.dat"
extern const char* const SendersFile;        // "Senders.dat"
extern const char* const SubjectsFile;       // "Subjects.dat"
extern const char* const UidlsFile;          // "UIDLS.dat"
// Stored mails that the user asked to delete from the server and whose deletion the server
// has not yet confirmed: one line each, the unique id, a blank and the size the listing gave
// ("id size"); lines of an id alone, written before sizes were kept, name the stored file's size.
extern const char* const DeletesFile;  // "Deletes.dat"
// In "SentMail/": the message as the SMTP client held it after the last send began.
extern const char* const LastSentFile;  // "Quorvex.dat"
// In the program folder: the HTML body of the mail shown last.
extern const char* const HtmlFile;  // "MessageAsHTML.html"
}  // namespace MailStoreNames

class TMailStore {
public:
    // Longest sender or subject an index line keeps, in bytes.
    static const size_t MaxEntryBytes = 1000;

    // AppDir ends with "/". The four lists are the index in memory (dates, senders,
    // subjects, unique ids), entry i belonging to message file i + 1; they are not owned.
    TMailStore(const AnsiString& AppDir, TStringList* Dates, TStringList* Senders, TStringList* Subjects,
               TStringList* Uidls);
    ~TMailStore();

    AnsiString MailDir() const { return FAppDir + MailStoreNames::MailFolder + "/"; }
    AnsiString SentDir() const { return FAppDir + MailStoreNames::SentFolder + "/"; }
    AnsiString AttachmentsDir() const { return FAppDir + MailStoreNames::AttachmentsFolder + "/"; }
    // The sent copy of a message built at SendTime: "SentMail/ddmmyyyy hh-nn-ss.dat".
    AnsiString SentCopyPath(TDateTime SendTime) const;
    AnsiString LastSentPath() const { return SentDir() + MailStoreNames::LastSentFile; }
    AnsiString HtmlPath() const { return FAppDir + MailStoreNames::HtmlFile; }
    // "Mail/" + the number with at least six digits + ".dat".
    AnsiString MessagePath(int Number) const;
    AnsiString IndexPath(int List) const;  // 0 dates, 1 senders, 2 subjects, 3 unique ids

    // One program per mail folder: takes an exclusive lock on "Mail/" itself, held until the
    // store is destroyed. False when another program (or window) holds it. The lock is the
    // system's, not a file: it goes with the process that held it, and nothing is written.
    // Where the folder cannot be opened or locked at all, it does not refuse the start.
    bool LockFolder();
    bool Locked() const { return FLockFd >= 0; }
    // "Mail/" is still the folder locked (same device and inode). A store that holds no lock
    // (never taken, or the folder could not be opened at start) has nothing to compare.
    bool StillLockedFolder() const;
    // Raises EMailFolderChanged unless StillLockedFolder. Every write into "Mail/" asks first.
    void CheckFolder() const;
    // Removes what killed atomic writes of the program left: in "Mail/" and "SentMail/",
    // and in the program folder and beside the settings file only the temporary names of
    // the HTML file and of the settings file. Returns the number of files removed.
    int RemoveLeftovers(const AnsiString& SettingsFile) const;
    // Reads the four index files (a missing one is empty) and brings the three others to the
    // count of the unique ids: missing entries empty, extra ones dropped; entries too long
    // for an index line are cut.
    void Load();
    int Count() const { return FUidls->Count(); }

    // An index entry: CR and LF become blanks, the text is cut to MaxEntryBytes.
    static AnsiString IndexEntry(const AnsiString& Text);
    // Writes the message text exactly as it stands (the received text) to the message file of
    // Number: a temporary file in "Mail/", synced, then renamed over the name. Raises
    // EWriteError or EFCreateError naming the path and the reason; nothing is left behind.
    void StoreMessageText(int Number, TWkMessage* Message);
    // A large text written while it arrives: from BeginText on, WriteTextSoFar puts what has
    // arrived of Message's text into the temporary file of Number's message file, so that
    // StoreMessageText of that message writes only the rest (one 20 MiB write at the end
    // would hold up the program). A failure drops the early copy; StoreMessageText then
    // writes the text whole and reports the error. DropText forgets it (the file goes).
    // Message must not start another text meanwhile: a new retrieval begins anew.
    void BeginText(int Number, TWkMessage* Message);
    void WriteTextSoFar(int64_t MinBytes, int64_t MaxBytes);
    void DropText();
    // Removes the message file of Number, a stored mail that does not count; not in a folder
    // that is no longer the one locked (the file there may be another copy's).
    void RemoveMessageFile(int Number) const;
    // The first half of StoreMessageText for a text written ahead: the rest goes to the
    // temporary file, which is given back to be committed (its sync and rename, which may wait
    // long for the disk, touch nothing else and may run on another thread). Null, and nothing
    // done, when no text was written ahead for this message.
    std::unique_ptr<TAtomicFile> FinishText(int Number, TWkMessage* Message);
    // Part of the text begun last is already in its temporary file (a large text).
    bool TextWrittenAhead() const;
    // Appends one entry to the lists and to the index files (the unique id last), or, at the
    // first write of a run or when the files on disk are not known to match, writes all four
    // whole. On failure the lists and the files are as before, and it raises.
    void AddEntry(const AnsiString& Date, const AnsiString& Sender, const AnsiString& Subject, const AnsiString& Uidl);
    // Writes the four index files whole, each to a temporary file renamed into place, the
    // unique ids last.
    void SaveIndex();

    // Records that the stored mail with this id, listed with this size (-1: the listing gave
    // none), is to be deleted from the server.
    void MarkForDelete(const AnsiString& Uidl, int64_t ListedSize);
    // The ids marked and stored that the server still lists, each with the size its mark
    // names: the listed size it kept, or for a mark without one the stored file's size (-1:
    // no file). Marks the server no longer lists are dropped (it has deleted those); so are
    // lines that are no mark (damaged, or cut short by a killed write): they delete nothing.
    std::map<AnsiString, int64_t> DeletesDue(const std::set<AnsiString>& Listed);
    // The server confirmed QUIT after DELEs of these: their marks go. Never raises: a file that
    // cannot be rewritten now is rewritten at the next check, and the marks count as gone.
    void DropMarks(const std::set<AnsiString>& Uidls);

    // Observes points of a store ("store-temp": the text is in its temporary file, not yet
    // renamed); empty in normal use.
    std::function<void(const char* Point)> OnStep;

    // Writes Data whole to Path through a temporary file beside it, synced and renamed.
    static void WriteFileWhole(const AnsiString& Path, const AnsiString& Data);

private:
    struct TMarks;
    TMarks ReadDeletes() const;
    void WriteDeletes(const std::map<AnsiString, int64_t>& Marks);
    void Step(const char* Point) const {
        if (OnStep) OnStep(Point);
    }

    struct TEarlyText;
    std::unique_ptr<TEarlyText> FEarly;
    AnsiString FAppDir;
    TStringList* FLists[4];
    TStringList* FUidls;
    int FLinesOnDisk = -1;  // lines all four index files hold; -1: not known
    int FLockFd = -1;       // "Mail/" opened and locked by LockFolder
    uint64_t FLockDev = 0, FLockIno = 0;
    std::set<AnsiString> FDroppedMarks;  // dropped, but the file could not be rewritten yet
};
