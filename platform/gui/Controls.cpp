/*
 * Gives Qt widgets the behaviour of the matching VCL controls. Each class keeps its own state in F
 * fields and copies it into the underlying Qt widget after every change, so reads return the
 * clamped value the widget shows. TUpDown ties itself to a QLineEdit and reads and writes that
 * edit's text. ShowTextFromStart marks an edit with a property and connects to it once, and it can
 * be called on any edit at any time.
 */
#include "Controls.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLineEdit>
#include <QRadioButton>
#include <QToolButton>
#include <QEvent>
#include <QVBoxLayout>

QFont ClassicFont(int pixelSize, bool bold) {
    QFont f;
    f.setFamilies({"Liberation Sans", "Arimo", "Arial"});
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixelSize);
    f.setStretch(95);
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    return f;
}

TLabel::TLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    // The constructor sizes the label whatever AutoSize is, since AutoSize can only be changed
    // after construction.
    adjustSize();
}

void TLabel::setText(const QString& text) {
    // This hides setText rather than overriding it, so a call made through a plain QLabel pointer
    // skips the resize.
    QLabel::setText(text);
    if (AutoSize) adjustSize();
}

void TLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new font changes the size of the same text.
    if (AutoSize && event->type() == QEvent::FontChange) adjustSize();
}

void ShowTextFromStart(QLineEdit* edit) {
    // The property flag makes repeated calls, such as ShowTextFromStartIn run twice on one window,
    // connect only once. A null edit is ignored.
    if (!edit || edit->property("vellumoFromStart").toBool()) return;
    edit->setProperty("vellumoFromStart", true);
    // setText clears the modified flag and typing sets it, so a change with the flag clear
    // came from the program.
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] {
        if (!edit->isModified()) edit->setCursorPosition(0);
    });
    // Text the program set before this call is also scrolled to its beginning now.
    if (!edit->isModified()) edit->setCursorPosition(0);
}

void ShowTextFromStartIn(QWidget* window) {
    // findChildren searches every descendant, so edits inside nested group boxes are included.
    for (QLineEdit* e : window->findChildren<QLineEdit*>()) ShowTextFromStart(e);
}

TProgressBar::TProgressBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    // Pushes the default 0..100 range with position 0 into the Qt bar.
    Show();
}

void TProgressBar::SetMax(int max) {
    // A negative maximum becomes 0, and the position shrinks to fit. For example, position 80
    // followed by SetMax(50) leaves position 50.
    FMax = max < 0 ? 0 : max;
    if (FPos > FMax) FPos = FMax;
    Show();
}

void TProgressBar::SetPosition(int pos) {
    // For example, with maximum 100, SetPosition(150) gives 100 and SetPosition(-5) gives 0.
    FPos = pos < 0 ? 0 : (pos > FMax ? FMax : pos);
    Show();
}

void TProgressBar::Show() {
    // A 0..1 range at value 0 draws an empty bar, where 0..0 would show Qt's busy animation.
    if (FMax == 0) {
        setRange(0, 1);
        setValue(0);
    } else {
        setRange(0, FMax);
        setValue(FPos);
    }
}

TUpDown::TUpDown(QWidget* parent) : QWidget(parent) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    FUp = new QToolButton(this);
    FUp->setArrowType(Qt::UpArrow);
    FDown = new QToolButton(this);
    FDown->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {FUp, FDown}) {
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // Auto-repeat makes a held arrow emit clicked again and again, so each repeat runs Click
        // and OnClick.
        b->setAutoRepeat(true);
        v->addWidget(b);
    }
    // The up arrow means btNext and the down arrow means btPrev.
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
    // A disabled spinner ignores clicks, including the ones tests make through Click.
    if (!isEnabled()) return;
    int cur = FPosition;
    if (FAssociate) {
        bool ok = false;
        // A number typed in the edit wins over FPosition if it lies within Min..Max. For example,
        // with Min 0, Max 10 and "7" in the edit, up gives 8. With "abc" in the edit and FPosition
        // 3, up gives 4.
        int typed = FAssociate->text().trimmed().toInt(&ok);
        if (ok && typed >= Min && typed <= Max) cur = typed;
    }
    int next = cur + (Button == btNext ? Increment : -Increment);
    // With Max 10 and a current value of 10, up gives 0 (Min) if Wrap is set and stays at 10
    // otherwise.
    if (next > Max) next = Wrap ? Min : Max;
    if (next < Min) next = Wrap ? Max : Min;
    SetPosition(next);
    // OnClick runs after the position and edit are updated, even when a limit kept the position
    // unchanged.
    if (OnClick) OnClick(this, Button);
}

TRadioGroup::TRadioGroup(const QString& title, const QStringList& items, QWidget* parent)
    : QGroupBox(title, parent), FGroup(new QButtonGroup(this)) {
    auto* v = new QVBoxLayout(this);
    int i = 0;
    for (const QString& t : items) {
        auto* rb = new QRadioButton(t, this);
        // Each button's id is its item index, so checkedId gives the index directly, or -1 when
        // nothing is checked.
        FGroup->addButton(rb, i++);
        v->addWidget(rb);
    }
    FGroup->setExclusive(true);
}

int TRadioGroup::ItemIndex() const { return FGroup->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
    if (QAbstractButton* b = FGroup->button(index)) {
        b->setChecked(true);
    } else if (QAbstractButton* c = FGroup->checkedButton()) {
        // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted
        // briefly. An index with no button, such as -1, therefore clears the selection.
        FGroup->setExclusive(false);
        c->setChecked(false);
        FGroup->setExclusive(true);
    }
}
