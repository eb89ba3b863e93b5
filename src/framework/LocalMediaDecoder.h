// Plays the audio track of a local media file once: demuxes and decodes it with FFmpeg to mono
// 16-bit PCM at the source rate and feeds the DirectSound renderer, at most 20 blocks ahead;
// honours pause and seek. When the file has been played out (or failed to open) it reports the
// end to the owner callback it was made with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/KIVThread.h"
#include "common/SyncCallback.h"
#include "framework/AudioVodPlayer.h"
#include "framework/KIVElement.h"
#include "framework/VideoDisplaySink.h"

class CLocalMediaDecoder : public CKIVElement, public CKIVThread {
public:
    static constexpr int kRendererAhead = 20;  // blocks queued before the decoder waits
    // The renderer's block when the codec gives no frame size (PCM files).
    static constexpr int kDefaultAudioBlockBytes = 2048;

    using EndCallback = std::function<void(int playId, int event)>;
    explicit CLocalMediaDecoder(EndCallback onEnd = nullptr);
    ~CLocalMediaDecoder() override;

    int SetInput(std::shared_ptr<CVideoDisplaySink> display, std::shared_ptr<CAudioVodPlayer> audio,
                 const std::string& path);
    int StartThread(const std::shared_ptr<CLocalMediaDecoder>& self);
    int Stop() override;
    // Once this returns, nothing decoded before it reaches the renderer.
    int Seek(long long ms);
    int Pause() override;
    int Resume();
    void SetPlayId(int id) { m_iPlayId = id; }
    // The file's duration in ms; right after the start it waits (bounded) for the decode thread
    // to have opened the file, so that a play just started does not answer 0.
    long long GetDuration();
    void ReleaseOwner() { m_onEnd.Reset(); }

    void run() override;
    int play_media_file(const std::string& path);
    // The file's duration in ms; 0 when it cannot be read.
    static long long GetMediaFileDuration(const std::string& path);

private:
    void MarkOpened();

    std::shared_ptr<CVideoDisplaySink> m_spDisplaySink;
    std::shared_ptr<CAudioVodPlayer> m_spAudioVodPlayer;
    std::atomic<bool> m_bSeek{false};
    std::atomic<bool> m_bPause{false};
    std::atomic<long long> m_llPosition{0};
    std::atomic<long long> m_llDuration{0};
    // The decode thread has tried to open the file (or will not); under m_mutexOpened.
    bool m_bOpened = false;
    std::mutex m_mutexOpened;
    std::condition_variable m_cvOpened;
    std::atomic<int> m_iPlayId{-1};
    std::string m_strFilePath;
    double m_dFrameMs = 0;  // an audio block's length; nothing reads it, the system leaves it open
    unsigned m_uSeekGeneration = 0;  // counts the seeks; under m_mutexPush
    std::mutex m_mutexPush;  // a push against a seek
    SyncCallback<void(int, int)> m_onEnd;
};
