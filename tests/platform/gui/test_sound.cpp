// Sounds and beeps: nothing plays twice at once or from a missing file.
#include "Sound.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sound, MissingFileOrPlayingAlreadyPlaysNothing) {
    int played = 0;
    Sound::SetPlayer([&](const std::string&) {
        ++played;
        EXPECT_TRUE(Sound::IsPlaying());
        EXPECT_FALSE(Sound::PlaySoundFile("/etc/hostname"));  // not while another plays
        return true;
    });
    EXPECT_FALSE(Sound::PlaySoundFile("/nonexistent/NewMail.wav"));
    EXPECT_TRUE(Sound::PlaySoundFile("/etc/hostname"));
    EXPECT_EQ(played, 1);
    EXPECT_FALSE(Sound::IsPlaying());
    Sound::SetPlayer(nullptr);
    int before = BeepCount();
    MessageBeep(0);
    EXPECT_EQ(BeepCount(), before + 1);
}

}  // namespace
