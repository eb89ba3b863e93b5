#include "framework/VideoDisplaySink.h"

#include <algorithm>

#include "common/KIVLog.h"
#include "framework/AVPlay/VideoPlayTimings.h"
#include "framework/VodMgr.h"
#include "platform/WinUser.h"

// Latency and memory stay bounded: once a queue passes the limit, the frames before the middle
// go (the oldest count/2 - 1), and the newest is always kept. Producers that push as their
// source runs (live streams, the camera) never wait for the display, so their queues are
// trimmed. The VOD decoder paces itself on the queue's length and its frames must all be shown,
// so its queue is left alone while it is shown. Once the render thread has ended (stopped, or
// its display failed) nothing shows frames any more, and none is kept.
class CVideoDisplaySink::LiveTrim : public BlockingQueue<Frame>::Policy {
public:
    LiveTrim(const std::atomic<int>& ownerKind, const std::atomic<bool>& renderEnded)
        : m_ownerKind(ownerKind), m_renderEnded(renderEnded) {}

    void Trim(BlockingQueue<Frame>::Items& items) override {
        if (m_renderEnded.load()) {
            items.clear();
            return;
        }
        if (items.size() <= kLiveQueueLimit || m_ownerKind.load() == kOwnerVod) return;
        const size_t count = items.size();
        KIV_LOG(1, "listYUVData.size() = %d\n", static_cast<int>(count));
        for (size_t dropped = 0; dropped + 1 < count / 2; ++dropped) items.pop_front();
    }

private:
    const std::atomic<int>& m_ownerKind;
    const std::atomic<bool>& m_renderEnded;
};

CVideoDisplaySink::CVideoDisplaySink(Owner owner)
    : m_pDisplay(std::make_unique<CD3DDisplay>([this] { return m_hidePlay.Call(); })),
      listYUVData(static_cast<size_t>(-1), std::make_unique<LiveTrim>(m_iOwnerKind, m_bRenderEnded)) {
    if (owner.onEvent) m_onEvent.Set(std::move(owner.onEvent));
    // Every window the library draws into stays hidden while the host asked for hide-play, also
    // for owners that do not say (the camera preview, local media).
    if (owner.hidePlay) m_hidePlay.Set(std::move(owner.hidePlay));
    else m_hidePlay.Set(&CVodMgr::HidePlayNow);
}

CVideoDisplaySink::~CVideoDisplaySink() {
    KIV_LOG(1, "CVideoDisplaySink::~CVideoDisplaySink() 1\n");
    // A pooled run holds the owning pointer, so no run is left by now; an own thread would be.
    StopWait();
    m_pDisplay.reset();
    KIV_LOG(1, "CVideoDisplaySink::~CVideoDisplaySink() 2\n");
}

int CVideoDisplaySink::Init(long long window, int ownerKind) {
    m_hWnd.store(window);
    m_iOwnerKind.store(ownerKind);
    return 0;
}

int CVideoDisplaySink::StartThread(const std::shared_ptr<CVideoDisplaySink>& self) {
    return StartInPool(std::static_pointer_cast<CKIVThread>(self));
}

int CVideoDisplaySink::PushData(std::shared_ptr<CKIVDataBuffer> buffer) {
    if (!buffer) return GetListSize();
    listYUVData.Push(std::move(buffer));
    return GetListSize();
}

int CVideoDisplaySink::Stop() {
    KIV_LOG(1, "CVideoDisplaySink::Stop 1\n");
    CKIVThread::Stop();
    KIV_LOG(1, "CVideoDisplaySink::Stop 2\n");
    m_iOwnerKind.store(-1);
    return 0;
}

void CVideoDisplaySink::ReleaseOwner() {
    m_onEvent.Reset();
    m_hidePlay.Reset();
}

int CVideoDisplaySink::Pause() {
    KIV_LOG(1, "DisplayPause\n");
    m_pDisplay->SetPlaying(false);
    m_bPaused.store(true);
    return 0;
}

int CVideoDisplaySink::Resume() {
    KIV_LOG(1, "DisplayResume\n");
    m_bPaused.store(false);
    m_llBaseTick.store(GetCurrentTimeMs());
    m_llBaseTimestamp.store(m_llLastShownTimestamp.load());
    m_pDisplay->SetPlaying(true);
    return 0;
}

int CVideoDisplaySink::Seek(int64_t positionMs) {
    ++m_uSeekGeneration;
    listYUVData.Clear();
    m_bSeekPending.store(true);
    std::lock_guard<std::mutex> lock(m_mutexPosition);
    m_llPlayPosition = positionMs;
    return 0;
}

int CVideoDisplaySink::ResetParam(int64_t first_frame_ts, int64_t fault) {
    KIV_LOG(1, "first_frame_ts = %ld\n", static_cast<long>(first_frame_ts));
    KIV_LOG(1, "fault_bit = %ld\n", static_cast<long>(fault));
    m_llLastShownTimestamp.store(first_frame_ts);
    m_llBaseTimestamp.store(first_frame_ts);
    m_llBaseTick.store(GetCurrentTimeMs());
    fault_bit.store(fault <= 10 ? 0 : fault);
    return 0;
}

int64_t CVideoDisplaySink::GetPlayPosition() {
    std::lock_guard<std::mutex> lock(m_mutexPosition);
    return m_llPlayPosition;
}

bool CVideoDisplaySink::Redraw(const Frame& current) {
    if (!current || current->m_iSize <= 0) return true;
    return Show(current) == 0;
}

