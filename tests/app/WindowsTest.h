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
    TempDir Dir;
    std::unique_ptr<TScopedResponder> Responder;
};
