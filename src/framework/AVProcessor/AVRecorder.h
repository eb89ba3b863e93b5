// Writes one FLV file from the encoded audio and video that encoders push: a writer thread
// stamps every buffer with the recorder's own clock, turns the parameter sets and pictures into
// AVC tags and writes them; the file's duration, size and data rate are patched at the stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/BlockingQueue.h"
#include "common/KIVThread.h"
#include "framework/Sink.h"
#include "kiv/kiv.h"

class CFlvMuxer;

class CAVRecorder final : public CKIVThread, public CSink {
public:
    CAVRecorder() = default;
    ~CAVRecorder() override;

    // Creates the file and writes the FLV header and the onMetaData tag. 0, or -1 when the file
    // cannot be created.
    int Init(const std::string& path, const AVParam& param);
    // Starts the writer thread; buffers queued before are written from here on.
    int StartSink() override;
    // Ends the writer (joined, so no write follows the close), drops what is still queued and
    // patches and closes the file. Later pushes are dropped.
    int StopSink() override;
    int PushData(std::shared_ptr<CCharBuffer> data) override;
    void CloseRTMPSocket() override {}

    // Buffers waiting for the writer.
    size_t Pending() const { return m_queue.Size(); }

    // Milliseconds of the latest media tag written; never goes back during a recording.
    int GetCurrFileDuration() const;

protected:
    void run() override;

private:
    // The tag body to write for one buffer stamped `timestamp`; null when nothing is written.
    std::shared_ptr<CCharBuffer> Prepare(std::shared_ptr<CCharBuffer> buffer, int timestamp);

    BlockingQueue<std::shared_ptr<CCharBuffer>> m_queue;
    AVParam m_param;
    // Made by Init, kept for the recorder's life; its tag making (and the SPS it keeps) is the
    // writer thread's alone.
    std::shared_ptr<CFlvMuxer> m_spMuxer;
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bOpen{false};  // a file is open (Init succeeded, no StopSink since)
    std::atomic<int> m_iMaxTimestamp{0};
    std::mutex m_mutexLifecycle;  // orders Init, StartSink and StopSink
};
