/*
 * Keeps the grid's cells in one vector per column, plus a sparse map for cells written far past a
 * column's end, and shows them through TStringGridModel, which moves every grid row up by one so
 * that row 0 becomes the horizontal header. Changes to the counts pass through the model's begin
 * and end notices, with FRowCount or FColCount changed between them, so the view stays in step.
 * FInternal marks moves made from code, so the currentChanged handler ignores them. FKeyboard
 * marks key presses, so only those, and mouse presses through ClickCell, reach OnSelectCell via
 * UserSelect; a refused move puts the view back on FCol and FRow.
 */
#include "Grids.h"

#include "AnsiText.h"
#include "SysUtils.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {
// Draws the cell's background, selection and focus as the style does, and its text from the
// grid's left margin on, clipped at the cell's edge.
class TGridCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The text is taken out of the option before the style draws the item, so the style paints
    // only the background, selection and focus. The text is then drawn by hand, CellTextLeft
    // pixels in and clipped to the cell, so long text is cut rather than elided.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        QString text = opt.text;
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        if (text.isEmpty()) return;
        // A disabled grid uses the disabled colour group; a selected cell uses HighlightedText so
        // its text stays readable on the highlight.
        QPalette::ColorGroup group = (opt.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
        bool selected = opt.state & QStyle::State_Selected;
        // save and restore keep the clip, font and pen from reaching the next cell drawn with the
        // same painter.
        painter->save();
        painter->setClipRect(opt.rect);
        painter->setFont(opt.font);
        painter->setPen(opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(opt.rect.adjusted(TStringGrid::CellTextLeft, 0, 0, 0),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
        painter->restore();
    }
};
}  // namespace

// The table's view of the grid's cells: texts are converted for display only when the table
// asks for them, which it does for the rows on screen.
class TStringGridModel : public QAbstractTableModel {
public:
    explicit TStringGridModel(TStringGrid* grid) : QAbstractTableModel(grid), FGrid(grid) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        // Header row 0 is not a table row. SetRowCount keeps FRowCount at 1 or more, so the count
        // is never negative.
        return parent.isValid() ? 0 : FGrid->FRowCount - 1;
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : FGrid->FColCount;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) return QVariant();
        // Table row r reads grid row r + 1; table row 0 reads grid row 1.
        const AnsiString& text = FGrid->CellRef(index.column(), index.row() + 1);
        // An empty cell gives no value at all, which skips the conversion.
        if (text.empty()) return QVariant();
        return AnsiToQt(ReplaceLineBreaks(text));
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        // The vertical header is hidden, so it gets no data.
        if (orientation != Qt::Horizontal) return QVariant();
        if (role != Qt::DisplayRole) return QAbstractTableModel::headerData(section, orientation, role);
        // Always a text, or the header would show a column number.
        return AnsiToQt(ReplaceLineBreaks(FGrid->CellRef(section, 0)));
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // Cells can be selected but not edited; the grid also sets NoEditTriggers.
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

    // Begin and end are separate calls so that the grid can change its count between them: the
    // view must see the old count at the begin and the new one at the end.
    void InsertRows(int first, int last) { beginInsertRows(QModelIndex(), first, last); }
    void RowsInserted() { endInsertRows(); }
    void RemoveRows(int first, int last) { beginRemoveRows(QModelIndex(), first, last); }
    void RowsRemoved() { endRemoveRows(); }
    void InsertColumns(int first, int last) { beginInsertColumns(QModelIndex(), first, last); }
    void ColumnsInserted() { endInsertColumns(); }
    void RemoveColumns(int first, int last) { beginRemoveColumns(QModelIndex(), first, last); }
    void ColumnsRemoved() { endRemoveColumns(); }
    void CellChanged(int col, int row) {
        // Cells outside the shown table (hidden data columns, rows past RowCount) have no index,
        // so no signal is raised for them.
        if (col >= FGrid->FColCount || row >= FGrid->FRowCount) return;
        if (row == 0) {
            emit headerDataChanged(Qt::Horizontal, col, col);
        } else {
            QModelIndex i = index(row - 1, col);
            emit dataChanged(i, i, {Qt::DisplayRole});
        }
    }

private:
    TStringGrid* FGrid;
};

namespace {
// One empty string shared by every unstored cell, so that CellRef can always return a reference.
const AnsiString EmptyCell;
// A cell this many rows past both the table and the last row its column holds is kept aside,
// so that no stray row number can make a column huge.
const int FarRows = 1 << 16;
}  // namespace

