#include "Controls.h"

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
