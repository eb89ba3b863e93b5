/*
 * Turns H.264 and ADTS AAC byte streams into timed units, muxes them into an FLV file, and reads a
 * file's metadata back for comparison. The two splitters give each unit the bytes and the time the
 * muxer input needs; WriteFlv merges both lists by time and passes each unit through MakeBuffer to
 * CFlvMuxer. Nothing is shared between calls, so a test can use each step alone. Malformed input
 * yields an empty or shorter result, while a failed write or ffmpeg run is reported through gtest.
 */
#include "FlvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/ByteReader.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/FlvTagReader.h"
#include "rtmp/AmfCodec.h"
#include "support/TestSupport.h"

namespace kivtest {

AVParam AacParam(bool audio, bool video) {
    AVParam p;
    p.audio.iAudioCodecId = AUDIO_CODECID_AAC;
    p.bHasAudio = audio;
    p.bHasVideo = video;
    return p;
}

Bytes ReadBytes(const std::string& path) {
    const std::string data = ReadFile(path);
    return ToBytes(data.data(), data.size());
}

std::shared_ptr<CCharBuffer> MakeBuffer(const Bytes& bytes, int msgType, int timestamp) {
    auto buffer = std::make_shared<CCharBuffer>(static_cast<int>(bytes.size()));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(buffer->m_pData, bytes.data(), bytes.size());
    buffer->m_nMsgType = msgType;
    buffer->m_nTimestamp = timestamp;
    return buffer;
}

Bytes BufferBytes(const std::shared_ptr<CCharBuffer>& buffer) {
    return ToBytes(buffer->m_pData, static_cast<size_t>(buffer->m_nSize));
}

std::vector<FlvUnit> SplitAnnexB(const Bytes& s, int frameMs) {
    // Positions of the first byte after each 00 00 01.
    std::vector<size_t> starts;
    // Written as i + 3 <= size because size - 3 would wrap around for streams shorter than three
    // bytes.
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<FlvUnit> units;
    int pictures = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        // The next unit's start code begins three bytes before its recorded position. For 00 00 00
        // 01 67 AA 00 00 00 01 68 the starts are 4 and 10, so end is 7, then trimmed to 6, leaving
        // 67 AA.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0) --end;  // a 4-byte start code's leading zero
        FlvUnit u;
        u.msgType = kFlvTagVideo;
        u.nalType = s[starts[k]] & 0x1F;
        u.timestamp = pictures * frameMs;
        u.bytes = Hex("00 00 00 01");
        u.bytes.insert(u.bytes.end(), s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
        // Counted after the stamp is taken, so with frameMs 40 an SPS, a PPS and the first picture
        // all get 0 and the next picture 40. Each slice NAL counts as a picture, so the times fit
        // streams with one slice per picture.
        if (u.nalType == 1 || u.nalType == 5) ++pictures;
        units.push_back(std::move(u));
    }
    return units;
}

std::vector<FlvUnit> SplitAdts(const Bytes& s) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350};
    std::vector<FlvUnit> units;
    size_t pos = 0;
    int frames = 0;
    while (pos + 7 <= s.size()) {
        const uint8_t* h = s.data() + pos;
        // A lost sync word discards the units gathered so far too, so callers never get half a
        // stream.
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return {};
        const size_t headerLen = (h[1] & 0x01) ? 7 : 9;
        // The 13-bit length includes the header. Bytes 4 and 5 of 0x2E and 0x60, with the top bits
        // zero, give 368 + 3 = 371.
        const size_t frameLen = static_cast<size_t>((h[3] & 0x03) << 11 | h[4] << 3 | h[5] >> 5);
        const int profile = h[2] >> 6;
        const int rateIndex = (h[2] >> 2) & 0x0F;
        const int channels = (h[2] & 0x01) << 2 | h[3] >> 6;
        // A length below the header size would make the payload range run backwards, and a rate
        // index above 12 would read past kRates.
        if (frameLen < headerLen || pos + frameLen > s.size() || rateIndex > 12) return {};
        if (units.empty()) {
            // Five bits of object type, four of rate index, four of channels. AAC LC (profile 1)
            // at 44100 Hz (index 4) in stereo gives 0x1000 + 0x200 + 0x10 = 0x1210.
            const int asc = (profile + 1) << 11 | rateIndex << 7 | channels << 3;
            units.push_back({kFlvTagAudio, 0, 0, Bytes{0x00, static_cast<uint8_t>(asc >> 8), static_cast<uint8_t>(asc)}});
        }
        FlvUnit u;
        u.msgType = kFlvTagAudio;
        // Computed from the frame count so that rounding does not add up: at 44100 Hz frame 100
        // gets 2321 ms, where adding 23 ms a frame would give 2300. The product outgrows 32 bits
        // after 2097 frames, hence long long.
        u.timestamp = static_cast<int>(static_cast<long long>(frames) * 1024 * 1000 / kRates[rateIndex]);
        u.bytes = Bytes{0x01};
        u.bytes.insert(u.bytes.end(), h + headerLen, h + frameLen);
        units.push_back(std::move(u));
        ++frames;
        pos += frameLen;
    }
    return units;
}

