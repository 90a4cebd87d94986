// TStringGrid semantics over a table view: the grid keeps its own store of cells, so cells past
// RowCount or ColCount read as "" or as what was written there (a hidden data column).
// Row 0 is the fixed header row, shown as the table's header; grid row r is table row r - 1.
// The table reads the store through a model, so a grid of 100,000 rows costs no widget items
// and only the rows on screen are ever converted for display.
#pragma once
#include "SysUtils.h"

#include <QTableView>
#include <functional>
#include <map>
#include <utility>
#include <vector>

class TStringGridModel;

class TStringGrid : public QTableView {
    Q_OBJECT
public:
    explicit TStringGrid(QWidget* parent = nullptr);

    int RowCount() const { return FRowCount; }
    void SetRowCount(int rows);
    void SetColCount(int cols);  // the columns shown

    AnsiString Cell(int col, int row) const;
    void SetCell(int col, int row, const AnsiString& text);
    // The first row from `from` on whose cell in `col` is empty. Rows found filled are
    // remembered, so filling a column row after row costs no scan of the rows above.
    int FirstEmptyRow(int col, int from);

    void SetColWidth(int col, int width);
    // Cell text starts this many pixels inside the cell and is cut, not shortened with an
    // ellipsis, at its right edge, as in the class library's grid.
    static constexpr int CellTextLeft = 2;
    // The room a cell's text has in a shown column.
    int CellTextWidth(int col) const { return columnWidth(col) - CellTextLeft; }
    void SetDefaultRowHeight(int height);

    // The current cell (grid coordinates).
    int Col() const { return FCol; }
    int Row() const { return FRow; }

    // Called when the user moves to a cell (mouse press, even on the current cell, or a key);
    // programmatic changes do not call it. Setting CanSelect to false keeps the old cell.
    std::function<void(QObject* Sender, int ACol, int ARow, bool& CanSelect)> OnSelectCell;

    // What a mouse press on the cell does (tests use it as the user's click).
    void ClickCell(int col, int row);

    // The shown table, in table coordinates (without the header row).
    int rowCount() const { return FRowCount - 1; }
    int columnCount() const { return FColCount; }
    // The text a shown cell displays; the header's text for row -1.
    QString ShownText(int row, int column) const;
    // Moves the current cell from code (table coordinates); OnSelectCell is not called.
    void setCurrentCell(int row, int column);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class TStringGridModel;
    const AnsiString& CellRef(int col, int row) const;
    bool UserSelect(int col, int row);
    void SetCurrent(int col, int row);

    TStringGridModel* FModel;
    // FColumns[col][row]; a column holds rows up to the last one written near the table.
    // Cells written far past it (no use of the program's) are kept aside in FFar.
    std::vector<std::vector<AnsiString>> FColumns;
    std::map<std::pair<int, int>, AnsiString> FFar;
    // FFilledTo[col]: the rows from 1 up to it (not included) are known to be filled in col.
    std::vector<int> FFilledTo;
    int FRowCount = 5, FColCount = 5;
    int FCol = 0, FRow = 1;
    bool FInternal = false, FKeyboard = false;
};
