/*
 * Runs one live audio stream from its URL to the speaker, joining a receiver that pulls the
 * stream, a decoder on a pooled thread and an SDL player. Init, or TakeOver followed by Init, must
 * have wired these parts before StartPlay connects; StopPlay then either keeps them for another
 * start or closes them. Connection events come back through a shared route into EventCallback,
 * which may reconnect quietly before it tells the owner. The state is guarded by m_mutex, which is
 * let go before slow calls into the parts, and a generation counter tells a waiting reconnect that
 * a start or stop has overtaken it.
 */
#include "framework/AVPlay/AudioPipeline.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/AVPlay/AVRtmpRecvSource.h"
#include "framework/AVPlay/AudioLivePlayer.h"
#include "framework/AVPlay/LivePlayTimings.h"
#include "framework/AVProcessor/AudioDecodeProcessor.h"
#include "framework/LiveCodes.h"

namespace {

// The decoder's run leaves within a pass once its source is stopped; this only bounds a fault.
constexpr auto kDecoderEndWait = std::chrono::seconds(5);

// Opening and closing SDL devices from several threads at once is not safe; pipelines stop side
// by side, so their players close one at a time.
std::mutex& OutputMutex() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together, and all pipelines in the process share it.
    static std::mutex mutex;
    return mutex;
}

// Ends the decoder's pooled run and lets go of its source and player, so that the player closes
// its device here and now, not later on the pool's thread (after SDL may have been shut down).
void EndDecoder(const std::shared_ptr<CAudioDecodeProcessor>& decoder) {
    decoder->StopProcess();
    // The qualified name calls the base class's Stop even if a derived class overrides it.
    decoder->CKIVThread::Stop();
    // A timeout is only logged; the source and player are detached either way.
    if (!decoder->WaitRunEnd(kDecoderEndWait)) KIV_LOG(0, "CAudioPipeline: the decoder's thread did not end!");
    decoder->SetSource(nullptr);
    decoder->SetSink(nullptr);
}

}  // namespace

CAudioPipeline::CAudioPipeline(Owner owner) : m_uStartTick(KIVUtility::GetTickCountMs()), m_owner(std::move(owner)) {
    // The route holds a bare `this`, so it has to be emptied through ReleaseOwner before the
    // members go away.
    m_spSourceEvents->Set([this](int event) { EventCallback(event); });
}

CAudioPipeline::~CAudioPipeline() {
    std::shared_ptr<CAVRtmpRecvSource> source;
    std::shared_ptr<CAudioDecodeProcessor> decoder;
    std::shared_ptr<CAudioLivePlayer> player;
    {
        // The parts are moved out under the lock and stopped outside it: an event still running on
        // a connection's thread needs m_mutex to finish, and ReleaseOwner waits for that event.
        // The raised generation makes a sleeping QuickRestart give up early.
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_uGeneration;
        m_bPlaying = false;
        source = std::move(m_spReceiver);
        decoder = std::move(m_spProcessor);
        player = std::move(m_spPlayer);
    }
    if (decoder) decoder->StopProcess();
    if (source) source->StopReceive();
    // A reconnect under way on a connection's thread finishes before the route closes.
    ReleaseOwner();
    if (decoder) EndDecoder(decoder);
    if (player) {
        std::lock_guard<std::mutex> lock(OutputMutex());
        player->Stop();
        player.reset();  // the last reference: the destructor closes what is still open
    }
}

int CAudioPipeline::Init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        // Only absent parts are made, so a decoder and player received through TakeOver are kept
        // and just wired to this pipeline's receiver.
        if (!m_spReceiver) m_spReceiver = std::make_shared<CAVRtmpRecvSource>();
        if (!m_spPlayer) m_spPlayer = std::make_shared<CAudioLivePlayer>();
        if (m_spProcessor) {
            // Parts taken over from a pooled pipeline: the decoder's thread runs already.
            if (!m_spReceiver || !m_spPlayer) return -1;
            m_spProcessor->SetSource(m_spReceiver);
            m_spProcessor->SetSink(m_spPlayer);
            return 0;
        }
        m_spProcessor = std::make_shared<CAudioDecodeProcessor>();
    } catch (...) {
        KIV_LOG(0, "CAudioPipeline::Init catch ...!");
    }
    if (m_spReceiver && m_spPlayer && m_spProcessor) {
        m_spProcessor->SetSource(m_spReceiver);
        m_spProcessor->SetSink(m_spPlayer);
        if (m_spProcessor->StartInPool(m_spProcessor) != 0) return -1;
    }
    return 0;
}

