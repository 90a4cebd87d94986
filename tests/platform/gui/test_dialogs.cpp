// Message boxes and the open dialog, through the test responder and as real windows.
#include "Dialogs.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Dialogs, MessageDialogTitlesButtonsAndResults) {
    // The responder stands in for real windows: it answers from Answers in order and logs each
    // request in Calls.
    TScopedResponder r;
    r.Answers = {mrNo, mrCancel};
    EXPECT_EQ(MessageDlg("Er du sikker?\n\rTryk", mtWarning, mbYes | mbNo, 0), mrNo);
    EXPECT_EQ(MessageDlg("closed", mtWarning, mbYes | mbNo, 0), mrCancel);
    // With Answers used up, an OK box gives mrOk and MessageBoxDlg gives IDOK.
    EXPECT_EQ(MessageDlg("Fejl", mtError, mbOK, 0), mrOk);
    EXPECT_EQ(MessageBoxDlg("Serveren er nede", "Programfejl", MB_OK), IDOK);
    ASSERT_EQ(r.Calls.size(), 4u);
    // The caption comes from the message type, mtWarning giving Warning and mtError giving Error.
    EXPECT_EQ(r.Calls[0].caption, "Warning");
    EXPECT_EQ(r.Calls[0].text, "Er du sikker?\n\rTryk");  // kept as given
    EXPECT_EQ(r.Calls[0].buttons, (std::vector<AnsiString>{"&Yes", "&No"}));
    EXPECT_EQ(r.Calls[2].caption, "Error");
    EXPECT_EQ(r.Calls[2].buttons, (std::vector<AnsiString>{"OK"}));
    EXPECT_EQ(r.Calls[3].kind, TDialogRequest::MessageBox);
    EXPECT_EQ(r.Calls[3].caption, "Programfejl");
    EXPECT_EQ(r.Texts(TDialogRequest::MessageBox), std::vector<AnsiString>{"Serveren er nede"});
}

TEST(Dialogs, DisplayTextTurnsEveryBreakIntoOne) {
    // Each of LF CR, CR LF, lone CR and lone LF becomes one LF; in the second case LF CR then LF
    // gives two.
    EXPECT_EQ(DisplayText("a\n\rb\r\nc\rd\ne"), "a\nb\nc\nd\ne");
    EXPECT_EQ(DisplayText("Fejl...\n\r\nx\r\n under"), "Fejl...\n\nx\n under");
}

TEST(Dialogs, OpenDialogThroughTheResponder) {
    TScopedResponder r;
    TOpenDialog d;
    d.DefaultExt = "DAT";
    d.FileName = "*.dat";
    d.InitialDir = "/x/SentMail";
    // Without an answer Execute fails and FileName keeps its pattern.
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(d.FileName, "*.dat");
    r.Answers = {mrOk};
    r.FileNames = {"/x/SentMail/Quorvex.dat"};
    EXPECT_TRUE(d.Execute());
    EXPECT_EQ(d.FileName, "/x/SentMail/Quorvex.dat");
    EXPECT_EQ(r.Calls[0].initialDir, "/x/SentMail");
    EXPECT_EQ(r.Calls[0].defaultExt, "DAT");
}

TEST(Dialogs, RealMessageWindowCloseBoxIsCancel) {
    ASSERT_EQ(DialogResponder(), nullptr);
    int result = -1;
    // The zero timer runs inside the modal loop of the box below and closes it by its close box,
    // which reads as mrCancel.
    QTimer::singleShot(0, [] {
        QWidget* w = QApplication::activeModalWidget();
        ASSERT_NE(w, nullptr);
        w->close();
    });
    result = MessageDlg("Luk mig", mtWarning, mbYes | mbNo, 0);
    EXPECT_EQ(result, mrCancel);
    QTimer::singleShot(0, [] {
        QWidget* w = QApplication::activeModalWidget();
        ASSERT_NE(w, nullptr);
        // Pressing the button labelled &No ends the box with mrNo.
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == "&No") b->click();
    });
    EXPECT_EQ(MessageDlg("Nej", mtWarning, mbYes | mbNo, 0), mrNo);
}

}  // namespace
