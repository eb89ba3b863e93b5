/*
 * Starts, stops and tracks the audio and video plays of live stream URLs. A start request is
 * checked, a pipeline is built or taken from a pool, connected to a URL and entered in the
 * registry of its medium under a new id; a stop takes it out again and normally puts it back in
 * the pool. Pipelines report events through a callback into the manager, which passes them to the
 * host while the id is registered. A table of times per URL, guarded by its own mutex, lets an
 * audio start put off lines that connected a short while ago.
 */
#include "framework/LiveFarMgr.h"

#include <json/writer.h>

#include <functional>
#include <thread>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/AVPlay/AudioPipeline.h"
#include "framework/AVPlay/LivePlayTimings.h"
#include "framework/AVPlay/VideoPipeline.h"
#include "framework/CallbackEventMgr.h"
#include "framework/LiveCodes.h"

namespace {

// The request as the log shows it: the URLs without what their queries may carry.
std::string RequestForLog(Json::Value value) {
    // The value is a copy, so masking the URLs leaves the caller's request as it was. The object
    // check is needed because the request is logged before StartMultiPlay has verified its type.
    if (value.isObject() && value.isMember("rtmpUrl") && value["rtmpUrl"].isArray()) {
        for (Json::Value& url : value["rtmpUrl"]) {
            if (url.isString()) url = KIVUtility::UrlForLog(url.asString());
        }
    }
    return value.toStyledString();
}

// A missing member and one that is no int both give -1, which the audio start reads as "no
// choice": as playIndex it fails the range check, as publishStatus it lets every line through. The
// value must be a JSON object.
int IntMember(const Json::Value& value, const char* name) {
    if (!value.isMember(name)) {
        KIV_LOG(0, "Json hasn't member:%s!", name);
        return -1;
    }
    const Json::Value& member = value[name];
    return member.isInt() ? member.asInt() : -1;
}

}  // namespace

std::shared_ptr<CLiveFarMgr> CLiveFarMgr::GetInstance() { return KIVInstance<CLiveFarMgr>::Get(); }

void CLiveFarMgr::UnInstance() {
    // The plays are stopped while the instance is still held, before it is released. ClearRes in
    // the destructor then finds the registries and pools already emptied.
    if (std::shared_ptr<CLiveFarMgr> mgr = KIVInstance<CLiveFarMgr>::Peek()) mgr->ClearRes();
    KIVInstance<CLiveFarMgr>::Release();
}

void CLiveFarMgr::SetInstanceForTest(std::unique_ptr<CLiveFarMgr> instance) {
    KIVInstance<CLiveFarMgr>::Replace(std::move(instance));
}

CLiveFarMgr::~CLiveFarMgr() { ClearRes(); }

// The callback captures the manager as a raw pointer, so ReleaseOwner has to be called on a
// pipeline before the manager goes, and also whenever the manager lets go of one that may live on
// elsewhere.
CLiveFarMgr::AudioPtr CLiveFarMgr::NewAudioPipeline() {
    return std::make_shared<CAudioPipeline>([this](int id, int event) { OnPipelineEvent(id, event); });
}

CLiveFarMgr::VideoPtr CLiveFarMgr::NewVideoPipeline() {
    return std::make_shared<CVideoPipeline>([this](int id, int event) { OnPipelineEvent(id, event); });
}

// Returns the id of the new play, or -1 for a malformed request, an unknown media type, a failed
// start or an exception. The window matters to video alone.
int CLiveFarMgr::StartMultiPlay(kiv::enumMediaType type, Json::Value value, long long window) {
    KIV_LOG(1, "CLiveFarMgr::StartMultiPlay type:%s, table = %s", type == kiv::kMediaAudio ? "audio" : "video",
            RequestForLog(value).c_str());
    if (!value.isObject()) {
        KIV_LOG(0, "rtmpUrlJson is not Object!");
        return -1;
    }
    if (!value.isMember("rtmpUrl")) {
        KIV_LOG(0, "Json hasn't member:rtmpUrl!");
        return -1;
    }
    const Json::Value& list = value["rtmpUrl"];
    if (!list.isArray()) {
        KIV_LOG(0, "listTab is not Array!");
        return -1;
    }
    if (list.size() < 1) {
        KIV_LOG(0, "Json member:rtmpUrl size is 0!");
        return -1;
    }
    std::vector<std::string> urls;
    // An entry that is not a string becomes an empty URL instead of being skipped, so that
    // positions still match playIndex and the bits of publishStatus.
    for (const Json::Value& url : list) urls.push_back(url.isString() ? url.asString() : std::string());
    try {
        if (type == kiv::kMediaAudio) return StartAudio(value, urls);
        if (type == kiv::kMediaVideo) return StartVideo(urls, window);
    } catch (...) {
        KIV_LOG(0, "CLiveFarMgr::StartMultiPlay catch ...!");
    }
    return -1;
}

