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
    if (value.isObject() && value.isMember("rtmpUrl") && value["rtmpUrl"].isArray()) {
        for (Json::Value& url : value["rtmpUrl"]) {
            if (url.isString()) url = KIVUtility::UrlForLog(url.asString());
        }
    }
    return value.toStyledString();
}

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
    if (std::shared_ptr<CLiveFarMgr> mgr = KIVInstance<CLiveFarMgr>::Peek()) mgr->ClearRes();
    KIVInstance<CLiveFarMgr>::Release();
}

void CLiveFarMgr::SetInstanceForTest(std::unique_ptr<CLiveFarMgr> instance) {
    KIVInstance<CLiveFarMgr>::Replace(std::move(instance));
}

CLiveFarMgr::~CLiveFarMgr() { ClearRes(); }

CLiveFarMgr::AudioPtr CLiveFarMgr::NewAudioPipeline() {
    return std::make_shared<CAudioPipeline>([this](int id, int event) { OnPipelineEvent(id, event); });
}

CLiveFarMgr::VideoPtr CLiveFarMgr::NewVideoPipeline() {
    return std::make_shared<CVideoPipeline>([this](int id, int event) { OnPipelineEvent(id, event); });
}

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
    for (const Json::Value& url : list) urls.push_back(url.isString() ? url.asString() : std::string());
    try {
        if (type == kiv::kMediaAudio) return StartAudio(value, urls);
        if (type == kiv::kMediaVideo) return StartVideo(urls, window);
    } catch (...) {
        KIV_LOG(0, "CLiveFarMgr::StartMultiPlay catch ...!");
    }
    return -1;
}

bool CLiveFarMgr::RecentlyBroken(const std::string& url, long long& ts) {
    std::lock_guard<std::mutex> lock(m_mutexLastSuccess);
    auto it = m_mapLastSuccess.find(url);
    ts = it == m_mapLastSuccess.end() ? 0 : it->second;
    if (it == m_mapLastSuccess.end()) return false;
    // The tick wraps at 2^32: the difference is taken in its own width.
    const unsigned elapsed = KIVUtility::GetTickCountMs() - static_cast<unsigned>(it->second);
    return elapsed < static_cast<unsigned>(LivePlayTimings::Get().recentLineMs);
}

bool CLiveFarMgr::StartLine(const AudioPtr& pipeline, const std::vector<std::string>& urls, int index) {
    if (pipeline->StartPlay(urls[static_cast<size_t>(index)]) != 0) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutexLastSuccess);
        m_mapLastSuccess[urls[static_cast<size_t>(index)]] = KIVUtility::GetTickCountMs();
    }
    pipeline->SetLineIndex(index);
    return true;
}

int CLiveFarMgr::StartAudio(const Json::Value& value, const std::vector<std::string>& urls) {
    const int publishStatus = IntMember(value, "publishStatus");
    const int playIndex = IntMember(value, "playIndex");
    const int n = static_cast<int>(urls.size());

    AudioPtr pipeline = NewAudioPipeline();
    AudioPtr pooled;
    {
        std::lock_guard<std::mutex> lock(m_mutexAudio);
        if (!m_listAudioPool.empty()) {
            pooled = m_listAudioPool.front();
            m_listAudioPool.pop_front();
        }
    }
    if (pooled) {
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
        PoolAudio(std::move(pipeline));
        return -1;
    }
    KIV_LOG(1, "Audio StartMultiPlay success, currUrl:%s",
            KIVUtility::UrlForLog(urls[static_cast<size_t>(chosen)]).c_str());
    const int id = NextPlayId();
    AudioPtr replaced;
    {
        std::lock_guard<std::mutex> lock(m_mutexAudio);
        auto it = m_mapAudio.find(id);
        if (it != m_mapAudio.end()) {
            replaced = std::move(it->second);
            m_mapAudio.erase(it);
        }
    }
    // A play still holding the id after the counter wrapped gives way.
    if (replaced) {
        replaced->StopPlay(false);
        replaced->ReleaseOwner();
        replaced.reset();
    }
    pipeline->SetPlayId(id);
    pipeline->SetVolume(m_iVolume);
    {
        std::lock_guard<std::mutex> lock(m_mutexAudio);
        m_mapAudio[id] = pipeline;
    }
    return id;
}

