/*
 * Implements the main window: it builds every control at fixed pixel positions, connects their
 * signals and the two mail clients' callbacks to the handler methods, and drives start-up and
 * shutdown around the shared module state. Start-up runs from the constructor into FormCreate,
 * which places the window, locks the mail folder, creates the data folders, reads the settings and
 * fills the stored-mail grid from the mail store's index lists. Click, tick, selection and
 * client-event handlers all check FClosed, so once FormClose or the destructor sets it they are
 * dropped. FormClose writes the settings, reports what could not be saved and releases the module
 * lists, so it has to come last.
 */
#include "Unit1.h"

#include "AnsiText.h"
#include "Forms.h"
#include "HeaderText.h"
#include "IniFiles.h"
#include "SecretStore.h"
#include "Unit3.h"
#include "WkUtils.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QPrinter>
#include <QScreen>
#include <QTextDocument>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The first TForm1 constructed claims this pointer, and only that window sets and clears the
// settings-window callbacks.
TForm1* Form1 = nullptr;

namespace {
// Draws a 32 x 32 envelope: a rectangle with two lines from its top corners meeting at (16, 18).
// The same icon serves the window and the tray.
QIcon MakeMailIcon() {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 60, 120), 2));
    p.setBrush(QColor(250, 240, 200));
    p.drawRect(3, 8, 26, 17);
    p.drawLine(3, 8, 16, 18);
    p.drawLine(29, 8, 16, 18);
    return QIcon(pm);
}

// Why the settings file could not be written, for the box at closing.
AnsiString WriteFailureReason(int Err) {
    // 0 means the exception carried no system error code; codes not listed fall back to the C
    // library's own text.
    switch (Err) {
    case ENOSPC:
        return Utf8ToAnsi("disken er fuld");
    case EDQUOT:
        return Utf8ToAnsi("din diskkvote er brugt op");
    case EROFS:
        return Utf8ToAnsi("mappen er skrivebeskyttet");
    case EACCES:
    case EPERM:
        return Utf8ToAnsi("programmet må ikke skrive i mappen");
    case EFBIG:
        return Utf8ToAnsi("filen er for stor");
    case EIO:
        return Utf8ToAnsi("fejl på disken");
    case 0:
        return Utf8ToAnsi("ukendt fejl");
    default:
        return std::strerror(Err);
    }
}

AnsiString SettingsNotSavedText(const AnsiString& Reason) {
    return Utf8ToAnsi("Indstillingerne kunne ikke gemmes i ") + Utf8ToAnsi(SettingsFileName().c_str()) + " (" + Reason +
           Utf8ToAnsi(").\n\rFilen er ikke ændret, og programmet lukkes uden at gemme dem.");
}

// The new passwords that could not be saved, by their settings keys.
AnsiString PasswordsNotSavedText(const std::vector<AnsiString>& Keys) {
    // Keys are joined with " og "; "pop3Password", compared case-insensitively, names POP3 and any
    // other key names SMTP. With both keys the text names "POP3 og SMTP" and takes the plural
    // wording, since one is true only for a single key.
    AnsiString which;
    for (const AnsiString& k : Keys) {
        if (!which.empty()) which += " og ";
        which += SameText(k, "pop3Password") ? "POP3" : "SMTP";
    }
    const bool one = Keys.size() == 1;
    return Utf8ToAnsi(one ? "Den nye adgangskode til " : "De nye adgangskoder til ") + which +
           Utf8ToAnsi(" kunne ikke gemmes, fordi nøglen ") + Utf8ToAnsi(SecretStore::KeyFilePath().c_str()) +
           Utf8ToAnsi(" ikke kan bruges.\n\r") +
           Utf8ToAnsi(one ? "Den gemte adgangskode er uændret." : "De gemte adgangskoder er uændrede.");
}
}  // namespace

// Gives an empty summary when there is no main window or no POP3 client, for instance after the
// destructor nulled the client.
TMessageSummary ReadMessageSummary() {
    return ReadMessageSummaryOf(Form1 && Form1->WkPop3Client1 ? Form1->WkPop3Client1->Message() : nullptr);
}

