// The playback-speed stage of the mirroring audio player, over the sonic library: 16-bit PCM in,
// the same audio at the set speed out (pitch kept).
#pragma once

#include <memory>
#include <vector>

class CKIVDataBuffer;
struct sonicStreamStruct;

class SonicRead {
public:
    SonicRead(int sampleRate, int channels, float speed);
    ~SonicRead();
    SonicRead(const SonicRead&) = delete;
    SonicRead& operator=(const SonicRead&) = delete;

    void SetSpeed(float speed);
    // Replaces `buffer` with the speed-changed samples available so far; their byte count (0 when
    // none are ready yet, or for an empty buffer).
    int Process(std::shared_ptr<CKIVDataBuffer>& buffer);

private:
    sonicStreamStruct* m_stream = nullptr;
    std::vector<short> m_in;
    std::vector<short> m_out;
    int m_iSampleRate = 0;
    int m_iChannels = 1;
};
