// Shows the mirrored screen in the host's window. The video receiver pushes I420 frames; the
// sink's thread (on the worker pool) takes them in order and draws them through its
// CMiracastD3DDisplay, pacing by the backlog and by the video loss ratio: a backlog of 20 frames
// or more is drained without pauses, a short queue is shown at about 66, 33 or 25 frames per second.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "common/KIVDataBuffer.h"
#include "common/KIVThread.h"
#include "common/SyncCallback.h"
#include "common/WakeSignal.h"
#include "framework/KIVElement.h"
#include "framework/MiracastRecv/MiracastD3DDisplay.h"

class CMiracastVideoDisplaySink : public CKIVElement, public CKIVThread {
public:
    static constexpr size_t kHalveAbove = 100;  // GetData halves a longer list
    static constexpr size_t kMaxQueued = 120;   // PushData drops the oldest beyond this
    // The wait for a frame: a push or a stop wakes it at once, so the bound is only a backstop.
    static constexpr int kIdleWaitMs = 100;

    // `lossRatio` answers the video receiver's last loss ratio (may be empty).
    explicit CMiracastVideoDisplaySink(std::function<int()> lossRatio = {});
    ~CMiracastVideoDisplaySink() override;

    int InitDisplay(long long window);
    // Runs the sink's loop on the worker pool; `self` owns this sink.
    int StartThread(const std::shared_ptr<CMiracastVideoDisplaySink>& self);

    int PushData(std::shared_ptr<CKIVDataBuffer> buffer) override;
    int Stop() override;
    int Pause() override;
    void ClearCache();
    // The list size before the oldest frame was taken (0: none).
    int GetData(std::shared_ptr<CKIVDataBuffer>& out);

    // The pause before the next frame: the wait for a backlog q and a loss ratio, less the time
    // the draw took (0 for a backlog of 20 or more).
    static int PaceMs(int backlog, int lossRatio, int elapsedMs);

    void run() override;

    // Tests: sees every frame just before it is drawn (on the sink's thread).
    void SetFrameObserverForTest(std::function<void(const CKIVDataBuffer&)> observer);

private:
    std::atomic<long long> m_hWnd{0};
    std::unique_ptr<CMiracastD3DDisplay> m_pDisplay;
    int m_iCurrWidth = 0;  // sink thread
    int m_iCurrHeight = 0;
    // Not a BlockingQueue: its drop-oldest bound would keep the same frames, but the take thins a
    // backlog over kHalveAbove and answers the size it saw under the same lock, and a push answers
    // the size after it; the queue's policy sees neither a take before it happens nor its count.
    std::list<std::shared_ptr<CKIVDataBuffer>> m_frames;
    std::atomic<bool> m_bPaused{false};
    std::mutex m_listMutex;
    WakeSignal m_wake;  // rung by every push and by the stop
    SyncCallback<int()> m_lossRatio;
    SyncCallback<void(const CKIVDataBuffer&)> m_frameObserver;
};