// Subject and sender go through PrepareHeaderText and the date through FormatMailDate; a null
// message leaves all three empty.
TMessageSummary ReadMessageSummaryOf(TWkMailMessage* Message) {
    TMessageSummary s;
    if (!Message) return s;
    s.Subject = PrepareHeaderText(Message->Subject);
    s.Sender = PrepareHeaderText(Message->From);
    s.Date = FormatMailDate(Message->Date);
    return s;
}

// Uses the application's box when an Application exists and the standalone dialog when there is
// none.
void ShowErrorBox(const AnsiString& Text) {
    if (Application)
        Application->MessageBox(Text, ErrorBoxTitle, MB_OK);
    else
        MessageBoxDlg(Text, ErrorBoxTitle, MB_OK);
}

// Once FClosed is set the handler is skipped entirely; otherwise it runs through RunHandler, the
// same wrapper the constructor uses for the create handler.
template <class F>
void TForm1::Guard(F&& f) {
    if (!FClosed) RunHandler(f);
}

// The controls must exist before WireEvents connects them, and FormCreate comes last because it
// uses the timer, the grids and the address buttons.
TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    if (!Form1) Form1 = this;
    BuildControls();
    WireEvents();
    if (Form1 == this) {
        OnAddressBookChanged = [this] { ShowAddressBook(); };
        OnAutoCheckEnabledChanged = [this] { Timer1->SetEnabled(AutoCheckEnabled); };
        // The product is taken in 64 bits: 5 minutes gives 300000 milliseconds and the default 120
        // gives 7200000.
        OnAutoCheckMinutesChanged = [this] { Timer1->SetInterval(int64_t(AutoCheckMinutes) * MillisecondsPerMinute); };
    }
    // The create handler runs while the window is made; what it raises is shown and the
    // window is still created.
    RunHandler([this] { FormCreate(this); });
}

TForm1::~TForm1() {
    // Events queued for the clients must not reach a half-destroyed window.
    FClosed = true;
    // A mail's file being committed is left in place (it is not in the index: its number is
    // used again).
    if (FCommitThread) FCommitThread->wait();
    // Both clients are created without an owner in BuildControls, so the window deletes them here;
    // they are nulled so ReadMessageSummary finds no client while Form1 still points here.
    delete WkPop3Client1;
    delete WkSmtpClient1;
    WkPop3Client1 = nullptr;
    WkSmtpClient1 = nullptr;
    // Only the window that claimed Form1 releases it and empties the callbacks, so the settings
    // window stops reaching a destroyed window.
    if (Form1 == this) {
        Form1 = nullptr;
        OnAddressBookChanged = OnAutoCheckEnabledChanged = OnAutoCheckMinutesChanged = nullptr;
    }
}

// Reads entry k of both lists for k from 0 to 5, so both lists must hold AddressBookSize entries,
// as ReadSettings leaves them; the name becomes the caption and the address the hint.
void TForm1::ShowAddressBook() {
    for (int k = 0; k < AddressBookSize; ++k) {
        AddressButton(k)->setText(AnsiToQt(AddressNames->Get(k)));
        SetHint(AddressButton(k), AddressEmails->Get(k));
    }
}

// Checks the pairs in order and stops at the first empty value: its message is shown, the settings
// window opens modally and true tells the caller to stop; false means every value was set.
bool TForm1::AskForMissingSetting(std::initializer_list<std::pair<const AnsiString*, const char*>> Required) {
    for (const auto& [value, text] : Required)
        if (value->empty()) {
            MessageDlg(Utf8ToAnsi(text), mtError, mbOK);
            Form3->ShowModal();
            return true;
        }
    return false;
}

