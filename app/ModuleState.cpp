/*
 * Defines the module globals shared by the windows, and the code that resets them and moves them
 * to and from the settings file. The Settings table ties each "Configuration" key to one variable
 * and a kind, and both ReadSettings and WriteSettings walk it, so a new key needs only a new row.
 * Passwords pass through SecretStore: the value read is kept beside the plain password, so
 * WriteSettings can hand both to ValueToStore. ReadSettings records whether the file was
 * unreadable, and WriteSettings then writes nothing.
 */
#include "ModuleState.h"

#include "IniFiles.h"
#include "SecretStore.h"

#include <QCoreApplication>

// Empty after ResetModuleState; FormCreate sets it from the program file's folder before any data
// path is built.
AnsiString AppDir;
AnsiString Pop3Server, Pop3Username, Pop3Password;
AnsiString SmtpServer, SmtpUsername, SmtpPassword, SmtpName, SmtpEmail;
bool UseExternalBrowser = false;
bool AutoCheckEnabled = false;
int32_t AutoCheckMinutes = 0;
bool SkipNextTick = false;
bool Composing = false;
bool DeleteFetchedMail = false;
// Not null between ResetModuleState and FreeModuleLists; FormCreate hands the first four to the
// mail store, so they must exist before the main window does.
TStringList *DatesList = nullptr, *SendersList = nullptr, *SubjectsList = nullptr, *UidlList = nullptr,
            *PendingList = nullptr;
AnsiString NewMailCountText;
AnsiString CurSubject, CurDate, CurSender, CurUidl;
// ReadSettings appends AddressBookSize entries to each, so it expects them empty, as
// ResetModuleState leaves them; ShowAddressBook then reads indexes 0 to 5.
TStringList *AddressEmails = nullptr, *AddressNames = nullptr;
int32_t RetrieveSize = 0;
int32_t StoredMailCount = 0;
int32_t LastMailNumber = 0;

const char* const DefaultAddressName = "Eksempel";
const char* const DefaultAddressEmail = "eksempel@example.com";

std::function<void()> OnAddressBookChanged, OnAutoCheckEnabledChanged, OnAutoCheckMinutesChanged;

namespace {
// Empty means ProgramFileName falls back to the running executable; ResetModuleState leaves it as
// it was set.
AnsiString g_programFile;
// The two passwords as read at start: a value that did not open is written back unchanged.
SecretStore::StoredPassword g_pop3PasswordRead, g_smtpPasswordRead;

const char* const CfgSection = "Configuration";
const char* const BookSection = "Adressebog";

// The settings file was there but could not be read: closing must not replace it.
bool g_settingsUnreadable = false;

// The "Configuration" keys in the order of the file, each with its variable: the one list
// that both reading and writing follow.
struct TSetting {
    // Kind picks the one pointer that is used and the others stay null; Read is set only in
    // Password rows.
    const char* Key;
    enum { Text, Password, Flag, Number } Kind;
    AnsiString* Str;
    bool* Bool;
    int32_t* Int;
    SecretStore::StoredPassword* Read;
};
const TSetting Settings[] = {
    {"pop3server", TSetting::Text, &Pop3Server, nullptr, nullptr, nullptr},
    {"pop3Username", TSetting::Text, &Pop3Username, nullptr, nullptr, nullptr},
    {"pop3Password", TSetting::Password, &Pop3Password, nullptr, nullptr, &g_pop3PasswordRead},
    {"SMTPServer", TSetting::Text, &SmtpServer, nullptr, nullptr, nullptr},
    {"SMTPUsername", TSetting::Text, &SmtpUsername, nullptr, nullptr, nullptr},
    {"SMTPPassword", TSetting::Password, &SmtpPassword, nullptr, nullptr, &g_smtpPasswordRead},
    {"SMTPName", TSetting::Text, &SmtpName, nullptr, nullptr, nullptr},
    {"SMTPEmail", TSetting::Text, &SmtpEmail, nullptr, nullptr, nullptr},
    {"useExternalBrowser", TSetting::Flag, nullptr, &UseExternalBrowser, nullptr, nullptr},
    {"timerEnabled", TSetting::Flag, nullptr, &AutoCheckEnabled, nullptr, nullptr},
    {"timerInterval", TSetting::Number, nullptr, nullptr, &AutoCheckMinutes, nullptr},
};

// Nulls the pointer, so a second call deletes nothing and WriteSettings's null checks see a
// released list.
void FreeList(TStringList*& list) {
    delete list;
    list = nullptr;
}

// Its constructor runs ResetModuleState during static initialisation, so every list exists before
// any window is made.
struct ModuleStateInit {
    ModuleStateInit() { ResetModuleState(); }
} g_moduleStateInit;

// Key of address-book entry k (from 0): "email01", "navn01", ...
AnsiString AddressKey(const char* Kind, int k) { return Kind + Format("%02d", k + 1); }
}  // namespace