// Tells whether the URL has a time stamp younger than recentLineMs. Stamps come from a successful
// start or from UpdateLastRtmpUrlTs, so a new request for such a URL is taken as a sign that the
// play broke after connecting. An unknown URL gives false and a ts of 0; the callers use ts for
// the log only.
bool CLiveFarMgr::RecentlyBroken(const std::string& url, long long& ts) {
    std::lock_guard<std::mutex> lock(m_mutexLastSuccess);
    auto it = m_mapLastSuccess.find(url);
    ts = it == m_mapLastSuccess.end() ? 0 : it->second;
    if (it == m_mapLastSuccess.end()) return false;
    // The tick wraps at 2^32: the difference is taken in its own width.
    const unsigned elapsed = KIVUtility::GetTickCountMs() - static_cast<unsigned>(it->second);
    // With a stamp of 4294967290 and a current tick of 10, the unsigned difference is 16 ms, as it
    // should be across the wrap.
    return elapsed < static_cast<unsigned>(LivePlayTimings::Get().recentLineMs);
}

// The stamp is written only after StartPlay succeeded, so a line that never connected is not held
// back next time. The index must be within the list; the callers check that.
bool CLiveFarMgr::StartLine(const AudioPtr& pipeline, const std::vector<std::string>& urls, int index) {
    if (pipeline->StartPlay(urls[static_cast<size_t>(index)]) != 0) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutexLastSuccess);
        m_mapLastSuccess[urls[static_cast<size_t>(index)]] = KIVUtility::GetTickCountMs();
    }
    pipeline->SetLineIndex(index);
    return true;
}

// Picks a line in up to three steps: the requested one, then the others in list order, then one
// that was put off as recently broken. The first that connects wins, and its index is kept for
// GetMultiPlayIndex.
int CLiveFarMgr::StartAudio(const Json::Value& value, const std::vector<std::string>& urls) {
    const int publishStatus = IntMember(value, "publishStatus");
    const int playIndex = IntMember(value, "playIndex");
    const int n = static_cast<int>(urls.size());

    AudioPtr pipeline = NewAudioPipeline();
    if (AudioPtr pooled = m_audioPool.Take()) {
        // The pooled pipeline is cut off from the manager before the new one takes over from it,
        // so nothing it still reports can arrive as an event.
        pooled->ReleaseOwner();
        pipeline->TakeOver(*pooled);
        pooled.reset();
    }

    bool started = false;
    int chosen = -1;
    if (pipeline->Init() == 0) {
        int fallback = -1;
        long long ts = 0;
        if (playIndex >= 0 && playIndex < n) {
            const bool broken = RecentlyBroken(urls[static_cast<size_t>(playIndex)], ts);
            KIV_LOG(1, "(指定)第%d路 ts:%lld", playIndex + 1, ts);
            if (broken) {
                KIV_LOG(1, "(指定)第%d路最近10秒已经连接成功过，但播放过程出了异常，此线路暂不考虑！", playIndex + 1);
                fallback = playIndex;
            } else {
                KIV_LOG(1, "(指定)StartMultiPlay iPlayIndex:%d, url:%s", playIndex,
                        KIVUtility::UrlForLog(urls[static_cast<size_t>(playIndex)]).c_str());
                if (StartLine(pipeline, urls, playIndex)) {
                    started = true;
                    chosen = playIndex;
                }
            }
        }
        for (int j = 0; !started && j < n; ++j) {
            if (j == playIndex) continue;
            const bool eligible =
                publishStatus < 0 || n < 2 || ((static_cast<unsigned>(publishStatus) >> (j % 32)) & 1u) != 0;
            if (!eligible) {
                KIV_LOG(1, "第%d路发布流还没准备好！", j + 1);
                continue;
            }
            const bool broken = RecentlyBroken(urls[static_cast<size_t>(j)], ts);
            KIV_LOG(1, "StartMultiPlay 第%d路 ts:%lld", j + 1, ts);
            if (broken) {
                KIV_LOG(1, "第%d路最近10秒已经连接成功过，但播放过程出了异常，此线路暂不考虑！", j + 1);
                fallback = j;
                continue;
            }
            if (StartLine(pipeline, urls, j)) {
                started = true;
                chosen = j;
            }
        }
        if (!started && fallback >= 0 && fallback < n) {
            KIV_LOG(1, "重新考虑最近10秒已经连接成功过，但播放过程出了异常的线路[%d,%s]", fallback,
                    KIVUtility::UrlForLog(urls[static_cast<size_t>(fallback)]).c_str());
            if (StartLine(pipeline, urls, fallback)) {
                started = true;
                chosen = fallback;
            }
        }
    }
    if (!started) {
        Pool(m_audioPool, std::move(pipeline));
        return -1;
    }
    KIV_LOG(1, "Audio StartMultiPlay success, currUrl:%s",
            KIVUtility::UrlForLog(urls[static_cast<size_t>(chosen)]).c_str());
    const int id = m_audio.NextId();
    // A play still holding the id after the counter wrapped gives way, out of the registry, so
    // that what it reports while it stops is not taken for the new play's.
    if (AudioPtr replaced = m_audio.Take(id)) {
        replaced->StopPlay(false);
        replaced->ReleaseOwner();
    }
    pipeline->SetPlayId(id);
    pipeline->SetVolume(m_iVolume);
    m_audio.Put(id, pipeline);
    return id;
}

