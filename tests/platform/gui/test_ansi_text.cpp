// Windows-1252 text at the Qt boundary, and single-line edits.
#include "AnsiText.h"

#include <QLineEdit>
#include <QString>
#include <gtest/gtest.h>

namespace {

TEST(AnsiText, Windows1252AtTheBoundary) {
    EXPECT_EQ(AnsiToQt("\xE6\xF8\xE5\x80"), QString::fromUtf8("æøå€"));
    EXPECT_EQ(QtToAnsi(QString::fromUtf8("Wirekit v1,16ß")), "Wirekit v1,16\xDF");
    EXPECT_EQ(Utf8ToAnsi("Vedhæftede"),
              "Vedh\xE6"
              "ftede");
    // A single-line edit keeps no breaks: each CR and each LF reads back as one space, so CR LF
    // gives two spaces, and SetEditText does the same.
    QLineEdit e;
    e.setText("a\r\nb\nc");
    EXPECT_EQ(EditText(&e), "a  b c");
    SetEditText(&e, "x\ry");
    EXPECT_EQ(e.text(), "x y");
}

}  // namespace
