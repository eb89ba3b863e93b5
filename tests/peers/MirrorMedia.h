// Real media for the simulated pad: H.264 of a test pattern cut into the pad's video packets, and
// raw AAC-LC frames of a tone, each with ffmpeg's own decode of the same stream for comparison.
#pragma once

#include <string>
#include <vector>

#include "peers/MirrorPad.h"

namespace mirrorpad {

struct MirrorVideo {
    std::string streamPath;          // the Annex B stream
    std::vector<Packet> packets;     // numbered from the first sequence number given
    std::vector<std::string> md5s;   // ffmpeg's framemd5 (yuv420p) of every picture, in order
    int width = 0, height = 0;
    int pictures = 0;
};

// testsrc at the size and rate, `frames` pictures, a key picture every `gop`, no B-frames.
// Each access unit becomes frames of packets of at most `maxPacket` bytes: the parameter sets
// (frame type 7), then the key picture (5) or a picture (1). A multi-packet frame numbers its
// packets 1..N, a single-packet frame has position 0. Empty on an ffmpeg failure.
MirrorVideo MakeMirrorVideo(const std::string& dir, int width, int height, int fps, int gop, int frames,
                            int firstSeq = 1, int maxPacket = 1000);

struct MirrorAudio {
    std::vector<Packet> packets;  // raw AAC-LC frames (ADTS headers removed)
    std::string pcm;              // ffmpeg's decode to s16le, interleaved
    int sampleRate = 0, channels = 0;
};

// A 440 Hz tone of `seconds`, AAC-LC.
MirrorAudio MakeMirrorAudio(const std::string& dir, int sampleRate, int channels, int seconds, int firstSeq = 1);

// MD5 (hex) of bytes.
std::string Md5Hex(const void* data, size_t size);

}  // namespace mirrorpad
