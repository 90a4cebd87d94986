// Showing a mail end to end: a mail fetched from Dovecot, then chosen in the grids of the
// real main window; its fields, text, HTML window and extracted attachments.
#include "E2eFixture.h"

#include <QDesktopServices>
#include <QUrl>

namespace {

// Catches the file URLs that QDesktopServices would hand to the desktop once it is registered as
// the "file" handler, keeping them in call order so the test can count and compare them.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> Urls;
public slots:
    // QDesktopServices calls the handler by the slot name given to setUrlHandler, so this must
    // stay a slot named exactly "Open".
    void Open(const QUrl& url) { Urls.push_back(url); }
};

// The explicit size keeps embedded zero bytes, and toBase64 returns one unwrapped line, which fits
// as a part body.
std::string Base64(const std::string& bytes) {
    QByteArray b = QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64();
    return std::string(b.constData(), size_t(b.size()));
}

// Builds one body part opened by the boundary XYZ, so it only fits inside a multipart/mixed
// declared with that boundary. Name goes into name= unescaped, so encoded-words and path
// characters reach the program as written.
std::string AttachmentPart(const std::string& Name, const std::string& Content) {
    return "--XYZ\r\nContent-Type: application/octet-stream; name=\"" + Name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment\r\n\r\n" + Base64(Content) +
           "\r\n";
}

// A mail with a text part, an HTML part and attachments under awkward names.
std::string RichMail() {
    std::string s =
        "From: =?iso-8859-1?Q?S=F8ren_Kierkegaard?= <soren@example.com>\r\n"
        "To: bob@localhost\r\n"
        "Subject: =?iso-8859-1?Q?Hilsen_fra_K=F8benhavn?=\r\n"
        "Date: Fri, 05 Mar 2004 10:30:00 +0100\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n"
        "\r\n"
        "--XYZ\r\n"
        "Content-Type: text/plain; charset=iso-8859-1\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "Hej Bob,\r\n"
        "her er filerne fra K=F8benhavn.\r\n"
        "--XYZ\r\n"
        "Content-Type: text/html; charset=iso-8859-1\r\n"
        "\r\n"
        "<html><body><p>Hej <b>Bob</b></p></body></html>\r\n";
    // The encoded-word name should be listed decoded as "Række 1.txt"; the next names carry path
    // separators, a colon, an underscore and a bare "..".
    s += AttachmentPart("=?iso-8859-1?Q?R=E6kke_1.txt?=", "første række\n");
    s += AttachmentPart("../../x", "hostile");
    s += AttachmentPart("a/b:c.txt", "abc");
    s += AttachmentPart("my_file.pdf", "%PDF-1.4 fake");
    s += AttachmentPart("..", "dots");
    // This part has no name= at all, only filename= in its disposition, which is still enough to
    // list and write it.
    s += "--XYZ\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"only-filename.bin\"\r\n\r\n" +
         Base64("nameless") + "\r\n";
    // The closing boundary; every AttachmentPart above only opens a part.
    s += "--XYZ--\r\n";
    return s;
}

class E2eShow : public E2eTest {
protected:
    // The flag is set before the base suite set-up runs, so the suite starts without the Postfix
    // server; these tests only fetch.
    static void SetUpTestSuite() {
        WithPostfix = false;
        E2eTest::SetUpTestSuite();
    }
    // Gives the attachment list box rows in order, or an empty vector when the shown mail has
    // none.
    std::vector<std::string> ListItems() const {
        std::vector<std::string> out;
        for (int i = 0; i < Form1->ListBox5->count(); ++i)
            out.push_back(Form1->ListBox5->item(i)->text().toStdString());
        return out;
    }
};