// Every control gets a fixed pixel position inside the fixed 790 x 551 client area and a parent,
// either the window or a group box; the two mail clients are made without one.
void TForm1::BuildControls() {
    setObjectName("Form1");
    setWindowTitle("Vellumo 1.06");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(790, 551);
    // MS Sans Serif, 11 pixels; labels bold, 13 pixels.
    const QFont base = ClassicFont(11, false);
    setFont(base);
    const QFont bold = ClassicFont(13, true);

    // A null parent means the window itself; when a group box is passed, the coordinates are
    // relative to that box.
    auto label = [&](const char* name, const char* text, int x, int y, QWidget* parent) {
        auto* l = new TLabel(QString::fromUtf8(text), parent ? parent : this);
        l->setObjectName(name);
        l->setFont(bold);
        l->move(x, y);
        return l;
    };
    auto button = [&](const char* name, const char* text, int x, int y, int w, QWidget* parent) {
        auto* b = new QPushButton(QString::fromUtf8(text), parent ? parent : this);
        b->setObjectName(name);
        b->setGeometry(x, y, w, 23);
        b->setFont(base);  // never bold from a bold group around it
        return b;
    };
    auto edit = [&](const char* name, int x, int y, int w) {
        auto* e = new QLineEdit(this);
        e->setObjectName(name);
        e->setGeometry(x, y, w, 21);
        e->setReadOnly(true);
        return e;
    };
    auto groupBox = [&](const char* name, const char* title, int y, int h) {
        auto* g = new QGroupBox(QString::fromUtf8(title), this);
        g->setObjectName(name);
        g->setGeometry(534, y, 248, h);
        g->setFont(bold);
        return g;
    };
    // Both grids start with a header row and one empty row; FormCreate later sizes the stored-mail
    // grid to its content.
    auto grid = [&](const char* name, int y, int w0, int w1, int w2) {
        auto* g = new TStringGrid(this);
        g->setObjectName(name);
        g->SetColCount(3);
        g->SetRowCount(2);
        g->SetColWidth(0, w0);
        g->SetColWidth(1, w1);
        g->SetColWidth(2, w2);
        g->SetDefaultRowHeight(14);
        g->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        g->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        g->setGeometry(8, y, 518, 124);
        return g;
    };

    // New and stored mails.
    Label3 = label("Label3", "Nye emails:", 8, 6, nullptr);
    // Placed 8 pixels right of the preceding label's right edge, so the count follows its caption
    // whatever that caption's width.
    Label10 = label("Label10", "?", Label3->geometry().right() + 8, 6, nullptr);
    StringGrid1 = grid("StringGrid1", 24, 99, 181, 217);
    Label8 = label("Label8", "Gamle emails:", 8, 152, nullptr);
    Label9 = label("Label9", "0", Label8->geometry().right() + 8, 152, nullptr);
    StringGrid2 = grid("StringGrid2", 170, 100, 181, 216);

    // The shown message.
    Label5 = label("Label5", "Dato:", 8, 303, nullptr);
    Edit3 = edit("Edit3", 84, 300, 210);  // wide enough for a whole Date header
    Edit3->setEnabled(false);
    Label6 = label("Label6", "Afsender:", 8, 327, nullptr);
    Edit4 = edit("Edit4", 84, 324, 442);
    SetHint(Edit4, Utf8ToAnsi("Indtast emailadresser, adskilt med semikolon"));
    Label7 = label("Label7", "Emne:", 8, 351, nullptr);
    Edit5 = edit("Edit5", 84, 348, 442);
    SetHint(Edit5, Utf8ToAnsi("Indtast emnet for denne email"));
    RichEdit1 = new QPlainTextEdit(this);
    RichEdit1->setObjectName("RichEdit1");
    RichEdit1->setGeometry(8, 374, 518, 152);
    RichEdit1->setReadOnly(true);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The built-in menu is replaced by PopupMenu1, which WireEvents opens at the click point.
    RichEdit1->setContextMenuPolicy(Qt::CustomContextMenu);

    // Right column.
    GroupBox1 = groupBox("GroupBox1", "Hent email:", 4, 104);
    Button11 = button("Button11", "Kig efter ny email", 8, 20, 232, GroupBox1);
    Button7 = button("Button7", "Vis som HTML", 8, 48, 112, GroupBox1);
    Button7->setEnabled(false);
    Button12 = button("Button12", "Udskriv", 128, 48, 112, GroupBox1);
    ProgressBar1 = new TProgressBar(GroupBox1);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setGeometry(8, 78, 232, 16);
    ProgressBar1->SetMax(100);
    ProgressBar1->SetPosition(0);

    GroupBox2 = groupBox("GroupBox2", "Send email:", 112, 80);
    Button2 = button("Button2", "Skriv email", 8, 20, 112, GroupBox2);
    Button5 = button("Button5", "Send Email", 128, 20, 112, GroupBox2);
    Button5->setEnabled(false);
    Button6 = button("Button6", "Vis sendte emails", 8, 48, 112, GroupBox2);
    Button9 = button("Button9", "Annuller email", 128, 48, 112, GroupBox2);
    Button9->setEnabled(false);

    GroupBox3 = groupBox("GroupBox3", "Adresseliste:", 196, 80);
    // Names and slots are in address-book order and must match AddressButton's array. Button k
    // sits in column k % 3 and row k / 3, so k = 4 goes to x = 86, y = 48.
    const char* names[AddressBookSize] = {"Button13", "Button15", "Button16", "Button17", "Button19", "Button1"};
    QPushButton** btnSlots[AddressBookSize] = {&Button13, &Button15, &Button16, &Button17, &Button19, &Button1};
    for (int k = 0; k < AddressBookSize; ++k) {
        *btnSlots[k] = button(names[k], "", 8 + (k % 3) * 78, 20 + (k / 3) * 28, 74, GroupBox3);
        (*btnSlots[k])->setEnabled(false);
    }

    Label4 = label("Label4", "Vedhæftede filer:", 534, 282, nullptr);
    ListBox5 = new QListWidget(this);
    ListBox5->setObjectName("ListBox5");
    ListBox5->setGeometry(534, 300, 248, 110);
    Button3 = button("Button3", "Vedlæg filer i email", 534, 414, 248, nullptr);
    Button3->setEnabled(false);
    Button14 = button("Button14", "Fjern markerede fil", 534, 440, 248, nullptr);
    Button14->setEnabled(false);

    GroupBox4 = groupBox("GroupBox4", "Opsætning:", 468, 58);
    Button18 = button("Button18", "Email", 8, 24, 112, GroupBox4);
    Button8 = button("Button8", "Printer", 128, 24, 112, GroupBox4);
    // Of all buttons only these two are bold.
    Button18->setFont(ClassicFont(11, true));
    Button8->setFont(ClassicFont(11, true));

    Button4 = button("Button4", "Button4", 0, 0, 75, nullptr);
    Button4->setVisible(false);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setGeometry(0, 531, 790, 20);
    StatusBar1->setSizeGripEnabled(false);
    // Plain-text format keeps a status text that contains markup from being rendered as rich text.
    FStatusLabel = new QLabel(StatusBar1);
    FStatusLabel->setTextFormat(Qt::PlainText);
    StatusBar1->addWidget(FStatusLabel, 1);
    SetStatusText("Klar");

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Markeralt1 = PopupMenu1->addAction(QString::fromUtf8("&Marker alt"));
    Markeralt1->setObjectName("Markeralt1");
    Kopiertekst1 = PopupMenu1->addAction(QString::fromUtf8("&Kopier markeret tekst"));
    Kopiertekst1->setObjectName("Kopiertekst1");

    Timer1 = new TTimer(this);
    Timer1->setObjectName("Timer1");
    // Stays off until FormCreate has read AutoCheckEnabled from the settings.
    Timer1->SetEnabled(false);

    ImageList1.push_back(MakeMailIcon());
    setWindowIcon(ImageList1.front());
    TrayIcon1 = new QSystemTrayIcon(ImageList1.front(), this);
    TrayIcon1->setObjectName("TrayIcon1");
    // Shown only when a notification area exists; changeEvent hides the minimised window only
    // while this icon is visible.
    if (QSystemTrayIcon::isSystemTrayAvailable()) TrayIcon1->show();

    PrinterSetupDialog1 = std::make_unique<TPrinterSetupDialog>(this);
    PrintDialog1 = std::make_unique<TPrintDialog>(this);
    OpenDialog1 = std::make_unique<TOpenDialog>(this);

    WkPop3Client1 = new TWkPop3Client;
    WkPop3Client1->Name = "WkPop3Client1";
    WkPop3Client1->SetIdleTimeout(2000);
    WkPop3Client1->SetTimerInterval(500);
    WkPop3Client1->EncryptedLogon = false;
    WkSmtpClient1 = new TWkSmtpClient;
    WkSmtpClient1->Name = "WkSmtpClient1";
    WkSmtpClient1->SetIdleTimeout(10000);
    WkSmtpClient1->SetTimerInterval(500);
    WkSmtpClient1->XMailer = "Wirekit " + WkShortVersion();
    // Checked because Message() can be null, which ReadMessageSummary also allows for.
    if (WkSmtpClient1->Message()) WkSmtpClient1->Message()->ContentTransferEncoding = em7Bit;
    for (TWkSockControl* c :
         {static_cast<TWkSockControl*>(WkPop3Client1), static_cast<TWkSockControl*>(WkSmtpClient1)}) {
        c->DebugLog.SetEnabled(false);
        c->DebugLog.SetFileName("debug.log");
        c->EventLog.SetEnabled(false);
        c->EventLog.SetFileName("event.log");
    }
    ShowTextFromStartIn(this);
}

