// Multi-stream play manager behind kiv::live playing: several live RTMP streams at once, each in
// an audio or a video pipeline under a play id from 1 to 65534. For audio it chooses among the
// lines (URLs of one stream on several servers) the host offers, avoiding those that started in
// the last seconds and then broke. It turns pipeline events into live events for the host and
// tells the dispatcher which ids are playing streams.
//
// Locks: the audio and the video plays and pools each have their own lock; a pipeline's own
// lock is only ever taken after them. No pipeline is started, stopped or dropped under one of
// them, since a pipeline's event path (which may be waited for while stopping it) takes them.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "framework/PlayRegistry.h"
#include "kiv/kiv.h"

class CAudioPipeline;
class CVideoPipeline;

class CLiveFarMgr {
public:
    static std::shared_ptr<CLiveFarMgr> GetInstance();
    // Stops every play, then drops the manager.
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CLiveFarMgr> instance);

    // Stopped pipelines kept for reuse, per kind.
    static constexpr size_t kPoolLimit = 100;
    static constexpr int kMaxPlayId = CPlayIdCounter::kMaxPlayId;

    CLiveFarMgr() = default;
    virtual ~CLiveFarMgr();
    CLiveFarMgr(const CLiveFarMgr&) = delete;
    CLiveFarMgr& operator=(const CLiveFarMgr&) = delete;

    // A play id 1..65534, or -1.
    virtual int StartMultiPlay(kiv::enumMediaType type, Json::Value value, long long window);
    // The pipeline's StopPlay result; -1 when nothing was stopped. Id -1: every play of the type.
    virtual int StopMultiPlay(kiv::enumMediaType type, int id);
    // The line an audio play is playing, or -1.
    virtual int GetMultiPlayIndex(int id);
    // Posts the live event of a current play: 0, or -1 when the id is not one.
    int Callback(int id, int event);
    // True while `id` is a playing stream; live events of other ids never reach the host.
    virtual bool IsPlaying(int id);
    // Every stored line's last-success time becomes now.
    void UpdateLastRtmpUrlTs();
    // Stops and forgets every play and every pooled pipeline.
    void ClearRes();
    // Tests: the id the counter holds (the next play gets the one after it).
    void SetPlayIdCounterForTest(int value);

private:
    using AudioPtr = std::shared_ptr<CAudioPipeline>;
    using VideoPtr = std::shared_ptr<CVideoPipeline>;

    // Stopped pipelines of one kind, oldest first.
    template <class Pipeline>
    class CPool {
    public:
        // The oldest, or null.
        std::shared_ptr<Pipeline> Take() {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_list.empty()) return nullptr;
            std::shared_ptr<Pipeline> pipeline = std::move(m_list.front());
            m_list.pop_front();
            return pipeline;
        }
        // Keeps `pipeline`; the oldest one beyond kPoolLimit is handed back to be dropped.
        std::shared_ptr<Pipeline> Put(std::shared_ptr<Pipeline> pipeline) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_list.push_back(std::move(pipeline));
            if (m_list.size() <= kPoolLimit) return nullptr;
            std::shared_ptr<Pipeline> dropped = std::move(m_list.front());
            m_list.pop_front();
            return dropped;
        }
        std::list<std::shared_ptr<Pipeline>> TakeAll() {
            std::lock_guard<std::mutex> lock(m_mutex);
            return std::move(m_list);
        }

    private:
        std::mutex m_mutex;
        std::list<std::shared_ptr<Pipeline>> m_list;
    };

    int StartAudio(const Json::Value& value, const std::vector<std::string>& urls);
    int StartVideo(const std::vector<std::string>& urls, long long window);
    // Starts `pipeline` on line `index`; on success the line's time and index are stored.
    bool StartLine(const AudioPtr& pipeline, const std::vector<std::string>& urls, int index);
    // A line started within the last seconds that is asked for again; `ts` is its stored time.
    bool RecentlyBroken(const std::string& url, long long& ts);
    // What a pipeline reports: its event for its id.
    void OnPipelineEvent(int id, int event);
    // Into its pool; the pipeline the pool let go of reports no more.
    template <class Pipeline>
    static void Pool(CPool<Pipeline>& pool, std::shared_ptr<Pipeline> pipeline);
    // Takes the play `id` (-1: every play) out and stops it with `stop`: the last stop's result,
    // -1 when there was none.
    template <class Pipeline, class Stop>
    static int StopPlays(CPlayRegistry<Pipeline>& plays, CPool<Pipeline>& pool, int id, Stop stop);
    // Adds to `stops` one task per play (`stop`, then it reports no more) and per pooled pipeline,
    // each taking its pipeline out of `plays` and `pooled`.
    template <class Pipeline, class Stop>
    static void AddStops(std::vector<std::function<void()>>& stops, std::map<int, std::shared_ptr<Pipeline>>& plays,
                         std::list<std::shared_ptr<Pipeline>>& pooled, Stop stop);
    AudioPtr NewAudioPipeline();
    VideoPtr NewVideoPipeline();

    // One id sequence for both kinds, wrapping to 1.
    CPlayIdCounter m_playIds{1};
    CPlayRegistry<CAudioPipeline> m_audio{m_playIds};
    CPool<CAudioPipeline> m_audioPool;
    CPlayRegistry<CVideoPipeline> m_video{m_playIds};
    CPool<CVideoPipeline> m_videoPool;
    int m_iVolume = 255;
    std::map<std::string, long long> m_mapLastSuccess;  // URL -> tick of its last successful start
    std::mutex m_mutexLastSuccess;
};