int WriteFlv(const std::string& path, const AVParam& param, const std::vector<FlvUnit>& video,
             const std::vector<FlvUnit>& audio, int* lastTimestamp) {
    CFlvMuxer muxer;
    muxer.SetParam(param);
    if (muxer.open_out_file(path.c_str()) != 0) return -1;
    EXPECT_EQ(muxer.write_out_file(muxer.MakeFileHeader()), 0);
    auto meta = muxer.MakeMetaData(param.bHasAudio, param.bHasVideo);
    EXPECT_TRUE(meta);
    EXPECT_EQ(muxer.write_out_file(muxer.MakeTag(meta)), 0);

    std::vector<FlvUnit> all = video;
    all.insert(all.end(), audio.begin(), audio.end());
    // Stability matters: SPS, PPS and the picture they belong to share a timestamp and must stay
    // in that order. At equal times video precedes audio.
    std::stable_sort(all.begin(), all.end(), [](const FlvUnit& a, const FlvUnit& b) { return a.timestamp < b.timestamp; });

    std::shared_ptr<CCharBuffer> sps;
    bool sequenceHeaderSent = false;
    for (const FlvUnit& u : all) {
        auto in = MakeBuffer(u.bytes, u.msgType, u.timestamp);
        std::shared_ptr<CCharBuffer> body;
        if (u.msgType == kFlvTagAudio) {
            body = muxer.MakeAudioData(in);
        } else if (u.nalType == 7) {
            if (!sps) sps = in;
        } else if (u.nalType == 8) {
            if (sps && !sequenceHeaderSent) {
                body = muxer.MakeAVCSequenceHeader(sps, in);
                // Set only once a header was really made, so a later PPS gets another try. After
                // that, further parameter sets are dropped.
                sequenceHeaderSent = body != nullptr;
            }
        } else {
            body = muxer.MakeAVCVideoData(in);  // none for SEI and delimiters
        }
        if (body) {
            EXPECT_EQ(muxer.write_out_file(muxer.MakeTag(body)), 0);
        }
    }
    if (lastTimestamp) *lastTimestamp = muxer.GetDuration();
    return muxer.close_out_file();
}

std::map<std::string, double> ReadMetaData(const Bytes& file) {
    std::map<std::string, double> props;
    CFlvTagReader reader(file.data(), file.size());
    FlvFileHeader header;
    FlvTag tag;
    if (!reader.ReadFileHeader(header) || reader.ReadTag(tag) != CFlvTagReader::kTag || tag.type != kFlvTagScript)
        return props;
    CByteReader r(tag.body, tag.bodySize);
    std::string name;
    // "onMetaData", then an ECMA array of (name, value) pairs.
    if (!r.skip(1) || !AmfCodec::DecodeString(r, name) || !AmfCodec::NextIs(r, kAmfEcmaArray) || !r.skip(5))
        return props;
    while (r.remaining() >= 3 && AmfCodec::DecodeString(r, name) && r.remaining() > 0) {
        if (AmfCodec::NextIs(r, kAmfObjectEnd) && name.empty()) break;
        bool read;
        if (AmfCodec::NextIs(r, kAmfNumber)) {
            double v = 0;
            read = r.skip(1) && AmfCodec::DecodeNumber(r, v);
            props[name] = v;
        } else if (AmfCodec::NextIs(r, kAmfBoolean) && r.remaining() >= 2) {
            props[name] = r.current()[1];
            read = r.skip(2);
        } else {
            // Other value types must still be stepped over, or the next name would be read from
            // the middle of a value.
            read = AmfCodec::SkipValue(r);
        }
        if (!read) break;
    }
    return props;
}

Bytes MakeWithFfmpeg(const std::vector<std::string>& args, const std::string& outPath) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    // The output path goes last because ffmpeg applies options to the file named after them.
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(outPath);
    RunResult r = Run(argv, std::chrono::seconds(120));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return ReadBytes(outPath);
}

}  // namespace kivtest
