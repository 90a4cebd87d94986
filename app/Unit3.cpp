/*
 * Builds the settings window in code: account and identity edits, the delete and HTML options, the
 * auto-check interval with its up-down, and six address-book rows. FormShow runs when the program
 * shows the window and copies the module state into the controls. FormClose runs from done as the
 * dialog ends and copies the edits and the browser choice back, padding the address lists first.
 * The delete option, the auto-check box and the interval bypass that step and write their module
 * state as soon as they change. Escape is swallowed, so only "&Luk" or the close box end the
 * dialog.
 */
#include "Unit3.h"

#include "AnsiText.h"
#include "Dialogs.h"

#include <QKeyEvent>
#include <QShowEvent>

TForm3* Form3 = nullptr;

namespace {
// MakeLabel puts this hint on every label it makes unless it is passed false. That includes each
// setting's label and the address-book headings.
const char* const ServerHint = "F.eks. pop3.example.com, smtp.example.com eller mail.example.net";

TLabel* MakeLabel(QWidget* parent, const char* text, int x, int y, bool hint = true) {
    auto* l = new TLabel(QString::fromUtf8(text), parent);
    l->move(x, y);
    if (hint) SetHint(l, Utf8ToAnsi(ServerHint));
    return l;
}

// The height of 21 matches the up-down placed beside Edit21.
QLineEdit* MakeEdit(QWidget* parent, const char* name, int x, int y, int w) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setGeometry(x, y, w, 21);
    return e;
}
}  // namespace