// Meant to run before Init, which does the wiring. The receiver stays behind because its events
// lead to the other pipeline. The two locks are taken one after the other, never together, so two
// pipelines taking over from each other cannot deadlock.
void CAudioPipeline::TakeOver(CAudioPipeline& other) {
    std::shared_ptr<CAudioDecodeProcessor> decoder;
    std::shared_ptr<CAudioLivePlayer> player;
    {
        std::lock_guard<std::mutex> lock(other.m_mutex);
        decoder = std::move(other.m_spProcessor);
        player = std::move(other.m_spPlayer);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spProcessor = std::move(decoder);
    m_spPlayer = std::move(player);
}

// Searching backwards from position 0 can match only at the very start, so this is a
// case-sensitive prefix test; a host with the word further along does not count.
bool CAudioPipeline::IsQuickRestartHost(const std::string& host) { return host.rfind("tencent", 0) == 0; }

void CAudioPipeline::SetQuickRestartForTest(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bQuickRestartForTest = on;
}

int CAudioPipeline::StartPlay(const std::string& url) {
    const std::string logUrl = KIVUtility::UrlForLog(url);
    KIV_LOG(1, "CAudioPipeline::StartPlay url:%s begin!", logUrl.c_str());
    std::shared_ptr<CAVRtmpRecvSource> source;
    std::shared_ptr<CAudioDecodeProcessor> decoder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_spPlayer || !m_spReceiver || !m_spProcessor) return -1;
        source = m_spReceiver;
        decoder = m_spProcessor;
    }
    RtmpParam param;
    int rc = KIVUtility::parse_rtmp_url(url, &param);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A reconnect still waiting for the previous stream sees the new number and leaves this
        // one alone. The parameters are kept for QuickRestart, which stays off when the URL did
        // not parse.
        ++m_uGeneration;
        m_param = param;
        m_bQuickRestart = rc == 0 && (IsQuickRestartHost(param.strHost) || m_bQuickRestartForTest);
    }
    if (rc != 0) return rc;
    if ((rc = source->Init(param, SourceEvents())) != 0) return rc;
    if ((rc = decoder->StartProcess()) != 0) {
        KIV_LOG(0, "m_spProcessor->StartProcess() failed!");
        decoder->StopProcess();
        return rc;
    }
    rc = source->StartReceive();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken after the connection attempt, so time spent connecting does not use up the quick
        // restart window.
        m_uStartTick = KIVUtility::GetTickCountMs();
    }
    if (rc != 0) {
        KIV_LOG(0, "m_spReceiver->StartReceive() failed!");
        decoder->StopProcess();
        source->StopReceive();
        return rc;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set only after a successful start; until then a lost connection is not reported by
        // EventCallback and a closed one is not retried.
        m_bPlaying = true;
    }
    KIV_LOG(1, "CAudioPipeline::StartPlay url:%s end!", logUrl.c_str());
    return 0;
}

int CAudioPipeline::StopPlay(bool close) {
    std::shared_ptr<CAVRtmpRecvSource> source;
    std::shared_ptr<CAudioDecodeProcessor> decoder;
    std::shared_ptr<CAudioLivePlayer> player;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bPlaying) {
            KIV_LOG(0, "CAudioPipeline::StopPlay id:%d, refPath:%s m_bPlaying is false.", m_nPlayId,
                    KIVUtility::UrlForLog(m_param.strStream).c_str());
            return -1;
        }
        // Cleared under the same lock as the check, so of two concurrent stops only one goes on
        // and the other gets -1.
        m_bPlaying = false;
        ++m_uGeneration;
        source = m_spReceiver;
        decoder = m_spProcessor;
        player = m_spPlayer;
    }
    KIV_LOG(1, "CAudioPipeline::StopPlay begin!");
    if (player) {
        if (close) {
            // Only closing touches the device's lifetime and needs the process-wide lock; StopPlay
            // merely pauses and flushes.
            std::lock_guard<std::mutex> lock(OutputMutex());
            player->Stop();
        } else {
            player->StopPlay();
        }
    }
    if (decoder) decoder->StopProcess();
    if (source) source->StopReceive();
    // Closing also ends the decoder's thread (after the source, whose stop wakes its pull).
    if (close && decoder) EndDecoder(decoder);
    KIV_LOG(1, "CAudioPipeline::StopPlay success!");
    return 0;
}