void TForm1::WireEvents() {
    // Each button's handler receives the button itself as its sender, and the member pointer picks
    // the handler.
    auto click = [this](QPushButton* b, void (TForm1::*h)(QObject*)) {
        connect(b, &QPushButton::clicked, this, [this, b, h] { Guard([&] { (this->*h)(b); }); });
    };
    click(Button11, &TForm1::Button11Click);
    click(Button7, &TForm1::Button7Click);
    click(Button12, &TForm1::Button12Click);
    click(Button2, &TForm1::Button2Click);
    click(Button5, &TForm1::Button5Click);
    click(Button6, &TForm1::Button6Click);
    click(Button9, &TForm1::Button9Click);
    click(Button13, &TForm1::Button13Click);
    click(Button15, &TForm1::Button15Click);
    click(Button16, &TForm1::Button16Click);
    click(Button17, &TForm1::Button17Click);
    click(Button19, &TForm1::Button19Click);
    click(Button1, &TForm1::Button1Click);
    click(Button3, &TForm1::Button3Click);
    click(Button14, &TForm1::Button14Click);
    click(Button18, &TForm1::Button18Click);
    click(Button8, &TForm1::Button8Click);
    click(Button4, &TForm1::Button4Click);
    connect(ListBox5, &QListWidget::itemClicked, this, [this] { Guard([&] { ListBox5Click(ListBox5); }); });
    connect(Markeralt1, &QAction::triggered, this, [this] { Guard([&] { Markeralt1Click(Markeralt1); }); });
    connect(Kopiertekst1, &QAction::triggered, this, [this] { Guard([&] { Kopiertekst1Click(Kopiertekst1); }); });
    // The context menu itself is not gated on FClosed; its two actions are, through Guard.
    connect(RichEdit1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(RichEdit1->viewport()->mapToGlobal(pos)); });
    // can is passed by reference through Guard, so the handler can still refuse the selection.
    StringGrid1->OnSelectCell = [this](QObject* s, int c, int r, bool& can) {
        Guard([&] { StringGrid1SelectCell(s, c, r, can); });
    };
    StringGrid2->OnSelectCell = [this](QObject* s, int c, int r, bool& can) {
        Guard([&] { StringGrid2SelectCell(s, c, r, can); });
    };
    Timer1->OnTimer = [this](QObject* s) { Guard([&] { Timer1Timer(s); }); };
    // Brings back a window that changeEvent hid on minimising; this path is not gated on FClosed.
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason) {
        showNormal();
        raise();
        activateWindow();
    });

    // Client events: dropped once the window has closed. Exceptions are not caught here:
    // the socket layer's notification handling passes them on.
    WkPop3Client1->OnResponse = [this](auto&&... a) {
        if (!FClosed) WkPop3Client1Response(a...);
    };
    WkPop3Client1->OnProgress = [this](auto&&... a) {
        if (!FClosed) WkPop3Client1Progress(a...);
    };
    WkPop3Client1->OnMessage = [this](auto&&... a) {
        if (!FClosed) WkPop3Client1Message(a...);
    };
    WkPop3Client1->OnMultiLineResponse = [this](auto&&... a) {
        if (!FClosed) WkPop3Client1MultiLineResponse(a...);
    };
    WkPop3Client1->OnTaskComplete = [this](auto&&... a) {
        if (!FClosed) WkPop3Client1TaskComplete(a...);
    };
    WkPop3Client1->OnError = [this](auto&&... a) {
        if (!FClosed) WkPop3Client1Error(a...);
    };
    WkSmtpClient1->OnConnectError = [this](auto&&... a) {
        if (!FClosed) WkSmtpClient1ConnectError(a...);
    };
    WkSmtpClient1->OnProgress = [this](auto&&... a) {
        if (!FClosed) WkSmtpClient1Progress(a...);
    };
    WkSmtpClient1->OnResponse = [this](auto&&... a) {
        if (!FClosed) WkSmtpClient1Response(a...);
    };
    WkSmtpClient1->OnStateChange = [this](auto&&... a) {
        if (!FClosed) WkSmtpClient1StateChange(a...);
    };
    WkSmtpClient1->OnError = [this](auto&&... a) {
        if (!FClosed) WkSmtpClient1Error(a...);
    };
    WkSmtpClient1->OnIdleTimeout = [this](auto&&... a) {
        if (!FClosed) WkSmtpClient1IdleTimeout(a...);
    };
    // Multi-line replies and the posted task end, so that a refusal or a lost connection
    // during a send is always reported.
    WkSmtpClient1->OnMultiLineResponse = [this](auto&&... a) {
        if (!FClosed) WkSmtpClient1MultiLineResponse(a...);
    };
    WkSmtpClient1->OnTaskComplete = [this](auto&&... a) {
        if (!FClosed) WkSmtpClient1TaskComplete(a...);
    };
    WkPop3Client1->OnStateChange = [this](auto&&... a) {
        if (!FClosed) WkPop3Client1StateChange(a...);
    };
}

