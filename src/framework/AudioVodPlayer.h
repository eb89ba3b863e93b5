// Renders queued PCM through DirectSound for on-demand playback (HLS VOD, local media) and
// the microphone preview: one looping buffer of eight equal segments with a notification at
// the start of each; the render thread refills one segment per notification from the queue,
// or with silence when paused or starved. It keeps the play position from the buffers'
// timestamps and, once told the last segment came, reports the end to its owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/BlockingQueue.h"
#include "common/KIVThread.h"
#include "common/SyncCallback.h"
#include "framework/KIVElement.h"
#include "platform/DirectSound.h"

class CAudioVodPlayer : public CKIVElement, public CKIVThread {
public:
    static constexpr int kSegments = 8;
    static constexpr uint8_t kSilenceByte = 0xFF;  // each 16-bit sample of silence reads -1

    // `onEnd(playId, 0)` once the last segment has been rendered and the queue ran dry.
    using EndCallback = std::function<void(int playId, int code)>;
    // `maxQueued` bounds the queue in segments, dropping the oldest, for a producer that pushes
    // as its source runs and never waits for the renderer (a live capture); the default keeps
    // every segment, for producers that pace themselves on GetListSize.
    static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
    explicit CAudioVodPlayer(EndCallback onEnd = nullptr, std::size_t maxQueued = kUnbounded);
    ~CAudioVodPlayer() override;

    // 0 on success or when already open; -1 DirectSound object, -2 cooperative level (no
    // device window), -3 buffer, -4 its version-8 interface, -5 its notification interface.
    int InitAudioVodPlayer(int sampleRate, int bitsPerSample, int channels, int segmentBytes);
    void SetPlayId(int id) { m_iPlayId = id; }
    void SetHasVideo(bool hasVideo) { m_bHasVideo = hasVideo; }
    void SetLastSegment(bool last) { m_bLastSegment = last; }
    // Runs the render thread on the worker pool.
    int StartThread(const std::shared_ptr<CAudioVodPlayer>& self);

    // PCM of any length: it is cut into segments, a shorter tail waiting for the next buffer.
    int PushData(std::shared_ptr<CKIVDataBuffer> buffer) override;
    // Segments queued.
    int GetListSize();
    int Pause() override;
    int Resume();
    int Seek(int64_t ms);
    int ResetParam(int64_t firstSampleTs, int64_t faultBit);
    int64_t GetPlayPosition();
    // Asks the render thread to stop; it ends after its current (bounded) wait.
    int Stop() override;

    void run() override;

private:
    void Refill(DWORD& writeOffset, bool& endPosted);
    // The next segment to render, or null; under m_mutexQueue.
    std::shared_ptr<CKIVDataBuffer> TakeSegmentLocked();
    void ReleaseDirectSound();

    IDirectSound8* m_pDirectSound = nullptr;
    IDirectSoundBuffer* m_pBuffer = nullptr;
    IDirectSoundBuffer8* m_pBuffer8 = nullptr;
    IDirectSoundNotify* m_pNotify = nullptr;
    DSBPOSITIONNOTIFY m_positions[kSegments] = {};
    HANDLE m_events[kSegments] = {};
    // Segments of exactly S bytes. Unbounded unless the owner says: the VOD producers pace
    // themselves on GetListSize, and a VOD segment's audio must not be dropped.
    BlockingQueue<std::shared_ptr<CKIVDataBuffer>> m_listQueue;
    std::vector<uint8_t> m_carry;  // bytes that do not fill a segment yet
    int64_t m_llCarryTs = 0;       // time of the carry's first byte
    std::atomic<int> m_iSegmentBytes{2048};
    int m_iBytesPerSecond = 0;
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bLastSegment{false};
    std::atomic<bool> m_bInitialised{false};
    std::mutex m_mutexPosition;
    int64_t m_llPlayPosition = 0;
    std::mutex m_mutexQueue;       // the carry, pushes, and the final release of DirectSound
    // The three below are written by ResetParam and the play loop and read by nothing: the
    // position comes from m_llPlayPosition, and the system leaves them open.
    int64_t m_llFirstSampleTs = 0;
    int64_t m_llCurrentTs = 0;
    int64_t m_llFaultBit = 0;
    std::atomic<int> m_iPlayId{-1};
    std::atomic<bool> m_bHasVideo{false};
    std::mutex m_mutexOpen;        // one open at a time
    SyncCallback<void(int, int)> m_onEnd;
};
