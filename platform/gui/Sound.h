// PlaySound and MessageBeep stand-ins.
#pragma once
#include <functional>
#include <string>

namespace Sound {
// Plays a WAV file to its end (or until timeoutMs). Returns false without a sound when the file
// is missing, no audio device exists, or another sound of the program is still playing.
// While it waits, timers and sockets go on, user input does not.
bool PlaySoundFile(const std::string& path, int timeoutMs = 30000);
bool IsPlaying();
// Tests replace the player; it receives the path and returns whether it played.
void SetPlayer(std::function<bool(const std::string&)> player);
}  // namespace Sound

// The system's default beep; every call is counted.
void MessageBeep(unsigned type = 0);
int BeepCount();
void ResetBeepCount();
