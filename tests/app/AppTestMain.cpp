// Test entry for window tests: one application object for the whole run, settings keys in a
// private configuration folder.
#include "Forms.h"

#include <QDir>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string cfg = std::string("/tmp/vellumo-apptest-cfg-") + std::to_string(getpid());
    setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
#ifndef VELLUMO_TEST_REAL_DISPLAY
    // Also when test discovery runs the binary without the tests' environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    TApplication app(argc, argv);
    int rc = RUN_ALL_TESTS();
    QDir(QString::fromStdString(cfg)).removeRecursively();
    return rc;
}