int CVideoDisplaySink::Show(const Frame& frame) {
    // The held picture drawn again on idle passes need not be copied into the surface again.
    const bool unchanged = frame == m_drawn;
    m_drawn = frame;
    return m_pDisplay->Display(frame->m_pData, frame->m_iSize, unchanged);
}

void CVideoDisplaySink::ReportDisplayFailure() {
    const int kind = m_iOwnerKind.load();
    if (kind == kOwnerLive) m_onEvent(m_iPlayId.load(), kEventLiveDisplayFailed);
    else if (kind == kOwnerVod) m_onEvent(m_iPlayId.load(), kEventVodDisplayFailed);
}

void CVideoDisplaySink::Pace(int64_t timestamp) {
    const VideoPlayTimings timings = VideoPlayTimings::Get();
    const int64_t baseTs = m_llBaseTimestamp.load();
    const int64_t baseTick = m_llBaseTick.load();
    const int64_t now = GetCurrentTimeMs();
    // A timestamp far behind the last one while paced (a restarted clock) starts the clock again.
    if (baseTick != 0 && timestamp + timings.pacingMaxWaitMs < m_llLastShownTimestamp.load()) {
        m_llBaseTick.store(now);
        m_llBaseTimestamp.store(timestamp);
        return;
    }
    if (static_cast<uint64_t>(timestamp) <= static_cast<uint64_t>(baseTs)) return;
    const uint64_t wait = static_cast<uint64_t>(timestamp) - static_cast<uint64_t>(baseTs);
    const int64_t elapsed = now - baseTick;
    if (elapsed >= 0 && wait <= static_cast<uint64_t>(elapsed)) return;
    const uint64_t remaining = wait - static_cast<uint64_t>(std::max<int64_t>(elapsed, 0));
    // A jump far ahead would park the thread: the clock starts again from this frame.
    if (remaining > static_cast<uint64_t>(timings.pacingMaxWaitMs)) {
        m_llBaseTick.store(now);
        m_llBaseTimestamp.store(timestamp);
        return;
    }
    const int64_t until = now + static_cast<int64_t>(remaining);
    for (int64_t left = until - GetCurrentTimeMs(); left > 0 && !IsStop() && !m_bSeekPending.load();
         left = until - GetCurrentTimeMs()) {
        Sleep(static_cast<int>(std::min<int64_t>(left, timings.pacingSliceMs)));
    }
}

void CVideoDisplaySink::run() {
    Frame current;
    Frame pending;  // taken while waiting for frames; shown on the next pass
    unsigned pendingGeneration = 0;
    bool endPosted = false;
    bool failed = false;
    while (!IsStop() && !failed) {
        const int idleMs = VideoPlayTimings::Get().displayIdleMs;
        const bool paused = m_bPaused.load();
        const bool held = current && current->m_iSize > 0;
        // Hold: paused, or the last segment shown and the end posted.
        if (!m_bSeekPending.load() && (paused || (m_bLastSegment.load() && endPosted))) {
            if (held && !Redraw(current)) {
                failed = true;
                break;
            }
            if (!paused || held) {
                m_pDisplay->SetPlaying(false);
                Sleep(idleMs);
                continue;
            }
            // Paused before any frame was shown: the first one is shown all the same.
        }
        // The oldest frame.
        Frame frame;
        if (pending) {
            if (pendingGeneration == m_uSeekGeneration.load()) frame = std::move(pending);
            pending.reset();
        }
        if (!frame) {
            std::optional<Frame> popped = listYUVData.TryPop();
            if (popped) frame = std::move(*popped);
        }
        // Nothing to show (or no window): the end of a last segment, a redraw, a short wait.
        const HWND window = reinterpret_cast<HWND>(static_cast<UINT_PTR>(m_hWnd.load()));
        if (!frame || !window) {
            if (frame) current = std::move(frame);
            if (m_bLastSegment.load() && !endPosted) {
                endPosted = true;
                m_onEvent(m_iPlayId.load(), kEventEnd);
            }
            if (!Redraw(current)) {
                failed = true;
                break;
            }
            if (!window) {
                Sleep(idleMs);
                continue;
            }
            // Wake as soon as a frame comes rather than after the whole pause. A seek before
            // the next pass drops the frame, as it would have emptied the list.
            std::optional<Frame> next = listYUVData.Pop(std::chrono::milliseconds(idleMs));
            if (next) {
                pending = std::move(*next);
                pendingGeneration = m_uSeekGeneration.load();
            }
            continue;
        }
        current = std::move(frame);
        // A frame is shown: a seek that was waiting for one is over.
        m_bSeekPending.store(false);
        // A new picture size re-initialises the display (a failure shows in Display).
        const int width = current->m_videoParam.iWidth, height = current->m_videoParam.iHeight;
        if (width != m_iCurrWidth || height != m_iCurrHeight) {
            m_iCurrWidth = width;
            m_iCurrHeight = height;
            m_pDisplay->Reset(window, width, height);
        }
        if (Show(current) != 0) {
            failed = true;
            break;
        }
        // Wait until the frame's time has come, then record it as the position.
        Pace(current->m_llTimestamp);
        m_llLastShownTimestamp.store(current->m_llTimestamp);
        std::lock_guard<std::mutex> lock(m_mutexPosition);
        m_llPlayPosition = current->m_llTimestamp;
    }
    m_bRenderEnded.store(true);
    if (failed) ReportDisplayFailure();
    m_pDisplay->Cleanup();
    current.reset();
    m_drawn.reset();
    listYUVData.Clear();  // nothing shows them any more
}
