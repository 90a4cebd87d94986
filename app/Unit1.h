// Main window: the mail lists, the shown or composed mail, the check and the send.
#pragma once
#include "Classes.h"
#include "SysUtils.h"

#include "Controls.h"
#include "Dialogs.h"
#include "Forms.h"
#include "Grids.h"
#include "Timers.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <utility>
#include <memory>
#include <vector>

#include "MailCheck.h"
#include "MailStore.h"
#include "ModuleState.h"
#include "WkMsg.h"
#include "WkPop3.h"
#include "WkSmtp.h"

// The title of the program's error boxes, and the box a lost or refused connection shows.
constexpr const char* ErrorBoxTitle = "Programfejl";
constexpr const char* ServerDownText = "Serveren er nede";
// The connection ended after the whole mail went out but before the server answered it.
constexpr const char* MaybeDeliveredText =
    "Forbindelsen til serveren blev afbrudt, efter at hele emailen var sendt, men før serveren svarede.\n\r"
    "Emailen kan være afleveret: se efter, om modtageren har fået den, før du sender den igen.";
// The display texts of a decoded message: subject and sender prepared, the date in its
// Danish form.
struct TMessageSummary {
    AnsiString Subject, Sender, Date;
};
TMessageSummary ReadMessageSummaryOf(TWkMailMessage* Message);  // all empty without a message
// Of the POP3 client's message, the one decoded last.
TMessageSummary ReadMessageSummary();

// An error box with only OK, through the application object (or directly without one).
void ShowErrorBox(const AnsiString& Text);

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Controls, by their designer names.
    TLabel *Label3, *Label10, *Label8, *Label9, *Label5, *Label6, *Label7, *Label4;
    TStringGrid *StringGrid1, *StringGrid2;
    QLineEdit *Edit3, *Edit4, *Edit5;
    QPlainTextEdit* RichEdit1;
    QStatusBar* StatusBar1;
    QGroupBox *GroupBox1, *GroupBox2, *GroupBox3, *GroupBox4;
    QPushButton *Button11, *Button7, *Button12;
    TProgressBar* ProgressBar1;
    QPushButton *Button2, *Button5, *Button6, *Button9;
    QPushButton *Button13, *Button15, *Button16, *Button17, *Button19, *Button1;
    QListWidget* ListBox5;
    QPushButton *Button3, *Button14;
    QPushButton *Button18, *Button8;
    QPushButton* Button4;
    QMenu* PopupMenu1;
    QAction *Markeralt1, *Kopiertekst1;
    TTimer* Timer1;
    QSystemTrayIcon* TrayIcon1;
    std::vector<QIcon> ImageList1;
    std::unique_ptr<TPrinterSetupDialog> PrinterSetupDialog1;
    std::unique_ptr<TPrintDialog> PrintDialog1;
    std::unique_ptr<TOpenDialog> OpenDialog1;

    TWkPop3Client* WkPop3Client1;
    TWkSmtpClient* WkSmtpClient1;

    // The six address-book buttons, entries 1 to 6.
    QPushButton* AddressButton(int index) const;
    // Their captions and hints from the address book.
    void ShowAddressBook();

    // The status line (the status bar's single simple text).
    void SetStatusText(const AnsiString& Text);
    AnsiString StatusText() const;

    // Start-up and close; they read and write the settings file.
    void FormCreate(QObject* Sender);
    void FormClose(QObject* Sender, TCloseAction& Action);
    // Window placement for a screen of the given width (800: maximised at the top edge).
    void PlaceWindow(int ScreenWidth);
    bool PlacedMaximized() const { return FPlacedMaximized; }
    // After FormClose: client events and timer ticks are dropped from then on.
    bool Closed() const { return FClosed; }

    void Button8Click(QObject* Sender);
    void Button12Click(QObject* Sender);
    void Button18Click(QObject* Sender);
    void Markeralt1Click(QObject* Sender);
    void Kopiertekst1Click(QObject* Sender);
    // Never runs: Button4 is never made visible. Kept as the window's designed handler.
    void Button4Click(QObject* Sender);
    // Prints the whole text of RichEdit1 as one job titled "Udskriver email".
    void PrintMessageText(QPrinter& Printer);

    void Button11Click(QObject* Sender);
    void Timer1Timer(QObject* Sender);
    void WkPop3Client1TaskComplete(TWkCustomPop3Client* Client, TWkPop3Tasks Task, TStringList* Response);
    void WkPop3Client1Response(TWkCustomPop3Client* Client, TWkPop3States ResponseTo, const AnsiString& Code,
                               const AnsiString& Response);
    void WkPop3Client1Progress(TWkCustomPop3Client* Client, uint32_t CharsTransferred);
    void WkPop3Client1Message(TWkCustomPop3Client* Client, TWkMailMessage* Message);
    void WkPop3Client1Error(TObject* Sender, int Socket, int ErrCode, const AnsiString& ErrStr);
    void WkPop3Client1MultiLineResponse(TWkCustomPop3Client* Client, TWkPop3States ResponseTo, TStringList* Response);

    void StringGrid1SelectCell(QObject* Sender, int ACol, int ARow, bool& CanSelect);
    void StringGrid2SelectCell(QObject* Sender, int ACol, int ARow, bool& CanSelect);
    void OpenStoredMessage(const AnsiString& Uidl);
    void ShowCurrentMessage();
    void Button7Click(QObject* Sender);
    void ListBox5Click(QObject* Sender);
    void Button6Click(QObject* Sender);

    void Button2Click(QObject* Sender);
    void Button9Click(QObject* Sender);
    void Button13Click(QObject* Sender);
    void Button15Click(QObject* Sender);
    void Button16Click(QObject* Sender);
    void Button17Click(QObject* Sender);
    void Button19Click(QObject* Sender);
    void Button1Click(QObject* Sender);
    void Button3Click(QObject* Sender);
    void Button14Click(QObject* Sender);
    void Button5Click(QObject* Sender);
    void WkSmtpClient1StateChange(TWkCustomSmtpClient* Client, TWkSmtpStates State);
    void WkSmtpClient1Response(TWkCustomSmtpClient* Client, TWkSmtpStates ResponseTo, int Code,
                               const AnsiString& Response);
    void WkSmtpClient1Progress(TWkCustomSmtpClient* Client, uint32_t CharsTransferred);
    void WkSmtpClient1Error(TObject* Sender, int Socket, int ErrCode, const AnsiString& ErrStr);
    void WkSmtpClient1ConnectError(TWkCustomSmtpClient* Client, int ErrCode, const AnsiString& ErrStr);
    void WkSmtpClient1IdleTimeout(TObject* Sender, int Socket, bool& Reset);
    void WkSmtpClient1MultiLineResponse(TWkCustomSmtpClient* Client, TWkSmtpStates ResponseTo, TStringList* Response);
    void WkSmtpClient1TaskComplete(TWkCustomSmtpClient* Client, TWkSmtpTasks Task);
    void WkPop3Client1StateChange(TWkCustomPop3Client* Client, TWkPop3States State);

    // Runs a mail check (the button's and the timer's); refused while the POP3 client is
    // busy, the new-mail sound plays or a box of a check (or any exception box) is still
    // open, with a beep unless ByTimer.
    void CheckMail(bool ByTimer);
    bool Pop3Busy() const;
    // A send runs until the SMTP client is idle and disconnected again.
    bool SmtpBusy() const;
    // The local mail store (set up by FormCreate).
    TMailStore* Store() const { return FStore.get(); }
    // Observes the mail check's steps ("listed", "retr-reply", "saved", "indexed",
    // "dele-sent", "dele-reply", "quit"); empty in normal use.
    std::function<void(const char* Point)> OnFetchStep;
    // The full path of an attachment entry of ListBox5 in compose mode.
    AnsiString AttachmentPath(QListWidgetItem* Item) const;

