// Thin adapters for VCL control rules that Qt widgets lack.
#pragma once
#include <QProgressBar>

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