int CAudioPipeline::SetVolume(int volume) {
    std::shared_ptr<CAudioLivePlayer> player;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        player = m_spPlayer;
    }
    return player ? player->SetVolume(volume) : -1;
}

void CAudioPipeline::SetPlayId(int id) {
    std::shared_ptr<CAudioLivePlayer> player;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nPlayId = id;
        player = m_spPlayer;
    }
    if (player) player->SetPlayId(id);
}

bool CAudioPipeline::IsPlaying() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bPlaying;
}

void CAudioPipeline::SetLineIndex(int index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iLineIndex = index;
}

int CAudioPipeline::GetLineIndex() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iLineIndex;
}

void CAudioPipeline::ReleaseOwner() { m_spSourceEvents->Reset(); }

std::function<void(int)> CAudioPipeline::SourceEvents() const {
    // The wrapper shares ownership of the route instead of capturing the pipeline, so a connection
    // that outlives the pipeline still calls a live object, which ReleaseOwner has emptied.
    return [events = m_spSourceEvents](int event) { (*events)(event); };
}

bool CAudioPipeline::Superseded(unsigned generation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return generation != m_uGeneration;
}

// True means the closed event is dealt with, by a reconnect or by a newer start or stop, and must
// not be reported; false lets the caller report it.
bool CAudioPipeline::QuickRestart() {
    std::shared_ptr<CAVRtmpRecvSource> source;
    RtmpParam param;
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bQuickRestart || !m_bPlaying) return false;
        const LivePlayTimings timings = LivePlayTimings::Get();
        // The limit is exclusive: with a window of 3000 ms, a close after 2999 ms is retried and
        // one after 3000 ms is reported. A reconnect does not renew m_uStartTick, so repeated
        // closes are retried only until the first window runs out.
        if (KIVUtility::GetTickCountMs() - m_uStartTick >= static_cast<unsigned>(timings.quickRestartWindowMs)) {
            return false;
        }
        source = m_spReceiver;
        param = m_param;
        // Read together with the parameters, so both belong to the same StartPlay.
        generation = m_uGeneration;
    }
    KIV_LOG(1, "tencent try again!!!!");
    // The pause runs on the connection's thread; a stop meanwhile ends it (and the event with it).
    const LivePlayTimings timings = LivePlayTimings::Get();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.quickRestartSleepMs);
    // Sleeping in slices bounds how late a stop is noticed: a 250 ms pause with 100 ms slices
    // sleeps about 100, 100 and 50 ms, checking the generation before each.
    while (std::chrono::steady_clock::now() < until) {
        if (Superseded(generation)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(timings.quickRestartSliceMs)));
    }
    if (!source || Superseded(generation)) return true;
    // The same receiver object is reused, so the decoder keeps its source and needs no rewiring.
    source->StopReceive();
    int rc = source->Init(param, SourceEvents());
    if (rc == 0) rc = source->StartReceive();
    // A stop that came while connecting read the old connection: this one is stopped here.
    if (Superseded(generation)) {
        source->StopReceive();
        return true;
    }
    return rc == 0;
}

void CAudioPipeline::EventCallback(int event) {
    int id;
    if (event == kPlayEventConnectionLost) {
        std::shared_ptr<CAudioDecodeProcessor> decoder;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_bPlaying) return;
            decoder = m_spProcessor;
            // The id is copied before it is cleared: with id 7 this report carries 7, and later
            // events carry -1 until SetPlayId gives a new one.
            id = m_nPlayId;
            // m_bPlaying stays set, so that the host's StopPlay still runs.
            m_nPlayId = -1;
        }
        if (decoder) decoder->StopProcess();
        Report(id, event);
        return;
    }
    if (event == kPlayEventClosed && QuickRestart()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nPlayId;
    }
    // Reported without m_mutex, which is not recursive, so a handler that calls back into this
    // pipeline does not block on it.
    Report(id, event);
}
