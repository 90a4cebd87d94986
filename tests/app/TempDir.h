// A fresh folder per test, removed afterwards.
#pragma once
#include <QDir>
#include <QTemporaryDir>
#include <string>

class TempDir {
public:
    // QTemporaryDir fills in the six X's with a unique suffix and, by default, deletes the folder
    // and everything in it when this object is destroyed.
    TempDir() : FDir(QDir::tempPath() + "/vellumo-app-XXXXXX") {}
    std::string Path() const { return FDir.path().toStdString(); }
    std::string File(const std::string &name) const { return Path() + "/" + name; }

private:
    QTemporaryDir FDir;
};