TEST_F(E2eShow, ChosenRowShowsTheMailItsHtmlAndItsAttachments) {
    // Mails are fetched from the end of the list, so grid row 1 is NumberedMail(2) and row 2 is
    // RichMail.
    Put(RichMail());
    Put(e2e::NumberedMail(2));
    CreateForms(true);
    ASSERT_TRUE(Check());
    // The grid holds the subject in ANSI form, while the Qt edits compared below give UTF-8.
    ASSERT_EQ(Form1->StringGrid1->Cell(2, 2), Utf8ToAnsi("Hilsen fra København"));

    Form1->StringGrid1->ClickCell(1, 2);
    EXPECT_EQ(Form1->Edit5->text().toStdString(), "Hilsen fra København");
    EXPECT_EQ(Form1->Edit4->text().toStdString(), "Søren Kierkegaard <soren@example.com>");
    EXPECT_EQ(Form1->Edit3->text().toStdString(), "Fri, 05 Mar 2004 10:30:00 +0100");
    EXPECT_EQ(Form1->Label6->text(), "Afsender:");
    // Quoted-printable =F8 is decoded, CRLF becomes \n and the last line break is dropped.
    EXPECT_EQ(Form1->RichEdit1->toPlainText().toStdString(), "Hej Bob,\nher er filerne fra København.");
    EXPECT_TRUE(Form1->RichEdit1->isReadOnly());
    EXPECT_EQ(Form1->ProgressBar1->Position(), 0);

    // Attachments: listed by their display names (one named by its disposition's filename=
    // alone too), written under them, never outside the folder, no temporary file left.
    EXPECT_EQ(ListItems(), (std::vector<std::string>{"Række 1.txt", ".. .. x", "a b c.txt", "my file.pdf", "..",
                                                     "only-filename.bin"}));
    // The bare ".." is listed but not written, and the folder listing comes back in byte order,
    // where '.' sorts before 'R'.
    EXPECT_EQ(e2e::FolderNames(Path("Attachments")),
              (std::vector<std::string>{".. .. x", "Række 1.txt", "a b c.txt", "my file.pdf", "only-filename.bin"}));
    EXPECT_EQ(ReadFileToString(Path("Attachments/only-filename.bin")), "nameless");
    EXPECT_EQ(ReadFileToString(Path("Attachments/Række 1.txt")), "første række\n");
    EXPECT_EQ(ReadFileToString(Path("Attachments/.. .. x")), "hostile");
    // Exactly one box, for the ".." attachment; the other odd names are renamed without a message.
    EXPECT_EQ(Boxes(), std::vector<AnsiString>{"Fejl ved udpakning af vedlagt fil:.."});

    // "Vis som HTML" in the HTML window.
    ASSERT_TRUE(Form1->Button7->isEnabled());
    // The HTML file is written as soon as the mail is chosen, before the button is clicked, and
    // keeps the part's trailing CRLF.
    EXPECT_EQ(ReadFileToString(Path("MessageAsHTML.html")), "<html><body><p>Hej <b>Bob</b></p></body></html>\r\n");
    Form1->Button7->click();
    EXPECT_TRUE(Form2->isVisible());
    EXPECT_EQ(Form2->CppWebBrowser1->LocationPath(), Path("MessageAsHTML.html"));

    // ... or in the default browser when so set.
    UrlCatcher urls;
    // Until the handler is unset, file URLs go to the stack object urls instead of the desktop; it
    // must be unset before urls goes out of scope.
    QDesktopServices::setUrlHandler("file", &urls, "Open");
    UseExternalBrowser = true;
    Form1->Button7->click();
    ASSERT_EQ(urls.Urls.size(), 1u);
    EXPECT_EQ(urls.Urls[0].toLocalFile().toStdString(), Path("MessageAsHTML.html"));

    // A click on an attachment points the file manager at the folder.
    Form1->ListBox5->setCurrentRow(0);
    // setCurrentRow does not run the click handler, so it is called directly.
    Form1->ListBox5Click(Form1->ListBox5);
    ASSERT_EQ(urls.Urls.size(), 2u);
    EXPECT_EQ(urls.Urls[1].toLocalFile().toStdString(), Path("Attachments"));
    QDesktopServices::unsetUrlHandler("file");

    // A plain mail shows its text, no attachments and no HTML (the file keeps the last one).
    Form1->StringGrid1->ClickCell(0, 1);
    EXPECT_EQ(Form1->Edit5->text().toStdString(), "Besked 2");
    EXPECT_EQ(Form1->RichEdit1->toPlainText().toStdString(), "Indhold 2\nLinje to af besked 2");
    EXPECT_TRUE(ListItems().empty());
    EXPECT_FALSE(Form1->Button7->isEnabled());
    // Showing a mail without HTML leaves the file as it was, so it still holds RichMail's HTML.
    EXPECT_NE(ReadFileToString(Path("MessageAsHTML.html")).find("Hej"), std::string::npos);

    // The empty row below the mails does nothing.
    Form1->StringGrid1->ClickCell(0, 3);
    EXPECT_EQ(Form1->Edit5->text().toStdString(), "Besked 2");

    // After a restart the same mail opens from the stored-mail grid.
    Restart(true);
    Form1->StringGrid2->ClickCell(0, 2);
    EXPECT_EQ(Form1->Edit5->text().toStdString(), "Hilsen fra København");
    EXPECT_TRUE(Form1->Button7->isEnabled());
}

