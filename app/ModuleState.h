// The module state shared by the application's windows: the settings, the index lists of the
// mail store, the pending new mails, the summary of the mail stored last, the address book, a
// few flags and AppDir. The windows read and write it directly; none of them owns it.
#pragma once
#include "Classes.h"
#include "SysUtils.h"

#include <cstdint>
#include <functional>
#include <vector>

class TIniFile;

// Folder of the program file with a trailing "/" (any length; base of every data path).
extern AnsiString AppDir;
extern AnsiString Pop3Server, Pop3Username, Pop3Password;
extern AnsiString SmtpServer, SmtpUsername, SmtpPassword, SmtpName, SmtpEmail;
extern bool UseExternalBrowser;
extern bool AutoCheckEnabled;
extern int32_t AutoCheckMinutes;
extern bool SkipNextTick;
extern bool Composing;
// "Slet emails fra server når de hentes": never stored, so off at every start.
extern bool DeleteFetchedMail;
extern TStringList *DatesList, *SendersList, *SubjectsList, *UidlList, *PendingList;
extern AnsiString NewMailCountText;
extern AnsiString CurSubject, CurDate, CurSender, CurUidl;
extern TStringList *AddressEmails, *AddressNames;
extern int32_t RetrieveSize;
extern int32_t StoredMailCount;
extern int32_t LastMailNumber;

// Drops and re-creates the whole module state with its initial values (start-up; tests).
void ResetModuleState();
// Releases the seven lists (the main window's close); nothing may reach them afterwards.
void FreeModuleLists();

// The program file whose folder is AppDir and whose ".INI" is the settings file. Defaults to
// the running executable; tests point it elsewhere.
AnsiString ProgramFileName();
void SetProgramFileName(const AnsiString& Path);
// The settings file: the program file's path with the extension ".INI".
AnsiString SettingsFileName();

// The settings and the address book from the settings file opened as Ini. A file that could
// not be read gives the defaults and is then never written over by WriteSettings.
void ReadSettings(const TIniFile& Ini);
// Writes the settings and the address book back to the settings file, in one rewrite of it.
// Raises EIniFileException when the file cannot be written (EIniFileUnreadable when it can no
// longer be read); the file is then left as it was.
struct TSettingsWritten {
    bool Written = false;  // false: the file could not be read at start and was left alone
    // The keys of the new passwords that were not saved, since no key could be had to protect
    // them; the values stored before were written back unchanged.
    std::vector<AnsiString> PasswordsNotSaved;
};
TSettingsWritten WriteSettings();

// Entries of the address book: the main window's buttons and the settings window's edits.
constexpr int AddressBookSize = 6;
// The periodic check's interval is set in minutes; the timer counts milliseconds.
constexpr int64_t MillisecondsPerMinute = 60000;
// The periodic check's interval in minutes: the spinner's range and step, and the default.
constexpr int MinCheckMinutes = 5, MaxCheckMinutes = 120, CheckMinutesStep = 5;
constexpr int DefaultCheckMinutes = 120;

// Example entry 1 of the address book, used when the settings file has none.
extern const char* const DefaultAddressName;
extern const char* const DefaultAddressEmail;

// What follows a change made in the settings window: the address buttons follow the book,
// the check's timer AutoCheckEnabled and AutoCheckMinutes. Set by the main window while it
// exists (ResetModuleState leaves them); empty otherwise.
extern std::function<void()> OnAddressBookChanged;
extern std::function<void()> OnAutoCheckEnabledChanged;
extern std::function<void()> OnAutoCheckMinutesChanged;
