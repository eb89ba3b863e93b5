// Shows decoded I420 frames in a host window. Producers push frames; the render thread (on the
// worker pool) takes them in order, paces them by their timestamps, draws each through its
// CD3DDisplay and reports a display failure (and, for VOD, the end of the stream) to its owner.
//
// Owner kinds: 0 live pipeline (a display failure is event 4), 1 VOD linker (display failure
// event 2, end event 0; the only kind whose queue is not trimmed above 80 frames while it is
// shown), 2 camera preview and 3 local media (no events). An owner that gives no hide-play
// answer gets the VOD manager's.
//
// The owner's callbacks are given at construction; the render thread calls them. Stop() only asks
// the thread to end (an event already under way may still arrive); an owner that goes away calls
// ReleaseOwner() first, which returns once no callback of it runs on another thread, so it must
// not be called while holding a lock that the owner's callback takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/BlockingQueue.h"
#include "common/KIVDataBuffer.h"
#include "common/KIVThread.h"
#include "common/SyncCallback.h"
#include "framework/D3DDisplay.h"
#include "framework/KIVElement.h"

class CVideoDisplaySink : public CKIVElement, public CKIVThread {
public:
    struct Owner {
        // (play id, event): 4 live display failure, 2 VOD display failure, 0 end of the stream.
        std::function<void(int, int)> onEvent;
        // Whether a window that the display re-initialises must stay hidden.
        std::function<bool()> hidePlay;
    };

    static constexpr int kOwnerLive = 0;
    static constexpr int kOwnerVod = 1;
    static constexpr int kOwnerPreview = 2;
    static constexpr int kOwnerLocalMedia = 3;

    static constexpr int kEventEnd = 0;
    static constexpr int kEventVodDisplayFailed = 2;
    static constexpr int kEventLiveDisplayFailed = 4;

    // A live queue longer than this loses its older half.
    static constexpr size_t kLiveQueueLimit = 80;

    explicit CVideoDisplaySink(Owner owner = {});
    ~CVideoDisplaySink() override;

    int Init(long long window, int ownerKind);
    void SetPlayId(int id) { m_iPlayId.store(id); }
    // Starts the render thread on the worker pool; `self` is the pointer that owns this sink.
    int StartThread(const std::shared_ptr<CVideoDisplaySink>& self);

    // Queues one frame; the number of frames queued after the call.
    int PushData(std::shared_ptr<CKIVDataBuffer> buffer) override;
    int Stop() override;
    // No owner callback after this returns (see above).
    void ReleaseOwner();
    int Pause() override;
    int Resume();
    int Seek(int64_t positionMs);
    int ResetParam(int64_t first_frame_ts, int64_t fault_bit);
    void SetLastSegment(bool last) { m_bLastSegment.store(last); }
    void SetFrameInterval(int64_t ms) { m_llFrameInterval.store(ms); }
    int64_t GetPlayPosition();
    int GetListSize() { return static_cast<int>(listYUVData.Size()); }

    void run() override;

private:
    class LiveTrim;
    using Frame = std::shared_ptr<CKIVDataBuffer>;

    // Redraws the held frame: false on a display failure.
    bool Redraw(const Frame& current);
    // Hands a frame to the display, telling it when it is the one it was given last.
    int Show(const Frame& frame);
    // Sleeps until the frame's time comes (in short slices, so Stop and Seek cut it short).
    void Pace(int64_t timestamp);
    void ReportDisplayFailure();

    std::atomic<long long> m_hWnd{0};
    std::unique_ptr<CD3DDisplay> m_pDisplay;
    int m_iCurrWidth = 0;   // render thread only
    int m_iCurrHeight = 0;
    Frame m_drawn;          // render thread only: the frame last handed to the display, kept so
                            // that no other frame can take its address
    std::atomic<int> m_iPlayId{-1};
    std::atomic<int> m_iOwnerKind{-1};
    std::atomic<bool> m_bRenderEnded{false};  // the render thread has ended (stop or failure)
    BlockingQueue<Frame> listYUVData;
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bLastSegment{false};
    std::atomic<bool> m_bSeekPending{false};
    std::atomic<unsigned> m_uSeekGeneration{0};  // counts seeks, so a frame taken before one is dropped
    std::mutex m_mutexPosition;
    int64_t m_llPlayPosition = -1;
    // The stream's nominal frame interval, as the segment decoder hands it over. Nothing reads it:
    // pacing goes by the frames' own timestamps, and the system leaves the interval open.
    std::atomic<int64_t> m_llFrameInterval{40};
    std::atomic<int64_t> m_llBaseTick{0};
    std::atomic<int64_t> m_llBaseTimestamp{0};
    std::atomic<int64_t> m_llLastShownTimestamp{0};
    std::atomic<int64_t> fault_bit{0};

    SyncCallback<void(int, int)> m_onEvent;
    SyncCallback<bool()> m_hidePlay;
};