// Old lists are deleted before new ones are made, so a reset drops their contents; the change
// callbacks are left untouched.
void ResetModuleState() {
    Pop3Server.clear();
    Pop3Username.clear();
    Pop3Password.clear();
    // Clearing what was read keeps a later WriteSettings from writing back a stored value from
    // before the reset.
    g_pop3PasswordRead = g_smtpPasswordRead = SecretStore::StoredPassword();
    g_settingsUnreadable = false;
    SmtpServer.clear();
    SmtpUsername.clear();
    SmtpPassword.clear();
    SmtpName.clear();
    SmtpEmail.clear();
    for (TStringList** l : {&DatesList, &SendersList, &SubjectsList, &UidlList, &PendingList}) {
        FreeList(*l);
        *l = new TStringList;
    }
    NewMailCountText = IntToStr(PendingList->Count());
    CurSubject.clear();
    CurDate.clear();
    CurSender.clear();
    CurUidl.clear();
    for (TStringList** l : {&AddressEmails, &AddressNames}) {
        FreeList(*l);
        *l = new TStringList;
    }
    AppDir.clear();
    UseExternalBrowser = AutoCheckEnabled = SkipNextTick = Composing = DeleteFetchedMail = false;
    AutoCheckMinutes = RetrieveSize = StoredMailCount = LastMailNumber = 0;
}

void FreeModuleLists() {
    for (TStringList** l :
         {&DatesList, &SendersList, &SubjectsList, &UidlList, &PendingList, &AddressNames, &AddressEmails})
        FreeList(*l);
}

// The UTF-8 bytes of the path go into the AnsiString as they are, which is why the error boxes
// pass file names through Utf8ToAnsi.
AnsiString ProgramFileName() {
    if (!g_programFile.empty()) return g_programFile;
    QByteArray p = QCoreApplication::applicationFilePath().toUtf8();
    return AnsiString(p.constData(), size_t(p.size()));
}

void SetProgramFileName(const AnsiString& Path) { g_programFile = Path; }

AnsiString SettingsFileName() { return ChangeFileExt(ProgramFileName(), ".INI"); }

// Keys missing from the file give "" for text and passwords, false for flags and
// DefaultCheckMinutes, 120, for the interval.
void ReadSettings(const TIniFile& Ini) {
    // Recorded first, so that WriteSettings can refuse to overwrite a file that was there but
    // could not be read.
    g_settingsUnreadable = Ini.Unreadable();
    for (const TSetting& k : Settings) {
        switch (k.Kind) {
        case TSetting::Text:
            *k.Str = Ini.ReadString(CfgSection, k.Key, "");
            break;
        case TSetting::Password:
            *k.Read = SecretStore::ReadPassword(Ini.ReadString(CfgSection, k.Key, ""), k.Key);
            *k.Str = k.Read->Password;
            break;
        case TSetting::Flag:
            *k.Bool = Ini.ReadBool(CfgSection, k.Key, false);
            break;
        case TSetting::Number:
            *k.Int = Ini.ReadInteger(CfgSection, k.Key, DefaultCheckMinutes);
            break;
        }
    }
    // Only entry 1 has a default, the example entry; a missing "email03" gives an empty entry.
    for (int k = 0; k < AddressBookSize; ++k)
        AddressEmails->Add(Ini.ReadString(BookSection, AddressKey("email", k), k == 0 ? DefaultAddressEmail : ""));
    for (int k = 0; k < AddressBookSize; ++k)
        AddressNames->Add(Ini.ReadString(BookSection, AddressKey("navn", k), k == 0 ? DefaultAddressName : ""));
}

TSettingsWritten WriteSettings() {
    TSettingsWritten result;
    // An unreadable file is left as it is: writing would put the defaults in its place.
    if (g_settingsUnreadable) return result;
    TIniFile ini(SettingsFileName());
    // Every key goes into the copy in memory; the file is written once, at the end.
    ini.BeginUpdate();
    for (const TSetting& k : Settings) {
        switch (k.Kind) {
        case TSetting::Text:
            ini.WriteString(CfgSection, k.Key, *k.Str);
            break;
        case TSetting::Password: {
            bool notSaved = false;
            // ValueToStore gets the password now in use and what was read, and sets notSaved when
            // it wrote the read value back instead.
            ini.WriteString(CfgSection, k.Key, SecretStore::ValueToStore(*k.Str, *k.Read, k.Key, &notSaved));
            if (notSaved) result.PasswordsNotSaved.push_back(k.Key);
            break;
        }
        case TSetting::Flag:
            ini.WriteBool(CfgSection, k.Key, *k.Bool);
            break;
        case TSetting::Number:
            ini.WriteInteger(CfgSection, k.Key, *k.Int);
            break;
        }
    }
    // All six entries are written even when a list is shorter or already released; a missing entry
    // is stored as an empty string.
    for (int k = 0; k < AddressBookSize; ++k) {
        ini.WriteString(BookSection, AddressKey("email", k),
                        AddressEmails && k < AddressEmails->Count() ? AddressEmails->Get(k) : "");
        ini.WriteString(BookSection, AddressKey("navn", k),
                        AddressNames && k < AddressNames->Count() ? AddressNames->Get(k) : "");
    }
    // If this throws, result never reaches the caller, so Written is true only once the file has
    // been written.
    ini.UpdateFile();
    result.Written = true;
    return result;
}
