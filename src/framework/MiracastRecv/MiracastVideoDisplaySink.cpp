/*
 * Buffers decoded frames in a list and draws them on one pool thread. PushData appends under
 * m_listMutex and rings m_wake; run takes the oldest frame through GetData, resets the display
 * when the picture size changes, draws, and sleeps for the time PaceMs gives. The window handle is
 * atomic and read again for each frame, so the host may set it while the loop runs. A stop has to
 * set the thread's stop flag before ringing m_wake.
 */
#include "framework/MiracastRecv/MiracastVideoDisplaySink.h"

#include "common/KIVLog.h"
#include "common/KIVUtility.h"

CMiracastVideoDisplaySink::CMiracastVideoDisplaySink(std::function<int()> lossRatio)
    : m_pDisplay(std::make_unique<CMiracastD3DDisplay>()) {
    if (lossRatio) m_lossRatio.Set(std::move(lossRatio));
}

// The callbacks and the display are released after the wait because run uses them; releasing them
// first would pull them from under a draw.
CMiracastVideoDisplaySink::~CMiracastVideoDisplaySink() {
    KIV_LOG(1, "CMiracastVideoDisplaySink::~CMiracastVideoDisplaySink() 1\n");
    CKIVThread::Stop();
    m_wake.Notify();
    WaitRunEnd(std::chrono::milliseconds(3000));
    m_lossRatio.Reset();
    m_frameObserver.Reset();
    m_pDisplay.reset();
    KIV_LOG(1, "CMiracastVideoDisplaySink::~CMiracastVideoDisplaySink() 2\n");
}

int CMiracastVideoDisplaySink::InitDisplay(long long window) {
    // The handle is kept even when the check fails, so the loop would still try to draw into it.
    m_hWnd = window;
    return CMiracastD3DDisplay::IsD3DCanUse(reinterpret_cast<HWND>(window)) ? 0 : -1;
}

int CMiracastVideoDisplaySink::StartThread(const std::shared_ptr<CMiracastVideoDisplaySink>& self) {
    return StartInPool(self);
}

int CMiracastVideoDisplaySink::PushData(std::shared_ptr<CKIVDataBuffer> buffer) {
    if (!buffer || !buffer->m_pData) return -1;
    int queued;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_frames.push_back(std::move(buffer));
        // A sink that is not drawing (no window, a stalled display) must not hold frames without end.
        while (m_frames.size() > kMaxQueued) m_frames.pop_front();
        // Counted after the trim: the push that makes 121 frames drops the oldest and answers 120.
        queued = static_cast<int>(m_frames.size());
    }
    m_wake.Notify();
    return queued;
}

int CMiracastVideoDisplaySink::Stop() {
    KIV_LOG(1, "CMiracastVideoDisplaySink::Stop 1\n");
    // Flag first, then the wake: a loop woken before the flag was set could go back to waiting for
    // up to kIdleWaitMs. This does not wait for run to end; the destructor does.
    CKIVThread::Stop();
    m_wake.Notify();
    KIV_LOG(1, "CMiracastVideoDisplaySink::Stop 2\n");
    return 0;
}

int CMiracastVideoDisplaySink::Pause() {
    KIV_LOG(1, "DisplayPause\n");
    m_bPaused = true;
    return 0;
}

void CMiracastVideoDisplaySink::ClearCache() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_frames.clear();
}

int CMiracastVideoDisplaySink::GetData(std::shared_ptr<CKIVDataBuffer>& out) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    const size_t n = m_frames.size();
    if (n == 0) return 0;
    // Every second frame goes, beginning with the oldest: 101 frames lose 51, so 50 are left and
    // 50 is the answer.
    if (n > kHalveAbove) {
        bool odd = false;
        for (auto it = m_frames.begin(); it != m_frames.end(); odd = !odd) {
            if (!odd) it = m_frames.erase(it);
            else ++it;
        }
        KIV_LOG(1, "--------------Overflow---------------Video play size:%zu is too large, discard and left size:%zu!", n,
                m_frames.size());
    }
    const int size = static_cast<int>(m_frames.size());
    out = std::move(m_frames.front());
    m_frames.pop_front();
    return size;
}

int CMiracastVideoDisplaySink::PaceMs(int backlog, int lossRatio, int elapsedMs) {
    if (backlog >= 20) return 0;
    // With a draw of 6 ms, loss ratio 0 gives 15 - 6 = 9, ratio 2 gives 24 and ratio 3 gives 34; a
    // draw longer than the wait gives 0.
    int wait = 15;
    if (lossRatio == 1 || lossRatio == 2) wait = 30;
    else if (lossRatio > 2) wait = 40;
    return elapsedMs < wait ? wait - elapsedMs : 0;
}

void CMiracastVideoDisplaySink::run() {
    int lossRatio = 0;
    while (!IsStop()) {
        std::shared_ptr<CKIVDataBuffer> frame;
        const int q = GetData(frame);
        const long long window = m_hWnd;
        if (q <= 0 || !frame) {
            m_wake.WaitFor(std::chrono::milliseconds(kIdleWaitMs));
            continue;
        }
        // The frame has already left the list, so without a window it is discarded and the list
        // keeps draining.
        if (!window) {
            Sleep(5);
            continue;
        }
        if (m_lossRatio.IsSet()) lossRatio = m_lossRatio.Call();
        const unsigned t0 = KIVUtility::GetTickCountMs();
        const int width = frame->m_videoParam.iWidth, height = frame->m_videoParam.iHeight;
        if (width != m_iCurrWidth || height != m_iCurrHeight) {
            m_iCurrWidth = width;
            m_iCurrHeight = height;
            m_pDisplay->Reset(reinterpret_cast<HWND>(window), width, height);
        }
        m_frameObserver(*frame);
        // A failed draw loses its frame, with no second try; the short sleep keeps repeated
        // failures from spinning.
        if (m_pDisplay->Display(frame->m_pData, frame->m_iSize) != 0) {
            Sleep(5);
            continue;
        }
        const int pause = PaceMs(q, lossRatio, static_cast<int>(KIVUtility::GetTickCountMs() - t0));
        if (pause > 0) Sleep(pause);
    }
    m_pDisplay->Cleanup();
}

void CMiracastVideoDisplaySink::SetFrameObserverForTest(std::function<void(const CKIVDataBuffer&)> observer) {
    if (observer) m_frameObserver.Set(std::move(observer));
    else m_frameObserver.Reset();
}
