// The voice-change stream: one SoundTouch tempo/pitch processor with a byte FIFO, so interleaved
// integer PCM goes in as bytes and changed PCM comes out as bytes. A process-wide table of 16
// streams is addressed by stream id through the soundtouch_* functions, which answer errors
// (never exceptions): -1 (false for clear) for an id outside the table or a stream that is not
// configured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <soundtouch/SoundTouch.h>

class SoundTouchStream : public soundtouch::SoundTouch {
public:
    // Sample rate, channels and sample width in bytes (1, 2, 3 or 4); false and unchanged for
    // values the processor cannot take.
    bool Configure(int sampleRate, int channels, int sampleWidth);

    // Bytes appended to the FIFO, or -1. Bytes short of a whole frame wait for the next put.
    int PutBytes(const uint8_t* bytes, std::size_t length);
    // Flushes the processor through a work buffer of `length` / width values; bytes appended or -1.
    int Finish(std::size_t length);
    // Bytes copied (in order), at most `maxLength`.
    int GetBytes(uint8_t* destination, std::size_t maxLength);
    // Clears the processor, the FIFO and any partial frame.
    void ClearAll();

    std::size_t Buffered() const { return m_fifo.size(); }

private:
    bool Configured() const;
    // Puts (or, with `finishing`, flushes) and moves all available output into the FIFO.
    int Process(const float* samples, std::size_t values, bool finishing);

    std::deque<uint8_t> m_fifo;
    int m_sampleRate = 0;
    int m_sampleWidth = 0;
    std::vector<uint8_t> m_partial;  // the bytes of a frame not yet whole
};

// Conversion of one integer sample of `width` bytes (little-endian; width 1 unsigned) to float
// and back, the way back clamped and truncated.
float PcmToFloat(const uint8_t* sample, int width);
void FloatToPcm(float value, int width, uint8_t* sample);

constexpr int kSoundTouchStreams = 16;
// The stream of an id, or null for an id outside the table.
SoundTouchStream* SoundTouchStreamAt(int id);

int soundtouch_put_bytes(int id, const uint8_t* bytes, std::size_t length);
int soundtouch_get_bytes(int id, uint8_t* destination, std::size_t maxLength);
int soundtouch_finish(int id, std::size_t length);
bool soundtouch_clear(int id);

// The encode processor's handle on one stream.
class CSoundTouchHelper {
public:
    static constexpr std::size_t kFinishBytes = 2048;

    explicit CSoundTouchHelper(int streamId) : m_iStreamId(streamId) {}
    int putData(const uint8_t* bytes, std::size_t length) { return soundtouch_put_bytes(m_iStreamId, bytes, length); }
    int getData(uint8_t* bytes, std::size_t length) { return soundtouch_get_bytes(m_iStreamId, bytes, length); }
    int finish() { return soundtouch_finish(m_iStreamId, kFinishBytes); }
    bool clear() { return soundtouch_clear(m_iStreamId); }

private:
    int m_iStreamId;
};
