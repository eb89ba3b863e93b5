// AAC-LC encoding of 16-bit PCM through libavcodec's native "aac" encoder, with the open,
// encode and close shape of a frame encoder: Open tells how many samples one call takes and how
// many bytes one call may give back; Encode takes one frame and returns one raw AAC frame (or
// nothing yet: the encoder gives its first frame one call late); Encode with no samples drains
// what the encoder still holds, one frame per call, until it answers 0.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class CAacEncoder {
public:
    CAacEncoder() = default;
    ~CAacEncoder();
    CAacEncoder(const CAacEncoder&) = delete;
    CAacEncoder& operator=(const CAacEncoder&) = delete;

    // 0, or -1 when the encoder cannot be opened. `bitRate` is the total in bits per second.
    int Open(int sampleRate, int channels, int bitRate, int* inputSamples, int* maxOutputBytes);
    // `samples` interleaved samples (all channels), exactly one frame; 0 samples drains.
    // Returns the bytes written to `out`: 0 when nothing is ready, -1 on an error.
    int Encode(const int16_t* samples, int count, uint8_t* out, int outSize);
    void Close();

private:
    int Collect(uint8_t* out, int outSize);

    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int m_channels = 1;
    int m_frameSamples = 0;
    bool m_draining = false;
    std::deque<std::string> m_ready;  // frames received but not handed out yet
};
