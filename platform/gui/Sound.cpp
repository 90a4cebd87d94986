/*
 * Plays a sound file and waits for it by running a local event loop until the effect stops, fails
 * or the time-out fires. g_playing refuses a second play started from inside that loop. A test
 * player set with SetPlayer replaces the real playback after the same file checks. Each
 * MessageBeep call is counted in g_beeps, and a beep is made only when an application object
 * exists.
 */
#include "Sound.h"

#include <QApplication>
#include <QAudioDevice>
#include <QEventLoop>
#include <QFileInfo>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

namespace {
bool g_playing = false;
int g_beeps = 0;
std::function<bool(const std::string&)> g_player;

// The flag is cleared on every way out, including a test player that throws.
struct PlayingGuard {
    PlayingGuard() { g_playing = true; }
    ~PlayingGuard() { g_playing = false; }
};
}  // namespace

namespace Sound {

bool IsPlaying() { return g_playing; }

void SetPlayer(std::function<bool(const std::string&)> player) { g_player = std::move(player); }

bool PlaySoundFile(const std::string& path, int timeoutMs) {
    if (g_playing) return false;
    QString file = QString::fromUtf8(path.c_str());
    QFileInfo info(file);
    if (!info.isFile()) return false;
    PlayingGuard guard;
    if (g_player) return g_player(path);
    // Without an output device QSoundEffect never reports an end.
    if (QMediaDevices::audioOutputs().isEmpty()) return false;
    QSoundEffect effect;
    QEventLoop loop;
    bool started = false;
    // Loading is asynchronous: play starts once the status becomes Ready, and an error ends the
    // wait at once.
    QObject::connect(&effect, &QSoundEffect::statusChanged, &loop, [&] {
        if (effect.status() == QSoundEffect::Ready && !started) {
            started = true;
            effect.play();
        } else if (effect.status() == QSoundEffect::Error) {
            loop.quit();
        }
    });
    QObject::connect(&effect, &QSoundEffect::playingChanged, &loop, [&] {
        if (started && !effect.isPlaying()) loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    effect.setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
    // A source may already be Ready before any statusChanged arrives; started keeps play from
    // being called twice.
    if (effect.status() == QSoundEffect::Ready && !started) {
        started = true;
        effect.play();
    }
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    effect.stop();
    // True once play started, even if the time-out cut the sound short.
    return started;
}

}  // namespace Sound

void MessageBeep(unsigned) {
    ++g_beeps;
    if (qApp) QApplication::beep();
}

int BeepCount() { return g_beeps; }
void ResetBeepCount() { g_beeps = 0; }
