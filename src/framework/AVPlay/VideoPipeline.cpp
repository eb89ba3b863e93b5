/*
 * Builds and runs one live video play out of a source, a decoder and a display sink. Init links
 * the three, StartPlay starts them from the source to the display, and StopPlay stops them in the
 * opposite order but keeps them, while Release also drops them. Source events pass through a
 * shared route into EventCallback, and the display reports to the owner directly. The mutex covers
 * only the pipeline's own fields: methods copy the pointers under it and call the parts after
 * letting it go.
 */
#include "framework/AVPlay/VideoPipeline.h"

#include "common/CharBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/AVPlay/AVRtmpRecvSource.h"
#include "framework/AVPlay/MediaPullSource.h"
#include "framework/AVProcessor/VideoDecodeProcessor.h"
#include "framework/LiveCodes.h"
#include "framework/VideoDisplaySink.h"
#include "framework/VodMgr.h"

CVideoPipeline::CVideoPipeline(Owner owner) : m_owner(std::move(owner)) {
    // The route holds a bare `this`, so it has to be reset before the pipeline is gone; the
    // destructor does that through ReleaseOwner.
    m_spSourceEvents->Set([this](int event) { EventCallback(event); });
}

CVideoPipeline::~CVideoPipeline() {
    // Both ways to the owner close first, so stopping the parts in Release reports nothing.
    ReleaseOwner();
    Release();
}

int CVideoPipeline::Init() {
    std::shared_ptr<CAVRtmpRecvSource> source;
    std::shared_ptr<CVideoDecodeProcessor> decoder;
    std::shared_ptr<CVideoDisplaySink> sink;
    try {
        source = std::make_shared<CAVRtmpRecvSource>();
        decoder = std::make_shared<CVideoDecodeProcessor>();
        sink = std::make_shared<CVideoDisplaySink>(
            CVideoDisplaySink::Owner{[this](int id, int event) { Report(id, event); }, &CVodMgr::HidePlayNow});
    } catch (...) {
        // A part whose construction threw stays null, and the check below turns that into -1.
        KIV_LOG(0, "CVideoPipeline::Init catch ...!");
    }
    if (!source || !decoder || !sink) return -1;
    decoder->SetSource(source);
    decoder->SetSink(sink);
    int id;
    bool released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_spReceiver = source;
        m_spProcessor = decoder;
        m_spSink = sink;
        id = m_nPlayId;
        // Read in the same locked block that publishes the sink. A concurrent ReleaseOwner either
        // finds this sink or has already set the flag, so one of the two closes the sink's owner.
        released = m_bOwnerReleased;
    }
    if (released) sink->ReleaseOwner();
    sink->SetPlayId(id);
    return 0;
}

int CVideoPipeline::StartPlay(const std::string& url, long long window) {
    KIV_LOG(1, "CVideoPipeline::StartPlay url:%s handle:%ld begin!", KIVUtility::UrlForLog(url).c_str(),
            static_cast<long>(window));
    std::shared_ptr<CAVRtmpRecvSource> source;
    std::shared_ptr<CVideoDecodeProcessor> decoder;
    std::shared_ptr<CVideoDisplaySink> sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        source = m_spReceiver;
        decoder = m_spProcessor;
        sink = m_spSink;
    }
    if (!sink || !source || !decoder) return -1;
    RtmpParam param;
    int rc = KIVUtility::parse_rtmp_url(url, &param);
    if (rc != 0) return rc;
    // Each step's nonzero code goes back to the caller unchanged, and m_bPlaying is set only after
    // the last step succeeds.
    if ((rc = source->Init(param, SourceEvents())) != 0) return rc;
    if ((rc = source->StartReceive()) != 0) return rc;
    if ((rc = decoder->StartProcess()) != 0) return rc;
    if ((rc = sink->Init(window, CVideoDisplaySink::kOwnerLive)) != 0) return rc;
    if ((rc = sink->StartThread(sink)) != 0) return rc;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bPlaying = true;
    }
    KIV_LOG(1, "CVideoPipeline::StartPlay success!");
    return 0;
}

int CVideoPipeline::StopPlay() {
    std::shared_ptr<CAVRtmpRecvSource> source;
    std::shared_ptr<CVideoDecodeProcessor> decoder;
    std::shared_ptr<CVideoDisplaySink> sink;
    int id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        source = m_spReceiver;
        decoder = m_spProcessor;
        sink = m_spSink;
        id = m_nPlayId;
    }
    KIV_LOG(1, "CVideoPipeline::StopPlay m_nPlayId:%d begin!", id);
    if (sink) sink->Stop();
    if (decoder) decoder->StopProcess();
    if (source) source->StopReceive();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bPlaying = false;
    }
    KIV_LOG(1, "CVideoPipeline::StopPlay m_nPlayId:%d end!", id);
    return 0;
}

void CVideoPipeline::SetPlayId(int id) {
    std::shared_ptr<CVideoDisplaySink> sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nPlayId = id;
        sink = m_spSink;
    }
    if (sink) sink->SetPlayId(id);
}

int CVideoPipeline::GetPlayId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nPlayId;
}

bool CVideoPipeline::IsPlaying() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bPlaying;
}

void CVideoPipeline::Release() {
    std::shared_ptr<CAVRtmpRecvSource> source;
    std::shared_ptr<CVideoDecodeProcessor> decoder;
    std::shared_ptr<CVideoDisplaySink> sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moving the pointers out leaves the members null, so a second Release finds nothing to
        // stop. The stops run unlocked because an event under way takes this mutex in
        // EventCallback, and joining its thread while holding it could deadlock.
        source = std::move(m_spReceiver);
        decoder = std::move(m_spProcessor);
        sink = std::move(m_spSink);
        m_bPlaying = false;
    }
    // The display's failure report may be under way on its thread: it finishes first.
    if (sink) {
        sink->ReleaseOwner();
        sink->Stop();
    }
    if (decoder) decoder->StopProcess();
    // Stopping the source wakes the decoder's pull, so that dropping the decoder (which joins
    // its thread) does not wait for the pull's full wait.
    if (source) source->StopReceive();
    decoder.reset();
    sink.reset();
    source.reset();
}

void CVideoPipeline::ReleaseOwner() {
    std::shared_ptr<CVideoDisplaySink> sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOwnerReleased = true;
        sink = m_spSink;
    }
    // Waits for an event still being delivered, which may need m_mutex, hence after the block
    // above.
    m_spSourceEvents->Reset();
    if (sink) sink->ReleaseOwner();
}

std::function<void(int)> CVideoPipeline::SourceEvents() const {
    // Captures the shared route and not `this`, so a late call after the pipeline's end reaches an
    // emptied callback.
    return [events = m_spSourceEvents](int event) { (*events)(event); };
}

std::shared_ptr<CVideoDecodeProcessor> CVideoPipeline::GetProcessor() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spProcessor;
}

std::shared_ptr<CVideoDisplaySink> CVideoPipeline::GetSink() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spSink;
}

void CVideoPipeline::EventCallback(int event) {
    int id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The id is copied before a loss clears it: for play 7 the owner gets (7,
        // kPlayEventConnectionLost), and a second loss returns early because m_bPlaying is already
        // false.
        id = m_nPlayId;
        if (event == kPlayEventConnectionLost) {
            // Reported once; later events of this pipeline carry id -1, which no play has.
            if (!m_bPlaying) return;
            m_nPlayId = -1;
            m_bPlaying = false;
        }
    }
    // Reported outside the pipeline's lock: the owner takes its own locks, which are taken
    // before this one on the owner's side.
    Report(id, event);
}