// Null for an index outside 0 to 5; index 5 gives Button1, the last button in book order.
QPushButton* TForm1::AddressButton(int index) const {
    QPushButton* const b[AddressBookSize] = {Button13, Button15, Button16, Button17, Button19, Button1};
    return index >= 0 && index < AddressBookSize ? b[index] : nullptr;
}

// The raw bytes are kept in a dynamic property beside the converted text, so StatusText returns
// exactly what was set rather than a round trip through QString.
void TForm1::SetStatusText(const AnsiString& Text) {
    FStatusLabel->setText(AnsiToQt(Text));
    FStatusLabel->setProperty("vellumoText", QByteArray(Text.data(), qsizetype(Text.size())));
}

AnsiString TForm1::StatusText() const {
    QByteArray b = FStatusLabel->property("vellumoText").toByteArray();
    return AnsiString(b.constData(), size_t(b.size()));
}

// A screen 800 pixels wide gets the window maximised at the top; any other width centres it on the
// available area. On a 1024 x 768 desktop at the origin, outerW 790 gives x = 117 and outerH 578
// gives y = 95.
void TForm1::PlaceWindow(int ScreenWidth) {
    if (ScreenWidth == 800) {
        move(x(), 0);
        setWindowState(Qt::WindowMaximized);
        FPlacedMaximized = true;
        return;
    }
    FPlacedMaximized = false;
    setWindowState(Qt::WindowNoState);
    // The client area is fixed at 790 x 551; the frame makes up the outer 578 pixels.
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect desk = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    int outerH = 578;
    // The wider of the frame and client widths is used, so a frame without its border yet still
    // counts at least the client's 790.
    int outerW = frameGeometry().width() > width() ? frameGeometry().width() : width();
    move(desk.x() + (desk.width() - outerW) / 2, desk.y() + (desk.height() - outerH) / 2);
}

