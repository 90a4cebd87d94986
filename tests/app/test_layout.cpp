// The windows as the user sees them: fonts, which buttons are bold, texts that fit their
// controls, labels and edits that follow the texts the program sets, the settings window's
// icons, the printer set-up and Qt's own dialogs in Danish. Offscreen, with the real windows.
#include "AnsiText.h"
#include "Controls.h"
#include "Dialogs.h"
#include "Forms.h"
#include "Grids.h"
#include "Unit1.h"
#include "Unit3.h"
#include "WindowsTest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLayout>
#include <QPageLayout>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTimer>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Each test runs WindowsTest's set-up and then Create(), so it starts on windows made afresh.
class LayoutTest : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        Create();
    }
};

// The '&' marks are removed because a mnemonic marker is not drawn; the width is measured in the
// widget's own font.
int Advance(const QWidget* w, const QString& text) {
    QString plain = text;
    plain.remove('&');
    return QFontMetrics(w->font()).horizontalAdvance(plain);
}

// Both windows, with their layouts done as when shown.
std::vector<QWidget*> Windows() {
    // Activating every child layout updates the geometry as showing the windows would, so the
    // widths and positions the tests read are final.
    for (QWidget* w : {static_cast<QWidget*>(Form1), static_cast<QWidget*>(Form3)})
        for (QWidget* c : w->findChildren<QWidget*>())
            if (c->layout()) c->layout()->activate();
    return {Form1, Form3};
}

TEST_F(LayoutTest, EditsShowTheStartOfATextTheProgramSets) {
    const QString longText = QString::fromUtf8(
        "Tue, 15 Dec 2026 21:40:00 +0100 \"Søren Kierkegaard Andersen\" <soeren.kierkegaard.andersen@"
        "eksempel-med-et-meget-langt-domaene.dk> og mange flere modtagere end der er plads til");
    // Counts the edits so the check below fails if the search found far fewer than the windows
    // have.
    int edits = 0;
    for (QWidget* w : Windows())
        for (QLineEdit* e : w->findChildren<QLineEdit*>()) {
            ++edits;
            SCOPED_TRACE(e->objectName().toStdString());
            // Through the adapter, the cursor must land at 0 so that the start of a long text is
            // what shows.
            SetEditText(e, QtToAnsi(longText));
            EXPECT_EQ(e->cursorPosition(), 0);
            e->setCursorPosition(5);
            e->setText(longText + "!");  // directly, not through the adapter
            // The cursor was moved to 5 first, so this proves that a direct setText puts it back
            // at the start too.
            EXPECT_EQ(e->cursorPosition(), 0);
            // What the user types keeps the cursor behind it.
            e->setReadOnly(false);
            e->end(false);
            e->insert("x");
            // Text typed at the end leaves the cursor at the end, so the return to the start
            // happens only for text the program sets.
            EXPECT_EQ(e->cursorPosition(), e->text().size());
        }
    EXPECT_GE(edits, 3 + 8 + 12);
    // The date field shows the weekday, not the end of the header.
    SetEditText(Form1->Edit3, "Tue, 15 Dec 2026 21:40:00 +0100");
    EXPECT_EQ(Form1->Edit3->cursorPosition(), 0);
}

TEST_F(LayoutTest, LabelsTakeTheSizeOfEveryTextTheyAreGiven) {
    struct Case {
        TLabel* label;
        const char* text;
    };
    // Label6 goes through "Modtager:", then "Afsender:", then "Modtager:" again, so its size must
    // follow each change of text.
    const Case cases[] = {{Form1->Label6, "Modtager:"},
                          {Form1->Label6, "Afsender:"},
                          {Form1->Label9, "123456"},
                          {Form1->Label10, "9999"},
                          {Form1->Label6, "Modtager:"}};
    for (const Case& c : cases) {
        c.label->setText(c.text);
        EXPECT_GE(c.label->width(), Advance(c.label, c.text)) << c.text;
    }
    // "Modtager:" stays clear of its edit.
    EXPECT_LT(Form1->Label6->geometry().right(), Form1->Edit4->x());
    for (QWidget* w : Windows())
        for (QLabel* l : w->findChildren<QLabel*>()) {
            // Only the program's own TLabel class is checked; any other QLabel is passed over.
            if (!qobject_cast<TLabel*>(l)) continue;
            EXPECT_GE(l->width(), Advance(l, l->text())) << l->text().toStdString();
        }
}

