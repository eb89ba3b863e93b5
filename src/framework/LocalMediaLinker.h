// One local media play: a display sink for the play's window (never given a frame), the
// DirectSound renderer and the decoder of the file's audio track; events go to the owner
// callback it was made with.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/AudioVodPlayer.h"
#include "framework/LocalMediaDecoder.h"
#include "framework/VideoDisplaySink.h"

class CLocalMediaLinker {
public:
    using EventCallback = std::function<void(int playId, int event)>;
    explicit CLocalMediaLinker(EventCallback onEvent);
    ~CLocalMediaLinker();

    int StartPlay(const std::string& path, long long window);
    // Stops the elements and waits (bounded) for their threads.
    int StopPlay();
    int Pause();
    int Resume();
    int Seek(long long ms);
    long long QueryPosition();
    long long QueryLength();
    int SetPlayId(int id);
    bool IsPlayFinished();
    // True the first time only: the end is reported once per play.
    bool TakeEndReport() { return !m_bEndReported.exchange(true); }

private:
    struct Elements {
        std::shared_ptr<CVideoDisplaySink> display;
        std::shared_ptr<CAudioVodPlayer> audio;
        std::shared_ptr<CLocalMediaDecoder> decoder;
    };
    Elements Snapshot();

    EventCallback m_onEvent;
    std::mutex m_mutexElements;
    std::shared_ptr<CVideoDisplaySink> m_spDisplaySink;
    std::shared_ptr<CAudioVodPlayer> m_spAudioVodPlayer;
    std::shared_ptr<CLocalMediaDecoder> m_spMediaDecoder;
    std::atomic<bool> m_bPaused{false};
    std::atomic<int> m_iPlayId{-1};
    std::atomic<bool> m_bEndReported{false};
    std::atomic<bool> m_bStopped{false};
};
