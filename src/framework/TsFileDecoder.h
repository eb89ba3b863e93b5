// Plays the downloaded segments of one VOD play in order: asks the downloader for the next
// local segment, demuxes it as MPEG-TS, decodes video to I420 (cropped to multiples of 16) and
// audio to mono 16-bit PCM at the source rate, stamps each with its play time in ms and pushes
// them to the display sink and the DirectSound renderer. It paces itself by their fill levels,
// honours pause and seek, and marks the sinks once the last segment has been played.
//
// The segments of a play are cuts of one stream: the first is probed and its decoders opened,
// and later segments with the same streams and codecs are opened without a probe and decoded on
// by the same decoders (flushed between segments, as each segment starts at a key picture). A
// change of streams or codecs, or a decode error, opens them anew from a probed segment.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/KIVThread.h"
#include "framework/AudioVodPlayer.h"
#include "framework/HLSDownloader.h"
#include "framework/KIVElement.h"
#include "framework/VideoDisplaySink.h"

class CTsFileDecoder : public CKIVElement, public CKIVThread {
public:
    // The renderer's block when the codec gives no frame size (PCM streams).
    static constexpr int kDefaultAudioBlockBytes = 2048;
    static constexpr int kDisplayHighWater = 50;   // frames queued before the decoder waits
    static constexpr int kPausedDisplayFrames = 11;  // frames decoded ahead while paused

    CTsFileDecoder();
    ~CTsFileDecoder() override;

    int SetSinks(std::shared_ptr<CVideoDisplaySink> display, std::shared_ptr<CAudioVodPlayer> audio,
                 std::shared_ptr<CHLSDownloader> downloader);
    int StartThread(const std::shared_ptr<CTsFileDecoder>& self);
    int Stop() override;
    // Called after the downloader's Seek: the seek belongs to the downloader's generation now, so
    // a segment handed out before it is not mistaken for the target. Once this returns, nothing
    // decoded before it reaches the sinks.
    int Seek(long long ms);
    int Pause() override;
    int Resume();

    void run() override;
    // Plays one local segment that starts at `startMs` of the play. 0, or -1 on a failure.
    int play_ts_file(const std::string& path, long long startMs);
    // The same for a segment that the downloader handed out in seek generation `generation`;
    // a segment from before a pending seek is passed over (0).
    int play_ts_file(const std::string& path, long long startMs, unsigned generation);

private:
    struct Segment;
    struct Streams;
    // Pushes unless a seek came; under m_mutexPush.
    bool PushVideo(std::shared_ptr<CKIVDataBuffer> frame);
    bool PushAudio(std::shared_ptr<CKIVDataBuffer> block);
    bool Interrupted() const { return IsStop() || m_bSeek.load(); }

    std::shared_ptr<CVideoDisplaySink> m_spDisplaySink;
    std::shared_ptr<CAudioVodPlayer> m_spAudioVodPlayer;
    std::shared_ptr<CHLSDownloader> m_spDownloader;
    std::atomic<bool> m_bSeek{false};
    std::atomic<bool> m_bPause{false};
    std::atomic<long long> m_llSeekTime{0};
    unsigned m_uSeekGeneration = 0;  // the downloader's generation of the pending seek; under m_mutexPush
    std::mutex m_mutexPush;  // a push against a seek
    std::unique_ptr<Streams> m_streams;  // the play's decoders (decoding thread); null: none yet
};