int CLiveFarMgr::StartVideo(const std::vector<std::string>& urls, long long window) {
    VideoPtr pipeline;
    {
        std::lock_guard<std::mutex> lock(m_mutexVideo);
        if (!m_listVideoPool.empty()) {
            pipeline = m_listVideoPool.front();
            m_listVideoPool.pop_front();
        }
    }
    if (!pipeline) pipeline = NewVideoPipeline();
    pipeline->Release();
    if (pipeline->Init() != 0 || pipeline->StartPlay(urls[0], window) != 0) {
        // What a failed start left running stops before the pipeline waits in the pool.
        pipeline->StopPlay();
        PoolVideo(std::move(pipeline));
        return -1;
    }
    const int id = NextPlayId();
    VideoPtr replaced;
    {
        std::lock_guard<std::mutex> lock(m_mutexVideo);
        auto it = m_mapVideo.find(id);
        if (it != m_mapVideo.end()) {
            replaced = std::move(it->second);
            m_mapVideo.erase(it);
        }
    }
    if (replaced) {
        replaced->StopPlay();
        replaced->ReleaseOwner();
        replaced.reset();
    }
    pipeline->SetPlayId(id);
    {
        std::lock_guard<std::mutex> lock(m_mutexVideo);
        m_mapVideo[id] = pipeline;
    }
    return id;
}

int CLiveFarMgr::NextPlayId() {
    std::lock_guard<std::mutex> lock(m_mutexPlayId);
    if (++m_iPlayId > kMaxPlayId) m_iPlayId = 1;
    return m_iPlayId;
}

void CLiveFarMgr::SetPlayIdCounterForTest(int value) {
    std::lock_guard<std::mutex> lock(m_mutexPlayId);
    m_iPlayId = value;
}

void CLiveFarMgr::PoolAudio(AudioPtr pipeline) {
    AudioPtr dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutexAudio);
        m_listAudioPool.push_back(std::move(pipeline));
        if (m_listAudioPool.size() > kPoolLimit) {
            dropped = std::move(m_listAudioPool.front());
            m_listAudioPool.pop_front();
        }
    }
    if (dropped) dropped->ReleaseOwner();
}

void CLiveFarMgr::PoolVideo(VideoPtr pipeline) {
    VideoPtr dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutexVideo);
        m_listVideoPool.push_back(std::move(pipeline));
        if (m_listVideoPool.size() > kPoolLimit) {
            dropped = std::move(m_listVideoPool.front());
            m_listVideoPool.pop_front();
        }
    }
    if (dropped) dropped->ReleaseOwner();
}

int CLiveFarMgr::StopMultiPlay(kiv::enumMediaType type, int id) {
    if (type == kiv::kMediaAudio) {
        KIV_LOG(1, "StopMultiPlay audio id = %d.", id);
        std::map<int, AudioPtr> stopping;
        {
            std::lock_guard<std::mutex> lock(m_mutexAudio);
            if (id == -1) {
                stopping.swap(m_mapAudio);
            } else if (auto it = m_mapAudio.find(id); it != m_mapAudio.end()) {
                stopping.insert(*it);
                m_mapAudio.erase(it);
            }
        }
        int rc = -1;
        for (auto& [playId, pipeline] : stopping) {
            rc = pipeline->StopPlay(false);
            if (rc == 0 || id != -1) PoolAudio(std::move(pipeline));
            else pipeline->ReleaseOwner();
        }
        return rc;
    }
    if (type == kiv::kMediaVideo) {
        KIV_LOG(1, "StopMultiPlay video id = %d.", id);
        std::map<int, VideoPtr> stopping;
        {
            std::lock_guard<std::mutex> lock(m_mutexVideo);
            if (id == -1) {
                stopping.swap(m_mapVideo);
            } else if (auto it = m_mapVideo.find(id); it != m_mapVideo.end()) {
                stopping.insert(*it);
                m_mapVideo.erase(it);
            }
        }
        int rc = -1;
        for (auto& [playId, pipeline] : stopping) {
            rc = pipeline->StopPlay();
            if (rc == 0 || id != -1) PoolVideo(std::move(pipeline));
            else pipeline->ReleaseOwner();
        }
        if (id == -1) KIV_LOG(1, "CLiveFarMgr::StopMultiPlay clear all the stream success!");
        return rc;
    }
    return -1;
}

