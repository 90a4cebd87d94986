// Settings and address-book window: edits the module state in memory only; the main window's
// close handler writes the settings file.
#pragma once
#include "Controls.h"
#include "Forms.h"
#include "ModuleState.h"
#include "SysUtils.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

class TForm3 : public QDialog {
    Q_OBJECT
public:
    explicit TForm3(QWidget* parent = nullptr);

    QLabel* Label13;
    QPushButton* Button1;
    QLineEdit *Edit8, *Edit7, *Edit1, *Edit4, *Edit5, *Edit2, *Edit3, *Edit6;
    QCheckBox *CheckBox1, *CheckBox2, *CheckBox3;
    TRadioGroup* RadioGroup1;
    QLineEdit* Edit21;
    TUpDown* UpDown1;
    QLineEdit *Edit14, *Edit15, *Edit16, *Edit17, *Edit18, *Edit19;  // names, entries 1 to 6
    QLineEdit *Edit9, *Edit10, *Edit11, *Edit12, *Edit13, *Edit20;   // addresses, entries 1 to 6

    // Shows the window modally; raises EInvalidOperation "Cannot make a visible window modal"
    // when it is already visible.
    int ShowModal();

    void FormShow(QObject* Sender);
    void FormClose(QObject* Sender, TCloseAction& Action);
    void Button1Click(QObject* Sender);
    void CheckBox3Click(QObject* Sender);
    void UpDown1Click(QObject* Sender, TUDBtnType Button);

    QLineEdit* NameEdit(int index) const;
    QLineEdit* EmailEdit(int index) const;

public slots:
    void done(int r) override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

extern TForm3* Form3;