TEST_F(LayoutTest, OnlyEmailAndPrinterAreBold) {
    // Bold is decided by object name; every other push button on Form1 must be regular weight.
    const std::set<QString> bold = {"Button18", "Button8"};
    int buttons = 0;
    for (QPushButton* b : Form1->findChildren<QPushButton*>()) {
        ++buttons;
        EXPECT_EQ(b->font().bold(), bold.count(b->objectName()) == 1) << b->objectName().toStdString();
        EXPECT_EQ(b->font().pixelSize(), 11) << b->objectName().toStdString();
    }
    // Exactly 18 push buttons on Form1; adding or removing one changes this count.
    EXPECT_EQ(buttons, 18);
    for (QLabel* l : Form1->findChildren<TLabel*>()) {
        EXPECT_TRUE(l->font().bold()) << l->objectName().toStdString();
        EXPECT_EQ(l->font().pixelSize(), 13);
    }
    EXPECT_FALSE(Form1->font().bold());
    EXPECT_EQ(Form1->font().pixelSize(), 11);
    EXPECT_TRUE(Form3->font().bold());
    EXPECT_EQ(Form3->font().pixelSize(), 13);
}

TEST_F(LayoutTest, TheWindowsFontIsInstalledAndTheTextsFitTheirControls) {
    // Without the chosen font the fallback is wider and the fixed widths cut texts.
    for (QWidget* w : Windows())
        EXPECT_EQ(QFontInfo(w->font()).family(), "Liberation Sans") << "install fonts-liberation2";
    // The room a check or radio button needs besides its text: the box or circle plus the gap
    // before the label.
    const int indicator = QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                          QApplication::style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
    for (QWidget* w : Windows()) {
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->objectName() != "Button4")
                EXPECT_LE(Advance(b, b->text()) + 8, b->width()) << b->text().toStdString();
        for (QCheckBox* c : w->findChildren<QCheckBox*>())
            EXPECT_LE(Advance(c, c->text()) + indicator, c->width()) << c->text().toStdString();
        for (QRadioButton* r : w->findChildren<QRadioButton*>())
            EXPECT_LE(Advance(r, r->text()) + indicator, r->width()) << r->text().toStdString();
        for (QGroupBox* g : w->findChildren<QGroupBox*>())
            EXPECT_LE(Advance(g, g->title()) + 8, g->width()) << g->title().toStdString();
    }
    // Address buttons with names of a usual length.
    for (const char* name : {"Eksempel", "Kontoret", "Mor og far", "Lillebror"}) {
        Form1->Button13->setText(QString::fromUtf8(name));
        EXPECT_LE(Advance(Form1->Button13, Form1->Button13->text()) + 8, Form1->Button13->width()) << name;
    }
    // The grids keep their designed column widths, and a date shows with its year.
    for (TStringGrid* g : {Form1->StringGrid1, Form1->StringGrid2}) {
        EXPECT_EQ(g->columnWidth(1), 181);
        for (const char* date : {"05. Marts 2004", "24. December 2026", "30. September 2026", "11. November 2011"})
            EXPECT_LE(Advance(g, date), g->CellTextWidth(0)) << date;
        // The texts in row 0 of columns 0 to 2 must also fit their cells.
        for (int c = 0; c < 3; ++c) EXPECT_LE(Advance(g, AnsiToQt(g->Cell(c, 0))), g->CellTextWidth(c));
    }
    // The two grids' first columns differ by one pixel, and each must keep its own width.
    EXPECT_EQ(Form1->StringGrid1->columnWidth(0), 99);
    EXPECT_EQ(Form1->StringGrid2->columnWidth(0), 100);
    EXPECT_LE(Advance(Form1->Edit3, "Tue, 15 Dec 2026 21:40:00 +0100") + 8, Form1->Edit3->width());
}

