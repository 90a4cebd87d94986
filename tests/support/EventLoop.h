// Waiting in tests: the event loop runs (sockets, timers, posted messages)
// while the test waits for a condition or for time to pass.
#pragma once

#include <functional>

// How long a wait may take before it fails, unless the test passes its own.
constexpr int DefaultWaitMs = 5000;

// Runs the event loop until Pred holds or Ms have passed; returns Pred().
bool WaitFor(const std::function<bool()>& Pred, int Ms = DefaultWaitMs);
// Runs the event loop for Ms.
void Pump(int Ms);
