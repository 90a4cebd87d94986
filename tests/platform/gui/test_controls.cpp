// The spinner and the progress bar: their ranges and when they report.
#include "Controls.h"

#include <QLineEdit>
#include <gtest/gtest.h>

namespace {

TEST(UpDown, ClampsWithoutWrapAndRunsOnClicksOnly) {
    QLineEdit edit;
    TUpDown ud;
    ud.Min = 5;
    ud.Max = 120;
    ud.Increment = 5;
    ud.SetAssociate(&edit);
    int clicks = 0;
    ud.OnClick = [&](QObject*, TUDBtnType) { ++clicks; };
    // Setting the position in code writes the associate edit but fires no OnClick.
    ud.SetPosition(118);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(edit.text(), "118");
    // 118 + 5 stops at Max 120 rather than wrapping, and a further click stays there.
    ud.Click(btNext);
    EXPECT_EQ(ud.Position(), 120);
    ud.Click(btNext);
    EXPECT_EQ(ud.Position(), 120);
    ud.SetPosition(2);
    EXPECT_EQ(ud.Position(), 5);
    ud.Click(btPrev);
    EXPECT_EQ(ud.Position(), 5);
    edit.setText("50");  // typed: read at the next click
    ud.Click(btNext);
    EXPECT_EQ(ud.Position(), 55);
    // All four Click calls count, also those that hit a limit.
    EXPECT_EQ(clicks, 4);
}

TEST(ProgressBar, ClampsAndShowsEmptyForZeroMaximum) {
    TProgressBar p;
    p.SetMax(100);
    p.SetPosition(150);
    EXPECT_EQ(p.Position(), 100);
    p.SetPosition(-1);
    EXPECT_EQ(p.Position(), 0);
    // A zero maximum becomes a range of 0 to 1 at value 0, so the bar draws empty.
    p.SetMax(0);
    EXPECT_EQ(p.maximum(), 1);
    EXPECT_EQ(p.value(), 0);
}

}  // namespace