TForm3::TForm3(QWidget* parent) : QDialog(parent) {
    setObjectName("Form3");
    setWindowTitle(QString::fromUtf8("Opsætning"));
    // A tool window with a system menu and a minimise icon, fixed in size.
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(424, 654);
    setFont(ClassicFont(13, true));

    Label13 = MakeLabel(this, "Opsætning:", 8, 8, false);
    Label13->setObjectName("Label13");
    Button1 = new QPushButton(QString::fromUtf8("&Luk"), this);
    Button1->setObjectName("Button1");
    // Only "&Luk" and the close box close the window: Enter in an edit must not press it.
    Button1->setAutoDefault(false);
    Button1->setGeometry(340, 6, 75, 25);

    // lx is the label column, ex the edit column and ew the edit width. Each label sits 3 px lower
    // than its edit so their text lines up.
    const int lx = 8, ex = 184, ew = 232;
    int y = 40;
    // One row per setting: its label, its edit and the edit's hint (none where empty).
    auto field = [&](const char* label, const char* id, const char* hint, bool password = false) {
        MakeLabel(this, label, lx, y + 3);
        QLineEdit* e = MakeEdit(this, id, ex, y, ew);
        if (password) e->setEchoMode(QLineEdit::Password);
        if (*hint) SetHint(e, Utf8ToAnsi(hint));
        y += 26;
        return e;
    };
    Edit8 = field("Jeg hedder:", "Edit8", "Det navn modtageren ser");
    Edit7 = field("Min emailadresse:", "Edit7", "F.eks. navn@example.com");
    Edit1 = field("POP3 server:", "Edit1", "F.eks. pop3.example.com eller mail.example.net");
    Edit4 = field("Brugernavn - POP3:", "Edit4", "Oftest blot ens emailadresse");
    // The empty hint fails the `*hint` test, so the POP3 password edit gets no hint.
    Edit5 = field("Adgangskode - POP3:", "Edit5", "", true);
    Edit2 = field("SMTP server:", "Edit2", "F.eks. smtp.example.com eller mail.example.net");
    Edit3 = field("Brugernavn - SMTP:", "Edit3", "Behøves normalt ikke");
    Edit6 = field("Adgangskode - SMTP:", "Edit6", "Behøves normalt ikke", true);
    y += 8;  // a wider gap before the options

    MakeLabel(this, "Indstillinger:", lx, y, false);
    y += 20;
    CheckBox1 = new QCheckBox(QString::fromUtf8("Slet emails fra server når de hentes"), this);
    CheckBox1->setObjectName("CheckBox1");
    CheckBox1->setGeometry(lx, y, 400, 20);
    y += 22;
    CheckBox2 = new QCheckBox(QString::fromUtf8("Åben automatisk emails i HTML format"), this);
    CheckBox2->setObjectName("CheckBox2");
    CheckBox2->setGeometry(lx, y, 400, 20);
    y += 26;
    RadioGroup1 = new TRadioGroup(
        QString::fromUtf8("Visning af HTML email:"),
        {QString::fromUtf8("Internt vindue"), QString::fromUtf8("Brug standard internet browser")}, this);
    RadioGroup1->setObjectName("RadioGroup1");
    RadioGroup1->setGeometry(lx, y, 408, 76);
    // Index 0 (internal window) holds only until FormShow sets the index from UseExternalBrowser.
    RadioGroup1->SetItemIndex(0);
    y += 84;
    CheckBox3 = new QCheckBox(QString::fromUtf8("Kig jævnligt efter nye emails - hvert"), this);
    CheckBox3->setObjectName("CheckBox3");
    CheckBox3->setGeometry(lx, y, 290, 20);
    Edit21 = MakeEdit(this, "Edit21", 300, y, 40);
    Edit21->setText(QString::number(DefaultCheckMinutes));
    UpDown1 = new TUpDown(this);
    UpDown1->setObjectName("UpDown1");
    UpDown1->setGeometry(341, y, 16, 21);
    UpDown1->Min = MinCheckMinutes;
    UpDown1->Max = MaxCheckMinutes;
    UpDown1->Increment = CheckMinutesStep;
    // With Wrap off, the up-down stops at Min and Max instead of rolling over.
    UpDown1->Wrap = false;
    UpDown1->SetAssociate(Edit21);
    UpDown1->SetPosition(DefaultCheckMinutes);
    MakeLabel(this, "minut", 362, y + 3, false);
    y += 34;

    MakeLabel(this, "Adressebog:", lx, y);
    y += 20;
    MakeLabel(this, "Navn:", lx, y);
    MakeLabel(this, "Emailadresse:", 168, y);
    y += 18;
    // The four arrays run in parallel: entry k's name edit and address edit share one row, 25 px
    // below the row before. Their order must match NameEdit and EmailEdit, which FormShow and
    // FormClose index.
    QLineEdit** names[AddressBookSize] = {&Edit14, &Edit15, &Edit16, &Edit17, &Edit18, &Edit19};
    QLineEdit** mails[AddressBookSize] = {&Edit9, &Edit10, &Edit11, &Edit12, &Edit13, &Edit20};
    const char* nameIds[AddressBookSize] = {"Edit14", "Edit15", "Edit16", "Edit17", "Edit18", "Edit19"};
    const char* mailIds[AddressBookSize] = {"Edit9", "Edit10", "Edit11", "Edit12", "Edit13", "Edit20"};
    for (int k = 0; k < AddressBookSize; ++k) {
        *names[k] = MakeEdit(this, nameIds[k], lx, y, 152);
        *mails[k] = MakeEdit(this, mailIds[k], 168, y, 248);
        y += 25;
    }

    // The box is set before the handler is connected, so building the window writes nothing back
    // to DeleteFetchedMail.
    CheckBox1->setChecked(DeleteFetchedMail);
    // The choice counts at once, for the next check, also while the window is hidden.
    connect(CheckBox1, &QCheckBox::toggled, this, [](bool checked) { DeleteFetchedMail = checked; });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
    connect(CheckBox3, &QCheckBox::toggled, this, [this] { CheckBox3Click(CheckBox3); });
    // Each up-down click stores the new interval at once, not at close.
    UpDown1->OnClick = [this](QObject* s, TUDBtnType b) { UpDown1Click(s, b); };
    ShowTextFromStartIn(this);
}

QLineEdit* TForm3::NameEdit(int index) const {
    QLineEdit* const e[AddressBookSize] = {Edit14, Edit15, Edit16, Edit17, Edit18, Edit19};
    // An index outside 0 to AddressBookSize-1 gives nullptr.
    return index >= 0 && index < AddressBookSize ? e[index] : nullptr;
}

QLineEdit* TForm3::EmailEdit(int index) const {
    QLineEdit* const e[AddressBookSize] = {Edit9, Edit10, Edit11, Edit12, Edit13, Edit20};
    return index >= 0 && index < AddressBookSize ? e[index] : nullptr;
}

int TForm3::ShowModal() {
    if (isVisible()) throw EInvalidOperation("Cannot make a visible window modal");
    return RunModalWindow(this);
}

