// Records 10 ms blocks of 44100 Hz stereo PCM to an MP3 file: the capture pushes the blocks, a
// pooled worker encodes them with LAME and appends the MP3 data; the end of the recording
// flushes the encoder and writes the LAME/Info tag over the file's first frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/BlockingQueue.h"
#include "common/KIVThread.h"
#include "framework/AVProcessor/LameStream.h"
#include "framework/KIVElement.h"

class CMP3RecordSink final : public CKIVElement, public CKIVThread {
public:
    CMP3RecordSink() = default;
    ~CMP3RecordSink() override;

    // Opens the encoder and creates the file. 0, or -1 when LAME refuses the configuration, no
    // memory is left or the file cannot be created.
    int Init(const std::string& path);
    // Runs the worker on the pool; `self` is the pointer that owns this sink.
    int StartThread(const std::shared_ptr<CMP3RecordSink>& self);
    // Queues one PCM block; dropped once the recording ended.
    int PushData(std::shared_ptr<CKIVDataBuffer> buffer) override;
    // Ends the recording: blocks not yet encoded are dropped, what the encoder holds is flushed,
    // the tag is written and the file closed before it returns.
    int Stop() override;

    // Blocks waiting for the worker.
    size_t Pending() const { return m_queue.Size(); }

    // The configuration the recorder gives LAME.
    static BE_CONFIG Config();

protected:
    void run() override;

private:
    // Encodes one block, in chunks the encoder takes, and appends the output. False on failure.
    bool EncodeBlock(const CKIVDataBuffer& block);
    bool WriteOut(const uint8_t* data, uint32_t size);
    // Flush, tag, close: once, by whichever of the worker and Stop comes last.
    void Finish();

    BlockingQueue<std::shared_ptr<CKIVDataBuffer>> m_queue;
    HBE_STREAM m_hStream = nullptr;
    uint32_t m_dwSamples = 0;
    uint32_t m_dwMP3Buffer = 0;
    std::vector<uint8_t> m_mp3Out;
    std::vector<int16_t> m_input;  // reserved; the encoder reads the blocks themselves
    std::mutex m_mutexFinish;      // guards the encoder handle and the output array at the end
    std::mutex m_mutexFile;
    FILE* m_pFile = nullptr;
};
