// A one-shot timer on the GUI thread's event loop, for components that need a
// deadline of their own (a connect that is never answered). Plain C++ interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class TWkOneShotTimer {
public:
    TWkOneShotTimer();
    ~TWkOneShotTimer();
    TWkOneShotTimer(const TWkOneShotTimer&) = delete;
    TWkOneShotTimer& operator=(const TWkOneShotTimer&) = delete;

    // (Re)starts the countdown; Action runs once after Ms, inside the event loop
    // (modal loops too). Ms = 0 stops the timer.
    void Start(uint32_t Ms, std::function<void()> Action);
    void Stop();
    bool Active() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