int CLiveFarMgr::GetMultiPlayIndex(int id) {
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutexAudio);
        auto it = m_mapAudio.find(id);
        if (it != m_mapAudio.end()) index = it->second->GetLineIndex();
    }
    KIV_LOG(1, "GetMultiPlayIndex id = %d, playIndex:%d", id, index);
    return index;
}

int CLiveFarMgr::Callback(int id, int event) {
    bool current;
    {
        std::lock_guard<std::mutex> lock(m_mutexAudio);
        current = m_mapAudio.count(id) != 0;
    }
    if (!current) {
        std::lock_guard<std::mutex> lock(m_mutexVideo);
        current = m_mapVideo.count(id) != 0;
    }
    if (!current) return -1;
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
    {
        std::lock_guard<std::mutex> lock(m_mutexVideo);
        if (m_mapVideo.count(id) != 0) return true;
    }
    std::lock_guard<std::mutex> lock(m_mutexAudio);
    auto it = m_mapAudio.find(id);
    return it != m_mapAudio.end() && it->second->IsPlaying();
}

void CLiveFarMgr::UpdateLastRtmpUrlTs() {
    {
        std::lock_guard<std::mutex> lock(m_mutexLastSuccess);
        const long long now = KIVUtility::GetTickCountMs();
        for (auto& [url, ts] : m_mapLastSuccess) ts = now;
    }
    KIV_LOG(1, "CLiveFarMgr::UpdateLastRtmpUrlTs()!跟新所有保存链路时间戳");
}

void CLiveFarMgr::ClearRes() {
    KIV_LOG(1, "CLiveFarMgr::ClearRes() begin!");
    std::map<int, AudioPtr> audio;
    std::list<AudioPtr> audioPool;
    std::map<int, VideoPtr> video;
    std::list<VideoPtr> videoPool;
    {
        std::lock_guard<std::mutex> lock(m_mutexAudio);
        audio.swap(m_mapAudio);
        audioPool.swap(m_listAudioPool);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexVideo);
        video.swap(m_mapVideo);
        videoPool.swap(m_listVideoPool);
    }
    // Each stop closes a connection and joins threads; the pipelines stop side by side, so that
    // UnInit with many plays running returns quickly.
    std::vector<std::function<void()>> stops;
    for (auto& [id, pipeline] : audio) {
        stops.emplace_back([p = std::move(pipeline)]() mutable {
            p->StopPlay(true);
            p->ReleaseOwner();
            p.reset();
        });
    }
    for (AudioPtr& pipeline : audioPool) {
        stops.emplace_back([p = std::move(pipeline)]() mutable {
            p->ReleaseOwner();
            p.reset();
        });
    }
    for (auto& [id, pipeline] : video) {
        stops.emplace_back([p = std::move(pipeline)]() mutable {
            p->StopPlay();
            p->ReleaseOwner();
            p.reset();
        });
    }
    for (VideoPtr& pipeline : videoPool) {
        stops.emplace_back([p = std::move(pipeline)]() mutable {
            p->ReleaseOwner();
            p.reset();
        });
    }
    std::vector<std::thread> threads;
    for (std::function<void()>& stop : stops) {
        try {
            threads.emplace_back(std::move(stop));
        } catch (...) {
            stop();  // no thread to spare: this one stops here
        }
    }
    for (std::thread& thread : threads) thread.join();
    KIV_LOG(1, "CLiveFarMgr::ClearRes() end!");
}