TStringGrid::TStringGrid(QWidget* parent) : QTableView(parent), FModel(new TStringGridModel(this)) {
    FInternal = true;
    setModel(FModel);
    verticalHeader()->hide();
    // Rows have a fixed height that may go down to 1 pixel, so SetDefaultRowHeight alone decides
    // it.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setHighlightSections(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setWordWrap(false);
    setItemDelegate(new TGridCellDelegate(this));
    FInternal = false;
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) {
                // Only keyboard moves count here; mouse presses are handled in
                // mousePressEvent, and changes made from code never call OnSelectCell.
                if (FInternal || !FKeyboard || !current.isValid()) return;
                // SetCurrent raises FInternal, so the currentChanged that this step back causes is
                // ignored and cannot call the handler again.
                if (!UserSelect(current.column(), current.row() + 1)) SetCurrent(FCol, FRow);
            });
    // Starts on column 0 of the first data row without calling OnSelectCell.
    SetCurrent(0, 1);
}

void TStringGrid::SetRowCount(int rows) {
    // Row 0, the header, always exists.
    if (rows < 1) rows = 1;
    if (rows == FRowCount) return;
    const int old = FRowCount;
    FInternal = true;
    if (rows > old) {
        // Room for the rows a fill will write next (the stored-mail grid is filled at once).
        for (auto& column : FColumns)
            if (column.capacity() < size_t(rows)) column.reserve(std::max(size_t(rows), 2 * column.capacity()));
        // Grid rows old to rows - 1 are table rows old - 1 to rows - 2; going from 5 to 8 rows
        // inserts table rows 4 to 6.
        FModel->InsertRows(old - 1, rows - 2);
        FRowCount = rows;
        FModel->RowsInserted();
    } else {
        // Going from 8 to 5 rows removes table rows 4 to 6. The stored texts of those rows stay in
        // FColumns and read back if the count grows again.
        FModel->RemoveRows(rows - 1, old - 2);
        FRowCount = rows;
        FModel->RowsRemoved();
    }
    FInternal = false;
    // When only the header is left, FRow becomes 1, which has no table index, so SetCurrent just
    // records it.
    if (FRow >= rows) SetCurrent(FCol, rows - 1 >= 1 ? rows - 1 : 1);
}

void TStringGrid::SetColCount(int cols) {
    if (cols < 1) cols = 1;
    if (cols == FColCount) return;
    const int old = FColCount;
    FInternal = true;
    if (cols > old) {
        // Going from 3 to 5 columns inserts columns 3 and 4. Stored cells are not touched; columns
        // past ColCount keep their texts as hidden data.
        FModel->InsertColumns(old, cols - 1);
        FColCount = cols;
        FModel->ColumnsInserted();
    } else {
        FModel->RemoveColumns(cols, old - 1);
        FColCount = cols;
        FModel->ColumnsRemoved();
    }
    FInternal = false;
}

// Looks in the column vector first and then in FFar. Negative or unstored coordinates read as the
// shared empty string.
const AnsiString& TStringGrid::CellRef(int col, int row) const {
    if (col < 0 || row < 0) return EmptyCell;
    if (size_t(col) < FColumns.size() && size_t(row) < FColumns[size_t(col)].size())
        return FColumns[size_t(col)][size_t(row)];
    if (FFar.empty()) return EmptyCell;
    auto it = FFar.find({col, row});
    return it == FFar.end() ? EmptyCell : it->second;
}

AnsiString TStringGrid::Cell(int col, int row) const { return CellRef(col, row); }

// A new FFilledTo entry is 1, meaning no row is yet known to be filled. With a mark of 10 and from
// = 3, the search starts at 10. If rows 10 and 11 are filled, it returns 12 and the mark becomes
// 12. A start past the mark, such as 20, leaves the mark alone because the rows in between are
// unknown.
int TStringGrid::FirstEmptyRow(int col, int from) {
    if (col < 0) return from;
    if (size_t(col) >= FFilledTo.size()) FFilledTo.resize(size_t(col) + 1, 1);
    int& filledTo = FFilledTo[size_t(col)];
    // Rows from 1 to filledTo are filled: a search that starts among them goes on from there.
    int row = from >= 1 && from < filledTo ? filledTo : from;
    while (!CellRef(col, row).empty()) ++row;
    if (from >= 1 && from <= filledTo) filledTo = row;
    return row;
}