void TForm1::FormCreate(QObject*) {
    // Placement.
    QScreen* screen = QGuiApplication::primaryScreen();
    // With no primary screen a width of 1024 is assumed, which leads to centring.
    PlaceWindow(screen ? screen->geometry().width() : 1024);
    RichEdit1->clear();
    // Program folder.
    AppDir = ExtractFilePath(ProgramFileName());
    // The store works directly on the four module index lists, so what it loads is what the grids
    // and the rest of the program see.
    FStore = std::make_unique<TMailStore>(AppDir, DatesList, SendersList, SubjectsList, UidlList);
    FStore->OnStep = [this](const char* Point) { FetchStep(Point); };
    // One program per mail folder: a second one on it writes nothing, not even at closing.
    auto refused = [this] {
        if (FStore->LockFolder()) return false;
        MessageBoxDlg(Utf8ToAnsi("Vellumo kører allerede"), "Vellumo", MB_OK);
        FClosed = true;
        if (Application) Application->Terminate();
        return true;
    };
    // This first check runs only when the mail folder already exists; the folders are then created
    // and the check is repeated below.
    if (DirectoryExists(FStore->MailDir()) && refused()) return;
    // Data folders.
    for (const char* name :
         {MailStoreNames::AttachmentsFolder, MailStoreNames::MailFolder, MailStoreNames::SentFolder}) {
        AnsiString path = AppDir + name;
        if (!DirectoryExists(path) && !CreateDir(path)) {
            // The path's bytes are a UTF-8 file name; the box shows Windows-1252 text.
            AnsiString text = Utf8ToAnsi("Kan ikke oprette ") + Utf8ToAnsi(path.c_str()) + " !!";
            MessageBoxDlg(text, ErrorBoxTitle, MB_OK | MB_ICONERROR);
            if (Application) Application->Terminate();
        }
    }
    if (refused()) return;  // a second start that made the folder at the same moment
    // The status text is 8-point bold, set on both the bar and its label.
    QFont sf = StatusBar1->font();
    sf.setPointSize(8);
    sf.setBold(true);
    StatusBar1->setFont(sf);
    FStatusLabel->setFont(sf);
    // Settings.
    TIniFile ini(SettingsFileName());
    if (ini.Unreadable())
        MessageBoxDlg(Utf8ToAnsi("Indstillingsfilen ") + Utf8ToAnsi(SettingsFileName().c_str()) +
                          Utf8ToAnsi(" kan ikke læses. Standardindstillingerne bruges, og filen ændres ikke, "
                                     "når programmet lukkes."),
                      ErrorBoxTitle, MB_OK | MB_ICONERROR);
    ReadSettings(ini);
    // The timer follows the settings just read, with the same conversion as
    // OnAutoCheckMinutesChanged.
    Timer1->SetEnabled(AutoCheckEnabled);
    Timer1->SetInterval(int64_t(AutoCheckMinutes) * MillisecondsPerMinute);
    ShowAddressBook();
    // Header rows.
    const char* heads[4] = {"Dato", "Afsender", "Emne", "UIDL"};
    for (int c = 0; c < 4; ++c) {
        StringGrid1->SetCell(c, 0, heads[c]);
        StringGrid2->SetCell(c, 0, heads[c]);
    }
    // Index files. What a killed write left is removed first; the unique ids decide the
    // number of stored mails and the other lists follow them.
    FStore->RemoveLeftovers(SettingsFileName());
    FStore->Load();
    TStringList* lists[4] = {DatesList, SendersList, SubjectsList, UidlList};
    // Stored mails, oldest first.
    StoredMailCount = UidlList->Count();
    // One header row, one row per stored mail and one spare row: 3 stored mails give 5 rows, with
    // the mails in rows 1 to 3.
    StringGrid2->SetRowCount(StoredMailCount + 2);
    for (int i = 0; i < StoredMailCount; ++i)
        for (int c = 0; c < 4; ++c) StringGrid2->SetCell(c, i + 1, lists[c]->Get(i));
    // adjustSize lets the label grow with the number of digits.
    Label9->setText(QString::number(StoredMailCount));
    Label9->adjustSize();
}