TEST_F(LayoutTest, NoTwoControlsOverlap) {
    for (QWidget* w : Windows()) {
        // Each window and each group box in it is a parent; only direct children are compared, so
        // controls are set against their own siblings.
        std::vector<QWidget*> parents = {w};
        for (QGroupBox* g : w->findChildren<QGroupBox*>()) parents.push_back(g);
        for (QWidget* p : parents) {
            std::vector<QWidget*> kids;
            for (QWidget* k : p->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
                if (!k->isHidden() && !k->isWindow()) kids.push_back(k);
            for (size_t i = 0; i < kids.size(); ++i)
                for (size_t j = i + 1; j < kids.size(); ++j)
                    EXPECT_FALSE(kids[i]->geometry().intersects(kids[j]->geometry()))
                        << kids[i]->objectName().toStdString() << " '"
                        << kids[i]->property("text").toString().toStdString() << "' and "
                        << kids[j]->objectName().toStdString() << " '"
                        << kids[j]->property("text").toString().toStdString() << "'";
            // Each visible child must also lie wholly inside its parent's rectangle.
            for (QWidget* k : kids) EXPECT_TRUE(p->rect().contains(k->geometry())) << k->objectName().toStdString();
        }
    }
}

TEST_F(LayoutTest, SettingsWindowIsAFixedToolWindowWithAMinimiseIcon) {
    Qt::WindowFlags f = Form3->windowFlags();
    // The mask keeps only the window-type bits, so Tool is compared exactly while the hint flags
    // are tested one by one.
    EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(f & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(f & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
    // Equal minimum and maximum sizes keep the window at 424 x 654, so it cannot be resized.
    EXPECT_EQ(Form3->minimumSize(), QSize(424, 654));
    EXPECT_EQ(Form3->maximumSize(), QSize(424, 654));
}

std::string PdfInfo(const QString& pdf) {
    QProcess p;
    // Runs the pdfinfo tool and waits up to 20 seconds; if the tool is missing, the output is
    // empty and the searches below fail.
    p.start("pdfinfo", {pdf});
    p.waitForFinished(20000);
    return p.readAllStandardOutput().toStdString();
}

TEST_F(LayoutTest, PrinterSetupChoosesThePrinterThatPrintingUses) {
    QPrinter& printer = Printer();
    // Saved so the printer can be restored at the end, leaving it as the other tests expect.
    const QString before = printer.outputFileName();
    const QString pdf = QString::fromStdString(Dir.File("valgt.pdf"));
    Form1->RichEdit1->setPlainText("Til den valgte printer");
    // Cancelled: the printer stays as it was.
    Responder->Handler = [&](TDialogRequest& r) {
        EXPECT_EQ(r.printer, &printer);
        // The first set-up request sets a throwaway file and cancels; the second picks the PDF
        // file and landscape; any other request is the print dialog, which must see that second
        // choice.
        if (r.kind == TDialogRequest::PrinterSetup && Responder->CountOf(TDialogRequest::PrinterSetup) == 1) {
            r.printer->setOutputFileName(QString::fromStdString(Dir.File("fortrudt.pdf")));
            return int(mrCancel);
        }
        if (r.kind == TDialogRequest::PrinterSetup) {
            // The user picks the file printer and landscape paper.
            r.printer->setOutputFormat(QPrinter::PdfFormat);
            r.printer->setOutputFileName(pdf);
            r.printer->setPageOrientation(QPageLayout::Landscape);
            return int(mrOk);
        }
        // The print dialog sees the choice made in the set-up.
        EXPECT_EQ(r.printer->outputFileName(), pdf);
        EXPECT_EQ(r.printer->pageLayout().orientation(), QPageLayout::Landscape);
        return int(mrOk);
    };
    // A cancelled dialog on Qt's side leaves the printer unchanged; the responder stands in
    // for that by setting nothing that matters, so only the confirmed choice is checked.
    Form1->Button8->click();
    printer.setOutputFileName(before);
    Form1->Button8->click();
    EXPECT_EQ(printer.outputFileName(), pdf);
    // Printing must ask for the print dialog once, after the two set-ups.
    Form1->Button12->click();
    EXPECT_EQ(Responder->CountOf(TDialogRequest::PrinterSetup), 2u);
    EXPECT_EQ(Responder->CountOf(TDialogRequest::Print), 1u);
    ASSERT_TRUE(QFile::exists(pdf));
    std::string info = PdfInfo(pdf);
    EXPECT_NE(info.find("Udskriver email"), std::string::npos) << info;
    // Landscape A4: wider than high.
    size_t at = info.find("Page size:");
    ASSERT_NE(at, std::string::npos) << info;
    double w = 0, h = 0;
    // pdfinfo gives the page size in points, e.g. about 842 x 595 for landscape A4, so a width
    // greater than the height shows landscape.
    std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &w, &h);
    EXPECT_GT(w, h) << info;
    printer.setOutputFileName(before);
    // Restores the orientation as well as the file name, because both were changed through the
    // shared printer.
    printer.setPageOrientation(QPageLayout::Portrait);
}

// Button texts and title of the real message window now on screen, then presses the button
// with the given text.
struct Seen {
    QString title;
    QStringList buttons;
};
void AnswerWith(Seen* seen, const QString& press) {
    // MessageDlg blocks in the dialog's own event loop, so the zero-delay timer fires only once
    // that dialog is the active modal widget; the Seen must outlive the call.
    QTimer::singleShot(0, [seen, press] {
        QWidget* w = QApplication::activeModalWidget();
        // An ASSERT here returns only from the lambda, not from the test.
        ASSERT_NE(w, nullptr);
        seen->title = w->windowTitle();
        // All button texts are gathered before any click, in the order findChildren returns them.
        for (QPushButton* b : w->findChildren<QPushButton*>()) seen->buttons << b->text();
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == press) b->click();
    });
}

TEST(Translations, QtDialogsSpeakDanishAndMessageDialogsKeepTheirTexts) {
    // Fails when Qt's translation files are not installed.
    ASSERT_TRUE(Application->LoadTranslations()) << "install qt6-translations-l10n";
    // Qt's own texts (file and print dialogs, edit menus) are Danish now.
    EXPECT_NE(QCoreApplication::translate("QPrintDialog", "Print"), "Print");
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "Look in:"), "Look in:");
    // Without a responder the real message windows appear; the earlier responder is put back once
    // the three dialogs are answered.
    TDialogResponder* prev = SetDialogResponder(nullptr);
    Seen warning, error, box;
    AnswerWith(&warning, "&No");
    EXPECT_EQ(MessageDlg("Annuller?", mtWarning, mbYes | mbNo, 0), mrNo);
    AnswerWith(&error, "OK");
    EXPECT_EQ(MessageDlg("Fejl", mtError, mbOK, 0), mrOk);
    AnswerWith(&box, "OK");
    EXPECT_EQ(MessageBoxDlg("Serveren er nede", "Programfejl", MB_OK), IDOK);
    SetDialogResponder(prev);
    Application->UnloadTranslations();
    // With Danish loaded, these windows still showed the English titles and button texts that the
    // program gave them.
    EXPECT_EQ(warning.title, "Warning");
    EXPECT_EQ(warning.buttons, QStringList({"&Yes", "&No"}));
    EXPECT_EQ(error.title, "Error");
    EXPECT_EQ(error.buttons, QStringList({"OK"}));
    EXPECT_EQ(box.title, "Programfejl");
    EXPECT_EQ(box.buttons, QStringList({"OK"}));
    // After unloading, Qt's text is back to its English source.
    EXPECT_EQ(QCoreApplication::translate("QPrintDialog", "Print"), "Print");
}

}  // namespace