void TStringGrid::SetCell(int col, int row, const AnsiString& text) {
    if (col < 0 || row < 0) return;
    // Clearing a row below the mark lowers the mark to it; with a mark of 10, clearing row 4 sets
    // it to 4, so FirstEmptyRow finds that row again.
    if (text.empty() && size_t(col) < FFilledTo.size() && row >= 1 && row < FFilledTo[size_t(col)])
        FFilledTo[size_t(col)] = row;
    // Inside the vector, even an empty text is written in place, and the column keeps its length.
    if (size_t(col) < FColumns.size() && size_t(row) < FColumns[size_t(col)].size()) {
        FColumns[size_t(col)][size_t(row)] = text;
    } else if (text.empty()) {
        FFar.erase({col, row});  // past the column nothing else stands there
    } else {
        if (size_t(col) >= FColumns.size()) FColumns.resize(size_t(col) + 1);
        std::vector<AnsiString>& column = FColumns[size_t(col)];
        // The limit is FarRows, 65536, past the larger of RowCount and the column's length. With
        // RowCount 5 and an empty column, rows 65541 and above go to FFar.
        if (size_t(row) >= std::max(size_t(FRowCount), column.size()) + FarRows) {
            FFar[{col, row}] = text;
        } else {
            const int from = int(column.size());
            // The gap is filled with empty strings. The map is ordered by (col, row), so
            // lower_bound walks this column's kept-aside cells in row order, and each one is moved
            // out so that no cell is stored in both places.
            column.resize(size_t(row) + 1);
            // Cells kept aside that the column now reaches move into it.
            auto it = FFar.lower_bound({col, from});
            while (it != FFar.end() && it->first.first == col && it->first.second <= row) {
                column[size_t(it->first.second)] = std::move(it->second);
                it = FFar.erase(it);
            }
            column[size_t(row)] = text;
        }
    }
    // Every write is reported, empty ones included; CellChanged drops those the view cannot show.
    FModel->CellChanged(col, row);
}

QString TStringGrid::ShownText(int row, int column) const {
    if (row < 0) return FModel->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    // Reads through the model, so it returns the text the view is given, with line breaks
    // replaced.
    return FModel->data(FModel->index(row, column), Qt::DisplayRole).toString();
}

void TStringGrid::setCurrentCell(int row, int column) { setCurrentIndex(FModel->index(row, column)); }

void TStringGrid::SetColWidth(int col, int width) { setColumnWidth(col, width); }

void TStringGrid::SetDefaultRowHeight(int height) { verticalHeader()->setDefaultSectionSize(height); }

// CanSelect starts as true. FCol and FRow change only when the handler leaves it true.
bool TStringGrid::UserSelect(int col, int row) {
    bool can = true;
    if (OnSelectCell) OnSelectCell(this, col, row, can);
    if (can) SetCurrent(col, row);
    return can;
}

void TStringGrid::SetCurrent(int col, int row) {
    FCol = col;
    FRow = row;
    // The flag is saved and restored rather than cleared, so a call made while it is already
    // raised leaves it raised.
    bool was = FInternal;
    FInternal = true;
    if (row >= 1 && row < FRowCount && col < FColCount) setCurrentIndex(FModel->index(row - 1, col));
    FInternal = was;
}

void TStringGrid::ClickCell(int col, int row) {
    if (row < 1 || row >= FRowCount || col < 0 || col >= FColCount) return;
    // The base press handler has already moved the view, so a refusal has to move it back.
    if (!UserSelect(col, row)) SetCurrent(FCol, FRow);
}

void TStringGrid::mousePressEvent(QMouseEvent* event) {
    // The index is taken before the base handler runs. A press on the current cell raises no
    // currentChanged, yet ClickCell still calls OnSelectCell for it.
    QModelIndex idx = indexAt(event->position().toPoint());
    QTableView::mousePressEvent(event);
    if (idx.isValid() && event->button() == Qt::LeftButton) ClickCell(idx.column(), idx.row() + 1);
}

void TStringGrid::keyPressEvent(QKeyEvent* event) {
    // Marks moves made by the base handler's key navigation as the user's, so the currentChanged
    // handler passes them on.
    FKeyboard = true;
    QTableView::keyPressEvent(event);
    FKeyboard = false;
}