void TForm1::FormClose(QObject*, TCloseAction&) {
    // From here on no client event or tick reaches the module state, also while a box below
    // is open, and nothing reaches the lists once they are released.
    FClosed = true;
    Timer1->SetEnabled(false);
    // The settings never hold up the closing: what cannot be written is said, and the
    // program ends with the old file as it was.
    AnsiString note;
    try {
        // Written is false when the file was unreadable at start, and then nothing is noted; on
        // success only unsaved passwords produce a note.
        const TSettingsWritten written = WriteSettings();
        if (!written.PasswordsNotSaved.empty()) note = PasswordsNotSavedText(written.PasswordsNotSaved);
    } catch (const EIniFileUnreadable&) {
        note = SettingsNotSavedText(Utf8ToAnsi("filen kan ikke længere læses"));
    } catch (const Exception& e) {
        // OsError is turned into text by WriteFailureReason; 0 gives its generic text.
        note = SettingsNotSavedText(WriteFailureReason(e.OsError));
    } catch (const std::exception& e) {
        note = SettingsNotSavedText(e.what());
    }
    if (!note.empty()) {
        // A box would hold up the end of the desktop session; then the note goes to the log.
        if (Application && Application->EndRequested())
            std::fprintf(stderr, "vellumo: %s\n", AnsiToQt(note).toUtf8().constData());
        else
            MessageBoxDlg(note, ErrorBoxTitle, MB_OK | MB_ICONERROR);
    }
    // Comes last because WriteSettings reads the address lists; after this no list may be touched,
    // which FClosed above ensures for the handlers.
    FreeModuleLists();
}