TEST_F(E2eShow, LongAttachmentNamesAreDecodedThenCutKeepingTheirExtension) {
    // 20 x "Møde " + "referat.txt": 111 characters decoded, 210 encoded.
    std::string encoded = "=?iso-8859-1?Q?", decoded;
    for (int i = 0; i < 20; ++i) {
        encoded += "M=F8de_";
        // The decoded name is kept in Latin-1 bytes, the program's ANSI form, and converted with
        // AnsiToQt only for the comparison.
        decoded +=
            "M\xF8"
            "de ";
    }
    encoded += "referat.txt?=";
    decoded += "referat.txt";
    // 150 characters before the extension: 154 in all, none encoded.
    const std::string plain = std::string(150, 'x') + ".pdf";
    std::string mail =
        "From: a@example.com\r\nSubject: Lange navne\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
        "--XYZ\r\nContent-Type: text/plain\r\n\r\nTekst\r\n";
    mail += AttachmentPart(encoded, "referat");
    mail += AttachmentPart(plain, "pdf");
    mail += "--XYZ--\r\n";
    Put(mail);
    CreateForms();
    ASSERT_TRUE(Check());
    Form1->StringGrid1->ClickCell(0, 1);
    // Cut to 95 characters and the extension added back, 99 in all. 95 characters are exactly 19
    // whole "Møde " pieces, so the name ends "Møde .txt".
    const std::string want1 = AnsiToQt(decoded.substr(0, 95) + ".txt").toStdString();
    // The 150 x's are cut to 95 the same way, and ".pdf" is kept.
    const std::string want2 = std::string(95, 'x') + ".pdf";
    EXPECT_EQ(ListItems(), (std::vector<std::string>{want1, want2}));
    EXPECT_EQ(ReadFileToString(Path("Attachments/" + want1)), "referat");
    EXPECT_EQ(ReadFileToString(Path("Attachments/" + want2)), "pdf");
    // Cutting a name raises no message box.
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(E2eShow, HtmlOnlyMailEnablesTheHtmlViewAndShowsNoText) {
    Put(e2e::MakeMail({"From: web@example.com", "Subject: Kun HTML", "MIME-Version: 1.0",
                       "Content-Type: text/html; charset=us-ascii"},
                      {"<p>Kun html</p>"}));
    CreateForms();
    ASSERT_TRUE(Check());
    Form1->StringGrid1->ClickCell(0, 1);
    EXPECT_EQ(Form1->Edit5->text().toStdString(), "Kun HTML");
    // With no text part, the text box stays empty while the HTML view is enabled.
    EXPECT_TRUE(Form1->RichEdit1->toPlainText().isEmpty());
    EXPECT_TRUE(Form1->Button7->isEnabled());
    EXPECT_EQ(ReadFileToString(Path("MessageAsHTML.html")), "<p>Kun html</p>\r\n");
}

TEST_F(E2eShow, ComposeModeRefusesWithTheWarningAndABusyClientBeeps) {
    Put(e2e::NumberedMail(1));
    CreateForms();
    ASSERT_TRUE(Check());

    // While a check talks to the server, choosing a row only beeps.
    Put(e2e::NumberedMail(2));
    // Starting at -1 makes a hook that never reaches "listed" fail the check below instead of
    // passing with 0.
    int beeps = -1;
    std::string shownDuring;
    // The hook runs inside Check at named fetch steps. At "listed" the server session is open, so
    // the click must beep once and show nothing.
    Form1->OnFetchStep = [&](const char* p) {
        if (std::string(p) != "listed") return;
        int before = BeepCount();
        Form1->StringGrid1->ClickCell(0, 1);
        beeps = BeepCount() - before;
        shownDuring = Form1->Edit5->text().toStdString();
    };
    ASSERT_TRUE(Check());
    EXPECT_EQ(beeps, 1);
    // Edit5 stays empty because no mail was chosen before this check.
    EXPECT_EQ(shownDuring, "");

    // In compose mode: the warning, and nothing shown.
    SmtpServer = "127.0.0.1:25";
    Form1->Button2->click();
    ASSERT_TRUE(Composing);
    // Cleared so that Calls[0] is the warning from the click below.
    Responder->Calls.clear();
    Form1->StringGrid1->ClickCell(0, 1);
    // The grid click and this button both refuse with the same warning, so two equal dialogs are
    // expected.
    Form1->Button6Click(Form1->Button6);
    const AnsiString warning =
        Utf8ToAnsi("Du er ved at skrive en email - tryk på \"Annuller email\" hvis du ikke vil skrive alligevel.");
    EXPECT_EQ(Dialogs(), (std::vector<AnsiString>{warning, warning}));
    EXPECT_EQ(Responder->Calls[0].type, mtWarning);
    EXPECT_EQ(Responder->Calls[0].caption, "Warning");
    // The compose field keeps its prompt "Indtast modtager", so the chosen mail was not loaded
    // over it.
    EXPECT_EQ(Form1->Edit4->text().toStdString(), "Indtast modtager");
}

}  // namespace

#include "test_e2e_show.moc"
