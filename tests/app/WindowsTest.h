// A fixture for tests of the application's windows: the module state reset, the program file
// in a fresh folder, dialogs answered by a responder, and both windows gone afterwards.
#pragma once
#include "Dialogs.h"
#include "Forms.h"
#include "TempDir.h"
#include "Unit1.h"
#include "Unit3.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetModuleState();
        SetProgramFileName(Dir.File("vellumo"));
        Responder = std::make_unique<TScopedResponder>();
    }
    void TearDown() override {
        delete Form3;
        Form3 = nullptr;
        delete Form1;
        Form1 = nullptr;
        Responder.reset();
        SetProgramFileName("");
        Application->ResetTerminated();
    }
    // The main window (which sets Form1) and the settings window.
    void Create() {
        new TForm1;
        Form3 = new TForm3;
    }
    // The names in the attachment list of the main window.
    std::vector<std::string> Listed() const {
        std::vector<std::string> out;
        for (int i = 0; i < Form1->ListBox5->count(); ++i)
            out.push_back(Form1->ListBox5->item(i)->text().toStdString());
        return out;
    }
    TempDir Dir;
    std::unique_ptr<TScopedResponder> Responder;
};
