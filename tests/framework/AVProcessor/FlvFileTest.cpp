/*
 * Writes FLV files into temporary directories and reads them back to check what closing does to
 * them. Made-up units go through WriteFlv, then the finished bytes are searched for their metadata
 * and walked tag by tag with the reader. Duration, file size and data rate are known only at the
 * end, so closing has to patch them into metadata already written. The other tests drive the muxer
 * directly, for calls without an open file and for a muxer destroyed while its file is open.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/FlvTagReader.h"
#include "FlvTestUtil.h"
#include "support/TestSupport.h"

using kivtest::Bytes;
using kivtest::Hex;
using kivtest::MakeBuffer;
using kivtest::FlvUnit;

namespace {

// A few seconds of made-up units: what matters here is the framing, not the media.
std::vector<FlvUnit> FakeVideo(int pictures) {
    // SPS and PPS lead, because the sequence header is built from these two and has to precede the
    // pictures.
    std::vector<FlvUnit> units = {{9, 7, 0, Hex("00 00 00 01 67 42 c0 1e d9")}, {9, 8, 0, Hex("00 00 00 01 68 ce 3c 80")}};
    for (int i = 0; i < pictures; ++i) {
        units.push_back({9, 6, i * 50, Hex("00 00 00 01 06 05 01 ff")});  // SEI: no tag
        // Pictures are 50 ms apart and every tenth, from the first on, is a key frame. With 60
        // pictures the last one is at 59 * 50 = 2950 ms.
        units.push_back({9, i % 10 ? 1 : 5, i * 50, i % 10 ? Hex("00 00 00 01 41 9a 02") : Hex("00 00 00 01 65 88 84 00")});
    }
    return units;
}

std::vector<FlvUnit> FakeAudio(int frames) {
    // The leading 00 marks the AAC sequence header and 01 marks raw frames, so 47 frames make 48
    // audio tags.
    std::vector<FlvUnit> units = {{8, 0, 0, Hex("00 14 08")}};
    // An AAC frame of 1024 samples lasts 64 ms at 16000 Hz; frame 47 starts at 46 * 64 = 2944 ms.
    for (int i = 0; i < frames; ++i) units.push_back({8, 0, i * 64, Hex("01 21 10 05 a0")});
    return units;
}

}  // namespace

TEST(FlvFileTest, CloseBeforeAnyMediaPatchesOnlyTheFileSize) {
    kivtest::TempDir dir;
    const std::string path = dir.File("empty.flv");
    ASSERT_EQ(kivtest::WriteFlv(path, kivtest::AacParam(true, true), {}, {}), 0);
    const Bytes file = kivtest::ReadBytes(path);
    auto meta = kivtest::ReadMetaData(file);
    EXPECT_EQ(meta.at("duration"), 0);
    EXPECT_EQ(meta.at("filesize"), static_cast<double>(file.size()));
    // With a duration of 0 a rate would be a division by zero, so both rates keep the 0 they were
    // written with.
    EXPECT_EQ(meta.at("audiodatarate"), 0);
    EXPECT_EQ(meta.at("videodatarate"), 0);
}

TEST(FlvFileTest, ClosePatchesDurationSizeAndTheDataRateOfTheStreamMix) {
    struct Case {
        const char* name;
        bool audio, video;
        uint8_t flags;
        const char* patchedRate;  // the data rate property that gets the file's rate
        const char* zeroRate;     // the one left 0, "" when the file has only one
    };
    // The rate of the whole file goes to the audio property as soon as there is audio, even beside
    // video; the video property gets it only in a file without audio.
    const Case cases[] = {
        {"audio and video", true, true, 0x05, "audiodatarate", "videodatarate"},
        {"audio only", true, false, 0x04, "audiodatarate", ""},
        {"video only", false, true, 0x01, "videodatarate", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::TempDir dir;
        const std::string path = dir.File("f.flv");
        int last = 0;
        ASSERT_EQ(kivtest::WriteFlv(path, kivtest::AacParam(c.audio, c.video), c.video ? FakeVideo(60) : std::vector<FlvUnit>{},
                                    c.audio ? FakeAudio(47) : std::vector<FlvUnit>{}, &last),
                  0);
        // With both streams the later of the two ends counts: 2950 for video against 2944 for
        // audio.
        EXPECT_EQ(last, c.video ? 2950 : 2944);
        const Bytes file = kivtest::ReadBytes(path);
        // 13 bytes are the 9-byte header and the first 4-byte trailer. The check also guards the
        // access to byte 4 below.
        ASSERT_GT(file.size(), 13u);
        EXPECT_EQ(file[4], c.flags);

        auto meta = kivtest::ReadMetaData(file);
        const double duration = last / 1000.0;
        EXPECT_DOUBLE_EQ(meta.at("duration"), duration);
        EXPECT_EQ(meta.at("filesize"), static_cast<double>(file.size()));
        // Kilobits per second over the whole file, headers included. A file of 5900 bytes lasting
        // 2.95 s would give 47200 / 2950 = 16.
        EXPECT_DOUBLE_EQ(meta.at(c.patchedRate), file.size() * 8 / (duration * 1000));
        if (*c.zeroRate) {
            EXPECT_EQ(meta.at(c.zeroRate), 0);
        }
        EXPECT_EQ(meta.count("width"), c.video ? 1u : 0u);
        EXPECT_EQ(meta.count("audiosamplerate"), c.audio ? 1u : 0u);

        // Every tag reads back whole, with its trailer, up to the end of the file.
        CFlvTagReader reader(file.data(), file.size());
        FlvFileHeader header;
        ASSERT_TRUE(reader.ReadFileHeader(header));
        FlvTag tag;
        int tags = 0, sequenceHeaders = 0;
        CFlvTagReader::Result r;
        while ((r = reader.ReadTag(tag)) == CFlvTagReader::kTag) {
            ++tags;
            // The trailer counts the 11-byte tag header and the body, but not its own 4 bytes.
            EXPECT_EQ(tag.previousTagSize, tag.bodySize + 11);
            FlvVideoBody v;
            // The packet type is looked at only after the body has parsed, since v holds nothing
            // useful otherwise.
            if (tag.type == kFlvTagVideo && CFlvTagReader::ParseVideoBody(tag.body, tag.bodySize, v) &&
                v.avcPacketType == 0)
                ++sequenceHeaders;
        }
        // The loop stops on an error too, so this tells a clean end of file from a broken tag.
        EXPECT_EQ(r, CFlvTagReader::kEnd);
        // onMetaData, the sequence header and 60 pictures (no SEI); 48 audio tags.
        EXPECT_EQ(tags, 1 + (c.video ? 61 : 0) + (c.audio ? 48 : 0));
        EXPECT_EQ(sequenceHeaders, c.video ? 1 : 0);
    }
}

TEST(FlvFileTest, FileOperationsWithoutAFileOrWithABadPath) {
    kivtest::TempDir dir;
    CFlvMuxer muxer;
    auto buffer = MakeBuffer(Hex("01 02"), 8, 0);
    EXPECT_EQ(muxer.write_out_file(buffer), -1);  // nothing open
    // Closing with nothing open counts as success, unlike writing.
    EXPECT_EQ(muxer.close_out_file(), 0);
    EXPECT_EQ(muxer.open_out_file(nullptr), -1);
    EXPECT_EQ(muxer.open_out_file((dir.path() + "/missing/f.flv").c_str()), -1);
    // A failed open leaves no file behind to write to, so the answer is the same as before any
    // open.
    EXPECT_EQ(muxer.write_out_file(buffer), -1);

    ASSERT_EQ(muxer.open_out_file(dir.File("f.flv").c_str()), 0);
    EXPECT_EQ(muxer.write_out_file(nullptr), 0);  // nothing to write is no failure
    EXPECT_EQ(muxer.write_out_file(buffer), 0);
    EXPECT_EQ(muxer.close_out_file(), 0);
    EXPECT_EQ(kivtest::ReadFile(dir.File("f.flv")), std::string("\x01\x02", 2));  // no onMetaData: nothing patched
}

TEST(FlvFileTest, AFileLeftOpenIsClosedWithItsMuxer) {
    kivtest::TempDir dir;
    const std::string path = dir.File("f.flv");
    {
        // The inner block ends the muxer's life without a call to close_out_file, so its
        // destructor has to patch and close the file.
        CFlvMuxer muxer;
        muxer.SetParam(kivtest::AacParam(true, false));
        ASSERT_EQ(muxer.open_out_file(path.c_str()), 0);
        muxer.write_out_file(muxer.MakeFileHeader());
        muxer.write_out_file(muxer.MakeTag(muxer.MakeMetaData(true, false)));
        auto body = muxer.MakeAudioData(MakeBuffer(Hex("01 21"), 8, 1500));
        muxer.write_out_file(muxer.MakeTag(body));
    }
    // Read only after the block, when the file is complete. The single audio tag at 1500 ms gives
    // the duration of 1.5 s.
    auto meta = kivtest::ReadMetaData(kivtest::ReadBytes(path));
    EXPECT_DOUBLE_EQ(meta.at("duration"), 1.5);
}
