// Start-up: the application object, the three windows in their order, the message loop.
#include "Forms.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "vellumo: no display found (DISPLAY is not set).\n"
                     "Run it on a desktop, or without one: xvfb-run -a %s\n",
                     argv[0]);
        return 1;
    }
    // The web view's sandbox refuses to run as root.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    TApplication app(argc, argv);
    // Qt's own dialogs in Danish, like the rest of the program.
    app.LoadTranslations();
    // Relative files (the new-mail sound, the clients' logs) are the program folder's, also
    // when it is started from elsewhere.
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    try {
        Form1 = new TForm1;
        Form2 = new TForm2;
        Form3 = new TForm3(nullptr);
        if (!app.Terminated()) Form1->show();
        app.Run();
    } catch (...) {
        app.HandleException();
    }
    delete Form3;
    delete Form2;
    delete Form1;
    return 0;
}
