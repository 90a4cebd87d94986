// Thin adapters for VCL control rules that Qt widgets lack.
#pragma once
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QWidget>
#include <functional>

class QButtonGroup;
class QLineEdit;
class QToolButton;

// The windows' font in place of MS Sans Serif, which Linux lacks: Liberation Sans (Arial's
// metrics), set 5% narrower so that its advance widths match the old 8-point font's and the
// fixed widths of the windows (grid columns, buttons) still hold their texts. The weight is
// always set, so a control never inherits bold from a bold group around it.
QFont ClassicFont(int pixelSize, bool bold);

// TLabel with AutoSize: a label takes the size of its text, also when the program changes the
// text later (a plain QLabel keeps the size of its first text and cuts a longer one).
class TLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLabel(const QString& text, QWidget* parent = nullptr);
    bool AutoSize = true;
    // Hides QLabel::setText so that every change through a TLabel resizes it.
    void setText(const QString& text);
    void setText(const char* text) { setText(QString::fromUtf8(text)); }

protected:
    void changeEvent(QEvent* event) override;
};

// A single-line edit whose text the program sets shows the beginning of that text, as a
// Windows edit does; QLineEdit::setText leaves the cursor, and so the view, at the end. Text
// the user types or pastes keeps the cursor where the user puts it.
void ShowTextFromStart(QLineEdit* edit);
// Applies ShowTextFromStart to every single-line edit inside a window.
void ShowTextFromStartIn(QWidget* window);

// TProgressBar clamps its position into [Min, Max]; a maximum of 0 shows an empty bar
// (QProgressBar would ignore out-of-range values and animate a 0..0 range).
class TProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit TProgressBar(QWidget* parent = nullptr);
    int Max() const { return FMax; }
    void SetMax(int max);
    int Position() const { return FPos; }
    void SetPosition(int pos);

private:
    void Show();
    int FMax = 100, FPos = 0;
};

enum TUDBtnType { btNext, btPrev };

// TUpDown: a spinner of up/down arrows beside an associated edit. Only arrow clicks run
// OnClick; setting Position from code updates the edit and runs nothing. A click reads the
// edit's number (when valid) as the current position, as the Windows control does.
class TUpDown : public QWidget {
    Q_OBJECT
public:
    explicit TUpDown(QWidget* parent = nullptr);
    int Min = 0, Max = 100, Increment = 1;
    bool Wrap = false;
    void SetAssociate(QLineEdit* edit) { FAssociate = edit; }
    int Position() const { return FPosition; }
    void SetPosition(int pos);
    // What a click on an arrow does (tests use it as the user's click).
    void Click(TUDBtnType Button);
    std::function<void(QObject* Sender, TUDBtnType Button)> OnClick;

private:
    int FPosition = 0;
    QLineEdit* FAssociate = nullptr;
    QToolButton *FUp, *FDown;
};

// TRadioGroup: a captioned group of exclusive choices with an item index (-1: none).
class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TRadioGroup(const QString& title, const QStringList& items, QWidget* parent = nullptr);
    int ItemIndex() const;
    void SetItemIndex(int index);

private:
    QButtonGroup* FGroup;
};
