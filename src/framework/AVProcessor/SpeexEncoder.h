// Wide-band Speex encoding of 16-bit mono PCM through libspeex, with the open, encode and close
// shape of CAacEncoder: Open tells how many samples one frame takes; Encode takes one frame and
// writes its bits.
#pragma once

#include <cstdint>

#include <speex/speex_bits.h>

class CSpeexEncoder {
public:
    CSpeexEncoder() = default;
    ~CSpeexEncoder();
    CSpeexEncoder(const CSpeexEncoder&) = delete;
    CSpeexEncoder& operator=(const CSpeexEncoder&) = delete;

    // Opens the wide-band encoder at `quality` (0..10). Returns the samples of one frame, 0 when
    // no encoder could be made (or it names no frame size).
    int Open(int quality);
    bool IsOpen() const { return m_state != nullptr; }
    // One frame of the samples Open named. Returns the bytes written to `out` (at most
    // `outSize`), or 0 without an open encoder.
    int Encode(int16_t* samples, char* out, int outSize);
    void Close();

private:
    SpeexBits m_bits{};  // initialised exactly while m_state is set
    void* m_state = nullptr;
};
