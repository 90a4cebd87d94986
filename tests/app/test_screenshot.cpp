// Screenshots of the main window and the settings window under a real X server (Xvfb): the
// PNGs stay in the build folder as artifacts, and each must show more than one colour.
#include "AnsiText.h"
#include "Dialogs.h"
#include "Forms.h"
#include "Settle.h"
#include "TempDir.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Distinct colours in a coarse sample of the image.
int Colours(const QImage& img) {
    QSet<QRgb> seen;
    for (int y = 0; y < img.height(); y += 3)
        for (int x = 0; x < img.width(); x += 3) seen.insert(img.pixel(x, y));
    return seen.size();
}

QImage Grab(QWidget* w) {
    w->show();
    w->raise();
    Settle(400);
    QScreen* screen = QGuiApplication::primaryScreen();
    QPixmap shot = screen->grabWindow(w->winId());
    if (shot.isNull()) shot = w->grab();
    return shot.toImage();
}

TEST(Screenshot, MainAndSettingsWindowsAreDrawn) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under xvfb-run";
    TempDir dir;
    ResetModuleState();
    SetProgramFileName(dir.File("vellumo"));
    TScopedResponder responder;
    new TForm1;
    Form2 = new TForm2;
    Form3 = new TForm3;
    Form1->RichEdit1->setPlainText(QString::fromUtf8("Hej Søren,\n\nher er den lovede email.\n"));
    Form1->StringGrid2->SetRowCount(4);
    const char* rows[3][3] = {
        {"05. Marts 2004", "bo@example.com", "Regnskab"},
        {"24. December 2026", "\"Søren Kierkegaard Andersen\" <soeren@eksempel.dk>", "Julefrokost"},
        {"30. September 2026", "Vellumo-nyhedsbrev <nyt@example.com>", "Efterårets nyheder"}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) Form1->StringGrid2->SetCell(c, r + 1, Utf8ToAnsi(rows[r][c]));
    Form1->Label9->setText("3");
    // A shown sent message: the label changes, the edits show the start of long texts.
    Form1->Label6->setText("Modtager:");
    SetEditText(Form1->Edit3, "Tue, 15 Dec 2026 21:40:00 +0100");
    SetEditText(
        Form1->Edit4,
        Utf8ToAnsi("\"Søren Kierkegaard Andersen\" <soeren.kierkegaard.andersen@eksempel-med-et-langt-domaene.dk>"));
    SetEditText(
        Form1->Edit5,
        Utf8ToAnsi("Julefrokost fredag den 18. december kl. 18 i kantinen - husk at melde dig til inden mandag"));

    QImage main = Grab(Form1);
    QString out = QString(VELLUMO_BINARY_DIR) + "/tests/app/";
    ASSERT_TRUE(main.save(out + "TForm1.png"));
    EXPECT_EQ(main.width(), 790);
    EXPECT_GE(main.height(), 551);
    EXPECT_GT(Colours(main), 8);

    Form3->FormShow(Form3);
    QImage settings = Grab(Form3);
    ASSERT_TRUE(settings.save(out + "TForm3.png"));
    EXPECT_EQ(settings.width(), 424);
    EXPECT_GT(Colours(settings), 8);
    Form3->hide();
    Form1->hide();

    delete Form3;
    Form3 = nullptr;
    delete Form2;
    Form2 = nullptr;
    delete Form1;
    SetProgramFileName("");
}

}  // namespace