// Only the first URL is tried; there is no choice of line as for audio. A pooled pipeline is
// itself used again, so Release comes before Init to drop what its last play left.
int CLiveFarMgr::StartVideo(const std::vector<std::string>& urls, long long window) {
    VideoPtr pipeline = m_videoPool.Take();
    if (!pipeline) pipeline = NewVideoPipeline();
    pipeline->Release();
    if (pipeline->Init() != 0 || pipeline->StartPlay(urls[0], window) != 0) {
        // What a failed start left running stops before the pipeline waits in the pool.
        pipeline->StopPlay();
        Pool(m_videoPool, std::move(pipeline));
        return -1;
    }
    const int id = m_video.NextId();
    if (VideoPtr replaced = m_video.Take(id)) {
        replaced->StopPlay();
        replaced->ReleaseOwner();
    }
    pipeline->SetPlayId(id);
    m_video.Put(id, pipeline);
    return id;
}

void CLiveFarMgr::SetPlayIdCounterForTest(int value) { m_playIds.Set(value); }

template <class Pipeline>
void CLiveFarMgr::Pool(CPool<Pipeline>& pool, std::shared_ptr<Pipeline> pipeline) {
    // Whatever the pool hands back is no longer kept by the manager, so its callback is cut here.
    if (std::shared_ptr<Pipeline> dropped = pool.Put(std::move(pipeline))) dropped->ReleaseOwner();
}

// The plays leave the registry before they are stopped, so Callback no longer finds their ids and
// what they report meanwhile does not reach the host. The result is -1 when nothing matched,
// otherwise that of the last stop in ascending id order: for plays 3 and 7 answering -1 and 0 it
// is 0, with 3 let go and 7 pooled.
template <class Pipeline, class Stop>
int CLiveFarMgr::StopPlays(CPlayRegistry<Pipeline>& plays, CPool<Pipeline>& pool, int id, Stop stop) {
    std::map<int, std::shared_ptr<Pipeline>> stopping;
    if (id == -1) {
        stopping = plays.TakeAll();
    } else if (std::shared_ptr<Pipeline> pipeline = plays.Take(id)) {
        stopping.emplace(id, std::move(pipeline));
    }
    int rc = -1;
    for (auto& [playId, pipeline] : stopping) {
        rc = stop(*pipeline);
        // A stopped play waits in the pool; one that would not stop (of a stop of all) goes.
        if (rc == 0 || id != -1) Pool(pool, std::move(pipeline));
        else pipeline->ReleaseOwner();
    }
    return rc;
}

int CLiveFarMgr::StopMultiPlay(kiv::enumMediaType type, int id) {
    if (type == kiv::kMediaAudio) {
        KIV_LOG(1, "StopMultiPlay audio id = %d.", id);
        return StopPlays(m_audio, m_audioPool, id, [](CAudioPipeline& play) { return play.StopPlay(false); });
    }
    if (type == kiv::kMediaVideo) {
        KIV_LOG(1, "StopMultiPlay video id = %d.", id);
        const int rc = StopPlays(m_video, m_videoPool, id, [](CVideoPipeline& play) { return play.StopPlay(); });
        if (id == -1) KIV_LOG(1, "CLiveFarMgr::StopMultiPlay clear all the stream success!");
        return rc;
    }
    return -1;
}