void TForm3::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Show events from the window system, such as a restore after minimising, are skipped.
    // Otherwise they would reload the controls over unsaved edits.
    if (event->spontaneous()) return;
    RunHandler([this] { FormShow(this); });
}

void TForm3::keyPressEvent(QKeyEvent* event) {
    // A dialog closes on Escape; this window closes by "&Luk" or its close box only.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TForm3::done(int r) {
    // FormClose ignores the action, and QDialog::done runs whatever the handler leaves in it.
    TCloseAction action = caHide;
    // FormClose runs before QDialog::done, so the module state holds the edited values by the time
    // ShowModal returns.
    RunHandler([&] { FormClose(this, action); });
    QDialog::done(r);
}

void TForm3::FormShow(QObject*) {
    SetEditText(Edit1, Pop3Server);
    SetEditText(Edit4, Pop3Username);
    SetEditText(Edit5, Pop3Password);
    SetEditText(Edit2, SmtpServer);
    SetEditText(Edit3, SmtpUsername);
    SetEditText(Edit6, SmtpPassword);
    SetEditText(Edit7, SmtpEmail);
    SetEditText(Edit8, SmtpName);
    for (int k = 0; k < AddressBookSize; ++k) {
        // A missing list, or one shorter than k+1 entries, leaves the row's edit empty.
        SetEditText(NameEdit(k), AddressNames && k < AddressNames->Count() ? AddressNames->Get(k) : "");
        SetEditText(EmailEdit(k), AddressEmails && k < AddressEmails->Count() ? AddressEmails->Get(k) : "");
    }
    // CheckBox2 is disabled again at every showing.
    CheckBox2->setEnabled(false);
    CheckBox3->setChecked(AutoCheckEnabled);  // runs CheckBox3Click when this changes the box
    UpDown1->SetPosition(AutoCheckMinutes);
    RadioGroup1->SetItemIndex(UseExternalBrowser ? 1 : 0);
    // These lines set the enabled state even when setChecked changed nothing and so ran no
    // CheckBox3Click.
    UpDown1->setEnabled(CheckBox3->isChecked());
    Edit21->setEnabled(CheckBox3->isChecked());
}

void TForm3::FormClose(QObject*, TCloseAction&) {
    Pop3Server = EditText(Edit1);
    Pop3Username = EditText(Edit4);
    Pop3Password = EditText(Edit5);
    SmtpServer = EditText(Edit2);
    SmtpUsername = EditText(Edit3);
    SmtpPassword = EditText(Edit6);
    SmtpEmail = EditText(Edit7);
    SmtpName = EditText(Edit8);
    // Both lists must exist. Each list is first padded with empty entries to AddressBookSize, so
    // Put at every k is in range; a list of 2 entries, for example, gains 4.
    if (AddressNames && AddressEmails) {
        while (AddressNames->Count() < AddressBookSize) AddressNames->Add("");
        while (AddressEmails->Count() < AddressBookSize) AddressEmails->Add("");
        for (int k = 0; k < AddressBookSize; ++k) {
            AddressNames->Put(k, EditText(NameEdit(k)));
            AddressEmails->Put(k, EditText(EmailEdit(k)));
        }
        // The callback runs only when the address book was written.
        if (OnAddressBookChanged) OnAddressBookChanged();
    }
    // Unlike the check boxes, the browser choice is read only here, when the dialog ends.
    UseExternalBrowser = RadioGroup1->ItemIndex() == 1;
}

void TForm3::Button1Click(QObject*) { Form3->close(); }

void TForm3::CheckBox3Click(QObject*) {
    bool checked = CheckBox3->isChecked();
    UpDown1->setEnabled(checked);
    Edit21->setEnabled(checked);
    AutoCheckEnabled = checked;
    // Both flags follow the box, and the callback after them sees the new values.
    SkipNextTick = checked;
    if (OnAutoCheckEnabledChanged) OnAutoCheckEnabledChanged();
}

void TForm3::UpDown1Click(QObject*, TUDBtnType) {
    // The value is taken from the up-down's position, not from the text in Edit21.
    AutoCheckMinutes = UpDown1->Position();
    if (OnAutoCheckMinutesChanged) OnAutoCheckMinutesChanged();
}
