#include "Controls.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLineEdit>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

TProgressBar::TProgressBar(QWidget *parent) : QProgressBar(parent) {
    setTextVisible(false);
    Show();
}

void TProgressBar::SetMax(int max) {
    FMax = max < 0 ? 0 : max;
    if (FPos > FMax) FPos = FMax;
    Show();
}

void TProgressBar::SetPosition(int pos) {
    FPos = pos < 0 ? 0 : (pos > FMax ? FMax : pos);
    Show();
}

void TProgressBar::Show() {
    if (FMax == 0) {
        setRange(0, 1);
        setValue(0);
    } else {
        setRange(0, FMax);
        setValue(FPos);
    }
}

TUpDown::TUpDown(QWidget *parent) : QWidget(parent) {
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    FUp = new QToolButton(this);
    FUp->setArrowType(Qt::UpArrow);
    FDown = new QToolButton(this);
    FDown->setArrowType(Qt::DownArrow);
    for (QToolButton *b : {FUp, FDown}) {
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        b->setAutoRepeat(true);
        v->addWidget(b);
    }
    connect(FUp, &QToolButton::clicked, this, [this] { Click(btNext); });
    connect(FDown, &QToolButton::clicked, this, [this] { Click(btPrev); });
}

void TUpDown::SetPosition(int pos) {
    if (pos < Min) pos = Min;
    if (pos > Max) pos = Max;
    FPosition = pos;
    if (FAssociate) FAssociate->setText(QString::number(pos));
}

void TUpDown::Click(TUDBtnType Button) {
    if (!isEnabled()) return;
    int cur = FPosition;
    if (FAssociate) {
        bool ok = false;
        int typed = FAssociate->text().trimmed().toInt(&ok);
        if (ok && typed >= Min && typed <= Max) cur = typed;
    }
    int next = cur + (Button == btNext ? Increment : -Increment);
    if (next > Max) next = Wrap ? Min : Max;
    if (next < Min) next = Wrap ? Max : Min;
    SetPosition(next);
    if (OnClick) OnClick(this, Button);
}

TRadioGroup::TRadioGroup(const QString &title, const QStringList &items, QWidget *parent)
    : QGroupBox(title, parent), FGroup(new QButtonGroup(this)) {
    auto *v = new QVBoxLayout(this);
    int i = 0;
    for (const QString &t : items) {
        auto *rb = new QRadioButton(t, this);
        FGroup->addButton(rb, i++);
        v->addWidget(rb);
    }
    FGroup->setExclusive(true);
}

int TRadioGroup::ItemIndex() const { return FGroup->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
    if (QAbstractButton *b = FGroup->button(index)) {
        b->setChecked(true);
    } else if (QAbstractButton *c = FGroup->checkedButton()) {
        FGroup->setExclusive(false);
        c->setChecked(false);
        FGroup->setExclusive(true);
    }
}
