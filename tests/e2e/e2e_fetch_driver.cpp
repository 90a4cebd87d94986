// One run of the program's mail check for the crash test: the real main window on a given
// program folder checks the mailbox with "Slet emails fra server når de hentes" ticked, and
// kills itself with SIGKILL at the chosen step of the fetch.
//   e2e_fetch_driver APPDIR HOST [POINT COUNT]
// POINT is a fetch step ("retr-reply", "saved", "indexed", "dele-sent", "dele-reply", "quit");
// the process dies at its COUNT-th occurrence. Prints "done: <status line>" when the check ends.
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

int main(int argc, char **argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s APPDIR HOST [POINT COUNT]\n", argv[0]);
        return 2;
    }
    std::string appDir = argv[1], host = argv[2];
    std::string point = argc == 5 ? argv[3] : "";
    int count = argc == 5 ? std::atoi(argv[4]) : 0;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TApplication app(argc, argv);
    TScopedResponder responder;
    responder.Handler = [](TDialogRequest &r) {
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
    Form1->OnFetchStep = [&](const char *p) {
        if (point == p && ++seen == count) ::kill(::getpid(), SIGKILL);
    };
    Form1->Button11->click();
    bool ended = e2e::WaitFor(
        [] { return Form1->WkPop3Client1->State() == psNoOp && !Form1->WkPop3Client1->GetConnected(); }, 30000);
    std::printf("done: %s\n", Form1->StatusText().c_str());
    std::fflush(stdout);
    delete Form3;
    delete Form1;
    return ended ? 0 : 1;
}
