// TTimer rules over QTimer: a new interval restarts the countdown, the same interval changes
// nothing; enabling a running timer changes nothing; an interval <= 0 never fires.
#pragma once
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>

class TTimer : public QObject {
    Q_OBJECT
public:
    explicit TTimer(QObject* parent = nullptr);

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool on);
    int64_t Interval() const { return FInterval; }
    void SetInterval(int64_t ms);
    // Stop then start: a fresh countdown.
    void Restart();
    // True while a countdown runs (enabled with an interval above 0).
    bool IsActive() const { return FTimer.isActive(); }
    int RemainingTime() const { return FTimer.remainingTime(); }

    std::function<void(QObject* Sender)> OnTimer;

private:
    void Update(bool restart);
    QTimer FTimer;
    bool FEnabled = true;
    int64_t FInterval = 1000;
};
