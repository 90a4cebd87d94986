// One run of the program for the crash test: the real main window on a given program folder
// (with SMTPHOST: first sends a mail with a 5.5 MiB attachment to alice) checks the mailbox
// with "Slet emails fra server når de hentes" ticked, and kills itself with SIGKILL at the
// chosen step.
//   e2e_fetch_driver APPDIR HOST [POINT COUNT [SMTPHOST]]
// POINT is a fetch step ("retr-reply", "saved", "store-temp", "indexed", "dele-sent",
// "dele-reply", "quit") or a send state ("send-data", "send-text", "send-quit"); the process
// dies at its COUNT-th occurrence; POINT "close" kills nothing and closes the main window at
// the end, as the user would (the settings file is written). Prints "done: <status line>" when
// the check ends.
#include "Dialogs.h"
#include "E2eSupport.h"
#include "Forms.h"
#include "Unit1.h"
#include "Unit3.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s APPDIR HOST [POINT COUNT [SMTPHOST]]\n", argv[0]);
        return 2;
    }
    std::string appDir = argv[1], host = argv[2];
    std::string point = argc >= 5 ? argv[3] : "";
    int count = argc >= 5 ? std::atoi(argv[4]) : 0;
    std::string smtpHost = argc == 6 ? argv[5] : "";
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TApplication app(argc, argv);
    TScopedResponder responder;
    responder.Handler = [](TDialogRequest& r) {
        std::fprintf(stderr, "dialog: %s\n", r.text.c_str());
        return -1;
    };

    SetProgramFileName(appDir + "/vellumo");
    new TForm1;
    Form3 = new TForm3(nullptr);
    Pop3Server = host;
    Pop3Username = "bob";
    Pop3Password = "bob-secret";
    Form3->CheckBox1->setChecked(true);
    int seen = 0;
    Form1->OnFetchStep = [&](const char* p) {
        if (point == p && ++seen == count) ::kill(::getpid(), SIGKILL);
    };
    if (!smtpHost.empty()) {
        SmtpServer = smtpHost;
        SmtpName = "Bob Tester";
        SmtpEmail = "bob@" + e2e::MailDomain;
        const std::string big = appDir + "/big.bin";
        WriteFileAtomic(big, std::string(5767168, 'b'));
        Form1->Button2->click();
        Form1->Edit4->setText(QString::fromStdString("alice@" + e2e::MailDomain));
        Form1->Edit5->setText("Sendt fra driveren");
        Form1->RichEdit1->setPlainText("Tekst til Alice");
        auto handler = responder.Handler;
        responder.Handler = nullptr;
        responder.Answers.push_back(mrOk);
        responder.FileNames.push_back(big);
        Form1->Button3->click();
        responder.Handler = handler;
        auto onState = Form1->WkSmtpClient1->OnStateChange;
        Form1->WkSmtpClient1->OnStateChange = [&, onState](TWkCustomSmtpClient* c, TWkSmtpStates st) {
            const char* name = st == ssData          ? "send-data"
                               : st == ssSendMessage ? "send-text"
                               : st == ssQuit        ? "send-quit"
                                                     : "";
            if (point == name && ++seen == count) ::kill(::getpid(), SIGKILL);
            if (onState) onState(c, st);
        };
        Form1->Button5->click();
        e2e::WaitFor([] { return Form1->WkSmtpClient1->State() == ssNoOp && !Form1->WkSmtpClient1->GetConnected(); },
                     30000);
        std::printf("sent: %s\n", Form1->StatusText().c_str());
    }
    Form1->Button11->click();
    bool ended = e2e::WaitFor(
        [] { return Form1->WkPop3Client1->State() == psNoOp && !Form1->WkPop3Client1->GetConnected(); }, 30000);
    std::printf("done: %s\n", Form1->StatusText().c_str());
    std::fflush(stdout);
    if (point == "close") Form1->close();
    delete Form3;
    delete Form1;
    return ended ? 0 : 1;
}
