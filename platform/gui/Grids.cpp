#include "Grids.h"

#include "AnsiText.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {
// Draws the cell's background, selection and focus as the style does, and its text from the
// grid's left margin on, clipped at the cell's edge.
class TGridCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        QString text = opt.text;
        opt.text.clear();
        QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        if (text.isEmpty()) return;
        QPalette::ColorGroup group = (opt.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
        bool selected = opt.state & QStyle::State_Selected;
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

TStringGrid::TStringGrid(QWidget *parent) : QTableWidget(parent) {
    FInternal = true;
    verticalHeader()->hide();
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setHighlightSections(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setWordWrap(false);
    setItemDelegate(new TGridCellDelegate(this));
    setColumnCount(FColCount);
    setRowCount(FRowCount - 1);
    FInternal = false;
    connect(this, &QTableWidget::currentCellChanged, this, [this](int r, int c, int, int) {
        // Only keyboard moves count here; mouse presses are handled in mousePressEvent, and
        // changes made from code never call OnSelectCell.
        if (FInternal || !FKeyboard || r < 0 || c < 0) return;
        if (!UserSelect(c, r + 1)) SetCurrent(FCol, FRow);
    });
    SetCurrent(0, 1);
}

void TStringGrid::SetRowCount(int rows) {
    if (rows < 1) rows = 1;
    if (rows == FRowCount) return;
    int old = FRowCount;
    FRowCount = rows;
    FInternal = true;
    setRowCount(rows - 1);
    // Only cells holding text need an item; an absent item shows as empty.
    if (rows > old)
        for (int c = 0; c < FColCount; ++c)
            for (auto it = FCells.lower_bound({c, old}); it != FCells.end() && it->first < std::make_pair(c, rows); ++it)
                Refresh(c, it->first.second);
    FInternal = false;
    if (FRow >= rows) SetCurrent(FCol, rows - 1 >= 1 ? rows - 1 : 1);
}

void TStringGrid::SetColCount(int cols) {
    if (cols < 1) cols = 1;
    if (cols == FColCount) return;
    int old = FColCount;
    FColCount = cols;
    FInternal = true;
    setColumnCount(cols);
    for (int c = old; c < cols; ++c) {
        Refresh(c, 0);  // the header always has an item, or the table would show a number
        for (auto it = FCells.lower_bound({c, 1}); it != FCells.end() && it->first < std::make_pair(c, FRowCount); ++it)
            Refresh(c, it->first.second);
    }
    FInternal = false;
}

AnsiString TStringGrid::Cell(int col, int row) const {
    auto it = FCells.find({col, row});
    return it == FCells.end() ? AnsiString() : it->second;
}

void TStringGrid::SetCell(int col, int row, const AnsiString &text) {
    if (col < 0 || row < 0) return;
    if (text.empty())
        FCells.erase({col, row});
    else
        FCells[{col, row}] = text;
    Refresh(col, row);
}

void TStringGrid::Refresh(int col, int row) {
    if (col >= FColCount || row >= FRowCount) return;
    QString shown = AnsiToQt(SingleLine(Cell(col, row)));
    bool was = FInternal;
    FInternal = true;
    if (row == 0) {
        auto *h = horizontalHeaderItem(col);
        if (!h) {
            h = new QTableWidgetItem;
            setHorizontalHeaderItem(col, h);
        }
        h->setText(shown);
    } else {
        auto *it = item(row - 1, col);
        if (!it && shown.isEmpty()) {
            FInternal = was;
            return;
        }
        if (!it) {
            it = new QTableWidgetItem;
            it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            setItem(row - 1, col, it);
        }
        it->setText(shown);
    }
    FInternal = was;
}

void TStringGrid::SetColWidth(int col, int width) { setColumnWidth(col, width); }

void TStringGrid::SetDefaultRowHeight(int height) {
    verticalHeader()->setDefaultSectionSize(height);
}

bool TStringGrid::UserSelect(int col, int row) {
    bool can = true;
    if (OnSelectCell) OnSelectCell(this, col, row, can);
    if (can) SetCurrent(col, row);
    return can;
}

void TStringGrid::SetCurrent(int col, int row) {
    FCol = col;
    FRow = row;
    bool was = FInternal;
    FInternal = true;
    if (row >= 1 && row < FRowCount && col < FColCount) setCurrentCell(row - 1, col);
    FInternal = was;
}

void TStringGrid::ClickCell(int col, int row) {
    if (row < 1 || row >= FRowCount || col < 0 || col >= FColCount) return;
    if (!UserSelect(col, row)) SetCurrent(FCol, FRow);
}

void TStringGrid::mousePressEvent(QMouseEvent *event) {
    QModelIndex idx = indexAt(event->position().toPoint());
    FMouse = true;
    QTableWidget::mousePressEvent(event);
    FMouse = false;
    if (idx.isValid() && event->button() == Qt::LeftButton) ClickCell(idx.column(), idx.row() + 1);
}

void TStringGrid::keyPressEvent(QKeyEvent *event) {
    FKeyboard = true;
    QTableWidget::keyPressEvent(event);
    FKeyboard = false;
}