// Only audio plays are looked up, so a video id gives -1 like an unknown one.
int CLiveFarMgr::GetMultiPlayIndex(int id) {
    const int index = m_audio.With(id, -1, [](CAudioPipeline& play) { return play.GetLineIndex(); });
    KIV_LOG(1, "GetMultiPlayIndex id = %d, playIndex:%d", id, index);
    return index;
}

int CLiveFarMgr::Callback(int id, int event) {
    // An id in neither registry is dropped here, which filters out events of plays that were
    // already taken out or are not yet entered.
    if (!m_audio.Find(id) && !m_video.Find(id)) return -1;
    KIV_PUSH_EVENT(kLiveCbPtrType, kiv::kDeviceNone, id, event);
    KIV_LOG(1, "KIV_PUSH_EVENT(kLiveCbPtrType, kDeviceNone, id=%d, event_id=%d);", id, event);
    return 0;
}

void CLiveFarMgr::OnPipelineEvent(int id, int event) {
    // A source without data for long: every known line counts as recently broken for a while.
    if (event == kPlayEventNoDataLong) UpdateLastRtmpUrlTs();
    Callback(id, event);
}

bool CLiveFarMgr::IsPlaying(int id) {
    // For video, being registered is enough; an audio pipeline is asked for its own state.
    if (m_video.Find(id)) return true;
    return m_audio.With(id, false, [](CAudioPipeline& play) { return play.IsPlaying(); });
}

void CLiveFarMgr::UpdateLastRtmpUrlTs() {
    {
        std::lock_guard<std::mutex> lock(m_mutexLastSuccess);
        const long long now = KIVUtility::GetTickCountMs();
        // Only URLs that connected at some time have an entry; no new ones are added.
        for (auto& [url, ts] : m_mapLastSuccess) ts = now;
    }
    KIV_LOG(1, "CLiveFarMgr::UpdateLastRtmpUrlTs()!跟新所有保存链路时间戳");
}

// Moves the pipelines into the closures, which leaves null pointers in the containers. A play is
// stopped first and cut from its owner afterwards; a pooled one is only cut off. The reset inside
// the closure lets the destruction, too, run on the thread that executes it.
template <class Pipeline, class Stop>
void CLiveFarMgr::AddStops(std::vector<std::function<void()>>& stops, std::map<int, std::shared_ptr<Pipeline>>& plays,
                           std::list<std::shared_ptr<Pipeline>>& pooled, Stop stop) {
    for (auto& [id, pipeline] : plays) {
        stops.emplace_back([p = std::move(pipeline), stop]() mutable {
            stop(*p);
            p->ReleaseOwner();
            p.reset();
        });
    }
    for (std::shared_ptr<Pipeline>& pipeline : pooled) {
        stops.emplace_back([p = std::move(pipeline)]() mutable {
            p->ReleaseOwner();
            p.reset();
        });
    }
}

void CLiveFarMgr::ClearRes() {
    KIV_LOG(1, "CLiveFarMgr::ClearRes() begin!");
    // Emptying the registries and pools first makes a second call harmless and keeps events
    // reported during the stops from reaching the host.
    std::map<int, AudioPtr> audio = m_audio.TakeAll();
    std::list<AudioPtr> audioPool = m_audioPool.TakeAll();
    std::map<int, VideoPtr> video = m_video.TakeAll();
    std::list<VideoPtr> videoPool = m_videoPool.TakeAll();
    // Each stop closes a connection and joins threads; the pipelines stop side by side, so that
    // UnInit with many plays running returns quickly.
    std::vector<std::function<void()>> stops;
    AddStops(stops, audio, audioPool, [](CAudioPipeline& play) { play.StopPlay(true); });
    AddStops(stops, video, videoPool, [](CVideoPipeline& play) { play.StopPlay(); });
    std::vector<std::thread> threads;
    for (std::function<void()>& stop : stops) {
        try {
            threads.emplace_back(std::move(stop));
        } catch (...) {
            stop();  // no thread to spare: this one stops here
        }
    }
    // All threads must end before this returns, since the pipelines they stop can still call back
    // into the manager, which may be destroyed next.
    for (std::thread& thread : threads) thread.join();
    KIV_LOG(1, "CLiveFarMgr::ClearRes() end!");
}
