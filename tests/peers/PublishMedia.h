// Encoded media made by ffmpeg, cut into what the encoders hand to a publish sender: FLV audio
// tag bodies, and H.264 units in Annex B form with their NAL kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/CharBuffer.h"

namespace kivtest {

struct MediaUnit {
    int msgType = 0;     // 8 audio, 9 video
    int nalKind = 0;     // video: 7 SPS, 8 PPS, 5 IDR, 1 other
    int timestamp = 0;   // ms, when the encoder would deliver it
    std::string bytes;

    std::shared_ptr<CCharBuffer> Buffer() const;
};

// Audio tag bodies of a 16 kHz mono tone, the AAC sequence header first; `codec` is an ffmpeg
// encoder ("aac" or "libspeex"). Empty when ffmpeg failed.
std::vector<MediaUnit> MakeAudioUnits(const std::string& dir, const std::string& codec, int seconds);

// H.264 units of a test pattern (libx264, no B-frames, SPS and PPS before every key frame), each
// with a 4-byte start code; SEI and other units are left out.
std::vector<MediaUnit> MakeVideoUnits(const std::string& dir, int width, int height, int fps, int gop,
                                      int seconds);

// Both lists merged in delivery order.
std::vector<MediaUnit> Interleave(const std::vector<MediaUnit>& a, const std::vector<MediaUnit>& b);

// What ffprobe printed for one packet.
struct ProbedPacket {
    std::string codecType;  // "audio" or "video"
    long long dts = 0;      // in the stream's time base (ms for RTMP)
    bool key = false;
};

struct ProbeResult {
    bool ok = false;
    std::string output;
    std::vector<std::vector<std::pair<std::string, std::string>>> streams;  // key=value per stream
    std::vector<ProbedPacket> packets;

    // The value of `key` of the first stream of `codecType`, or "".
    std::string StreamValue(const std::string& codecType, const std::string& key) const;
};

// Runs ffprobe on `input` with -show_streams -show_packets, reading `seconds` of it.
ProbeResult ProbeStreamsAndPackets(const std::string& input, double seconds);

}  // namespace kivtest