// A second close after FClosed is set, as after a refused start, is accepted at once without
// running FormClose again.
void TForm1::closeEvent(QCloseEvent* event) {
    if (FClosed) {
        event->accept();
        return;
    }
    TCloseAction action = caFree;
    try {
        FormClose(this, action);
    } catch (...) {
        // Only a fault of the program itself gets here: the window stays open.
        event->ignore();
        if (Application) Application->HandleException();
        return;
    }
    // An action of caNone from FormClose keeps the window open.
    if (action == caNone) {
        event->ignore();
        return;
    }
    event->accept();
    // Closing the main window ends the program, also while the HTML window is open.
    if (Application) Application->Terminate();
}

// The hide is queued so that it runs after this state change has been handled rather than inside
// it.
void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    // Without a notification area the window just minimises, or it could never come back.
    if ((windowState() & Qt::WindowMinimized) && QSystemTrayIcon::isSystemTrayAvailable() && TrayIcon1->isVisible())
        QMetaObject::invokeMethod(
            this, [this] { hide(); }, Qt::QueuedConnection);
}

void TForm1::Button8Click(QObject*) { PrinterSetupDialog1->Execute(); }

void TForm1::Button12Click(QObject*) {
    if (PrintDialog1->Execute()) PrintMessageText(Printer());
}

// Lays the message text out as a QTextDocument on the printer and paints it page by page; a
// painter that cannot begin raises EInOutError.
void TForm1::PrintMessageText(QPrinter& printer) {
    printer.setDocName(AnsiToQt(Utf8ToAnsi("Udskriver email")));
    printer.setFullPage(false);
    QTextDocument doc;
    // The window's font is sized in screen pixels; on the printer's far denser device pixels
    // it would come out microscopic, so print it at the same size in points.
    QFont font = RichEdit1->font();
    if (font.pixelSize() > 0) {
        int dpi = RichEdit1->logicalDpiY() > 0 ? RichEdit1->logicalDpiY() : 96;
        // For example, 11 pixels at 96 dpi become 11 * 72 / 96 = 8.25 points.
        font.setPointSizeF(font.pixelSize() * 72.0 / dpi);
    }
    doc.setDefaultFont(font);
    doc.setPlainText(RichEdit1->toPlainText());
    doc.documentLayout()->setPaintDevice(&printer);
    QRectF page = printer.pageRect(QPrinter::DevicePixel);
    // Moved to the origin so that page p covers document y from p page heights onward.
    page.moveTo(0, 0);
    // An explicit page size keeps QTextDocument from adding page numbers.
    doc.setPageSize(page.size());
    QPainter painter;
    if (!painter.begin(&printer)) throw EInOutError("Printing failed");
    // An empty text still prints one page.
    int pages = doc.pageCount() < 1 ? 1 : doc.pageCount();
    for (int p = 0; p < pages; ++p) {
        if (p > 0) printer.newPage();
        painter.save();
        // Page p is shifted up by p page heights and clipped to its own slice: with a 1000-pixel
        // page, page 2 draws document y 2000 to 3000.
        painter.translate(0, -page.height() * p);
        QRectF clip(0, page.height() * p, page.width(), page.height());
        QAbstractTextDocumentLayout::PaintContext ctx;
        ctx.clip = clip;
        // Text is drawn in black whatever the window's palette.
        ctx.palette.setColor(QPalette::Text, Qt::black);
        painter.setClipRect(clip);
        doc.documentLayout()->draw(&painter, ctx);
        painter.restore();
    }
    painter.end();
}

void TForm1::Button18Click(QObject*) { Form3->ShowModal(); }

void TForm1::Markeralt1Click(QObject*) { RichEdit1->selectAll(); }

void TForm1::Kopiertekst1Click(QObject*) { RichEdit1->copy(); }

void TForm1::Button4Click(QObject*) {}
