// One live audio play: an RTMP pull source, the audio decoder pulling from it and the live audio
// player. The pipeline builds, starts, stops and reports: the events of its source and its
// connection reach its owner as (play id, event). A stream whose host begins with "tencent" and
// whose connection is closed shortly after the start is reconnected at once instead.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/RtmpParam.h"
#include "common/SyncCallback.h"

class CAVRtmpRecvSource;
class CAudioDecodeProcessor;
class CAudioLivePlayer;

class CAudioPipeline {
public:
    // (play id, event); called on the connection's and the decoder's threads.
    using Owner = std::function<void(int, int)>;

    explicit CAudioPipeline(Owner owner = {});
    // Ends the decoder's thread and closes the player when this pipeline still holds them.
    ~CAudioPipeline();
    CAudioPipeline(const CAudioPipeline&) = delete;
    CAudioPipeline& operator=(const CAudioPipeline&) = delete;

    int Init();
    // This pipeline's decoder and player become `other`'s (which loses them).
    void TakeOver(CAudioPipeline& other);
    int StartPlay(const std::string& url);
    // 0, or -1 when not playing. `close` also releases the output device and ends the decoder's
    // thread; without it both are kept for the next play.
    int StopPlay(bool close);
    int SetVolume(int volume);
    void SetPlayId(int id);
    bool IsPlaying();
    void SetLineIndex(int index);
    int GetLineIndex();
    // No owner callback after this returns (every report comes through the source's route, which
    // this closes for good); not to be called under a lock the owner's callback takes.
    void ReleaseOwner();

    // An event of the source or the connection.
    void EventCallback(int event);

    // Whether a stream on `host` gets the quick reconnect.
    static bool IsQuickRestartHost(const std::string& host);
    // Tests: the quick reconnect for a stream on any host (no test host name resolves).
    void SetQuickRestartForTest(bool on);

private:
    void Report(int id, int event) {
        if (m_owner) m_owner(id, event);
    }
    // Event 0: true when it is swallowed (reconnected, or the play was stopped meanwhile).
    bool QuickRestart();
    // A StopPlay or a new StartPlay came after `generation` was read.
    bool Superseded(unsigned generation);

    int m_nPlayId = -1;
    std::shared_ptr<CAVRtmpRecvSource> m_spReceiver;
    std::shared_ptr<CAudioDecodeProcessor> m_spProcessor;
    std::shared_ptr<CAudioLivePlayer> m_spPlayer;
    std::mutex m_mutex;  // everything below and the play id, and the three parts
    bool m_bPlaying = false;

    bool m_bQuickRestart = false;
    bool m_bQuickRestartForTest = false;
    unsigned m_uStartTick;
    RtmpParam m_param;
    int m_iLineIndex = 0;
    unsigned m_uGeneration = 0;  // counts starts and stops, so a reconnect under way sees them

    // What the source hands its connections: a route into EventCallback that they share, since
    // a connection may report after this pipeline is gone. ReleaseOwner resets it.
    std::function<void(int)> SourceEvents() const;

    const Owner m_owner;
    const std::shared_ptr<SyncCallback<void(int)>> m_spSourceEvents = std::make_shared<SyncCallback<void(int)>>();
};
