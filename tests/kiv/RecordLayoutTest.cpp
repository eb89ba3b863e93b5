/*
 * Pins the sizes, two offsets and the default values of the records shared with host programs, so
 * a moved field or a changed default fails here.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "kiv/kiv.h"

TEST(RecordLayout, SizesAndOffsets) {
    EXPECT_EQ(sizeof(AudioParam), 24u);
    EXPECT_EQ(sizeof(VideoParam), 52u);
    EXPECT_EQ(sizeof(AVParam), 84u);
    EXPECT_EQ(sizeof(tagKIVDEVICE), 516u);
    // The audio and video parameters fill the first 24 + 52 = 76 bytes, so iAdts follows without a
    // gap; the flag at 82 leaves one byte of padding before the end at 84.
    EXPECT_EQ(offsetof(AVParam, iAdts), 76u);
    EXPECT_EQ(offsetof(AVParam, bIsDesktop), 82u);
}

TEST(RecordLayout, DefaultAVParam) {
    AVParam p;
    EXPECT_EQ(p.audio.iSampleRate, 16000);
    EXPECT_EQ(p.audio.iBitsPerSample, 16);
    EXPECT_EQ(p.audio.iChannels, 1);
    EXPECT_EQ(p.audio.iSamplesPerFrame, 160);
    EXPECT_EQ(p.audio.iAudioCodecId, 11);
    EXPECT_EQ(p.video.iWidth, 640);
    EXPECT_EQ(p.video.iHeight, 480);
    EXPECT_EQ(p.video.iFps, 20);
    EXPECT_EQ(p.video.iBitRate, 0);
    EXPECT_EQ(p.video.iVideoCodecId, 7);
    EXPECT_EQ(p.video.iDesktopSourceId, 0);
    EXPECT_EQ(p.iAdts, 0);
    EXPECT_FALSE(p.bHasAudio || p.bHasVideo || p.bIsDesktop);
}

TEST(RecordLayout, DeviceRecordStartsZeroed) {
    tagKIVDEVICE d;
    for (char c : d.id) EXPECT_EQ(c, 0);
    for (char c : d.name) EXPECT_EQ(c, 0);
    EXPECT_EQ(d.isDefault, 0);
}
