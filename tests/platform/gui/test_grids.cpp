// The string grid: its own store of cells, what the table shows, and which moves are the user's.
#include "Grids.h"

#include <QApplication>
#include <QKeyEvent>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(StringGrid, CellsPastTheCountsAreKept) {
    TStringGrid g;
    g.SetColCount(3);
    g.SetRowCount(2);
    EXPECT_EQ(g.Cell(0, 5), "");
    g.SetCell(3, 1, "uidl-1");  // the hidden fourth column
    g.SetCell(0, 7, "later");
    EXPECT_EQ(g.Cell(3, 1), "uidl-1");
    EXPECT_EQ(g.Cell(0, 7), "later");
    EXPECT_EQ(g.columnCount(), 3);
    EXPECT_EQ(g.rowCount(), 1);  // the header row is the table's header
    g.SetRowCount(9);
    EXPECT_EQ(g.ShownText(6, 0), "later");
    g.SetCell(0, 0, "Dato");
    EXPECT_EQ(g.ShownText(-1, 0), "Dato");
    g.SetCell(1, 2, "S\xF8ren");
    EXPECT_EQ(g.ShownText(1, 1), QString::fromUtf8("Søren"));
    // A cell written far past the rows is kept, and shown once the table reaches it, also
    // after nearer cells were written.
    g.SetCell(2, 300000, "far");
    g.SetCell(2, 300000 + 5, "farther");
    EXPECT_EQ(g.Cell(2, 300000), "far");
    g.SetRowCount(300010);
    g.SetCell(2, 299999, "near");
    g.SetCell(2, 300002, "past");
    EXPECT_EQ(g.ShownText(299999, 2), "far");
    EXPECT_EQ(g.ShownText(300004, 2), "farther");
    EXPECT_EQ(g.ShownText(299998, 2), "near");
    g.SetCell(2, 300000, "");
    EXPECT_EQ(g.ShownText(299999, 2), "");
    // Fewer rows hide cells without losing them.
    g.SetRowCount(3);
    EXPECT_EQ(g.rowCount(), 2);
    EXPECT_EQ(g.Cell(0, 7), "later");
    EXPECT_EQ(g.Cell(2, 300005), "farther");
}

// The first empty row of a column, against a plain scan of the cells, after each step of a
// fill, a cell emptied above the rows found, a search from further down and one from the header.
TEST(StringGrid, FirstEmptyRowIsTheFirstEmptyCell) {
    TStringGrid g;
    auto scan = [&](int col, int from) {
        int row = from;
        while (!g.Cell(col, row).empty()) ++row;
        return row;
    };
    struct Step {
        int col, row;
        const char* text;
    };
    const std::vector<Step> steps = {{0, 1, "a"},  {0, 2, "b"},    {0, 4, "d"}, {0, 3, "c"}, {0, 2, ""},
                                     {0, 2, "b2"}, {0, 9, "far"},  {0, 5, "e"}, {1, 1, "x"}, {0, 1, ""},
                                     {0, 1, "a2"}, {0, 0, "Dato"}, {0, 6, ""},  {0, 3, ""}};
    for (size_t i = 0; i < steps.size(); ++i) {
        g.SetCell(steps[i].col, steps[i].row, steps[i].text);
        for (int col : {0, 1, 2})
            for (int from : {0, 1, 2, 4, 6, 9})
                EXPECT_EQ(g.FirstEmptyRow(col, from), scan(col, from))
                    << "step " << i << " col " << col << " from " << from;
    }
    // A fill of many rows, one after another, as the new-mail list is filled.
    TStringGrid big;
    for (int k = 0; k < 50000; ++k) {
        const int row = big.FirstEmptyRow(0, 1);
        ASSERT_EQ(row, k + 1);
        big.SetCell(0, row, "mail");
    }
    big.SetCell(0, 25000, "");
    EXPECT_EQ(big.FirstEmptyRow(0, 1), 25000);
    EXPECT_EQ(big.FirstEmptyRow(0, 25001), 50001);
}

TEST(StringGrid, SelectCellOnUserMovesOnly) {
    TStringGrid g;
    g.SetColCount(3);
    g.SetRowCount(4);
    std::vector<std::pair<int, int>> seen;
    g.OnSelectCell = [&](QObject*, int c, int r, bool&) { seen.push_back({c, r}); };
    g.SetCell(0, 1, "x");
    g.SetRowCount(6);
    g.setCurrentCell(2, 1);  // programmatic
    EXPECT_TRUE(seen.empty());
    g.ClickCell(1, 2);
    g.ClickCell(1, 2);  // the current cell again still counts
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(1, 2));
    EXPECT_EQ(g.Row(), 2);
    g.ClickCell(0, 0);  // header row: not a cell
    g.ClickCell(0, 6);  // past the end
    EXPECT_EQ(seen.size(), 2u);
    // A key move counts as the user's.
    g.setFocus();
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(&g, &down);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], std::make_pair(1, 3));
    EXPECT_EQ(g.Row(), 3);
    g.OnSelectCell = [&](QObject*, int, int, bool& can) { can = false; };
    g.ClickCell(0, 2);
    EXPECT_EQ(g.Row(), 3);
}

}  // namespace
