// Thin adapters for VCL control rules that Qt widgets lack.
#pragma once
#include <QGroupBox>
#include <QProgressBar>
#include <QWidget>
#include <functional>

class QButtonGroup;
class QLineEdit;
class QToolButton;

// TProgressBar clamps its position into [Min, Max]; a maximum of 0 shows an empty bar
// (QProgressBar would ignore out-of-range values and animate a 0..0 range).
class TProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit TProgressBar(QWidget *parent = nullptr);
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
    explicit TUpDown(QWidget *parent = nullptr);
    int Min = 0, Max = 100, Increment = 1;
    bool Wrap = false;
    void SetAssociate(QLineEdit *edit) { FAssociate = edit; }
    int Position() const { return FPosition; }
    void SetPosition(int pos);
    // What a click on an arrow does (tests use it as the user's click).
    void Click(TUDBtnType Button);
    std::function<void(QObject *Sender, TUDBtnType Button)> OnClick;

private:
    int FPosition = 0;
    QLineEdit *FAssociate = nullptr;
    QToolButton *FUp, *FDown;
};

// TRadioGroup: a captioned group of exclusive choices with an item index (-1: none).
class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TRadioGroup(const QString &title, const QStringList &items, QWidget *parent = nullptr);
    int ItemIndex() const;
    void SetItemIndex(int index);

private:
    QButtonGroup *FGroup;
};