private:
    void FetchStep(const char* Point);
    // The check's next command: the due DELEs, then a RETR, a NOOP or the end of the check.
    void FetchNext();
    void ConfirmMail();
    int SendDueDeletes();
    // The session's mails are done: the check ends, or QUIT ends its first session and the
    // remembered mails follow in a new one.
    void FinishFetch();
    // Quit: false where the session has ended already (the reply to QUIT came).
    void EndCheck(bool Quit = true);
    void StartSecondSession();
    // The reply to the check's QUIT.
    void QuitAnswered(const AnsiString& Code);
    // A box of the check: no check starts while it is open.
    void ShowCheckBox(const AnsiString& Text);
    // The check ended early: an unconfirmed mail goes, the failing mail is remembered.
    void AbandonCheck();
    void NoteTooLargeMails();
    void HoldGridPaint();
    void BeginMessageText();
    void EndMessageText();
    // A large mail's file is synced and renamed beside the window (the disk may take long);
    // the check goes on with MessageCommitted once it is in place or has failed.
    void CommitInBackground(std::unique_ptr<TAtomicFile> File, const TMailCheck::TUnconfirmed& Mail);
    void MessageCommitted(const TMailCheck::TUnconfirmed& Mail, std::exception_ptr Error);
    void CountStoreFailed(const TListedMail& Mail);
    void SelectMailRow(TStringGrid* Grid, int ARow);
    void LeaveComposeMode();
    // The controls that compose mode switches, on entering (true) or leaving it.
    void SetComposeControls(bool Composing);
    void AddAddress(int Index);
    void SmtpBox(const AnsiString& Text, bool Dialog);
    // The first setting of Required that is empty: its text (UTF-8) is shown and the settings
    // window opens. False when all are given.
    bool AskForMissingSetting(std::initializer_list<std::pair<const AnsiString*, const char*>> Required);
    // The send failed: "Serveren er nede" and Status on the status line, shown once.
    void ReportServerDown(const AnsiString& Status);
    void ReportSmtpReply(TWkSmtpStates ResponseTo, int Code, const AnsiString& Response);

    bool FCheckRunning = false;  // from CheckUIDLs until the check's own handlers end it
    TMailCheck FCheck;
    int FCheckBoxes = 0;  // boxes and dialogs of a check open now
    std::unique_ptr<TMailStore> FStore;
    // The file of the mail being shown, named where a text too long to show is cut.
    AnsiString FShownFile;
    QTimer* FGridPaintTimer = nullptr;
    // While a message text arrives, what has arrived of a large one is written ahead.
    QTimer* FTextTimer = nullptr;
    QThread* FCommitThread = nullptr;  // a large mail's file being committed
    bool FPlayingNewMail = false;
    bool FSendActive = false;    // from SendMail until its task ends
    bool FSendReported = false;  // the running send's failure or success was shown
    int FSmtpDialogs = 0;        // boxes open from the SMTP client's events

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void BuildControls();
    void WireEvents();
    // Runs a handler unless the window has closed; an exception goes to the application object.
    template <class F>
    void Guard(F&& f);

    bool FClosed = false;
    bool FPlacedMaximized = false;
    QLabel* FStatusLabel = nullptr;
};

extern TForm1* Form1;
