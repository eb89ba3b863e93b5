// The play road's audio half against real peers: ffmpeg makes an FLV file and publishes it to
// nginx at its own pace; our pull source, audio decoder and a player play it; ffmpeg's own
// decode of the same file is the reference.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CharBuffer.h"
#include "framework/AVPlay/AVRtmpRecvSource.h"
#include "framework/AVPlay/AudioLivePlayer.h"
#include "framework/AVProcessor/AudioDecodeProcessor.h"
#include "peers/RtmpPeers.h"
#include "support/TestSupport.h"

namespace decodetest {

// An FLV file of audio only, made by ffmpeg from a lavfi `source` and encoder arguments
// ("-c:a aac -ac 2 ..."); false when ffmpeg failed.
bool MakeAudioFlv(const std::string& path, const std::string& source, const std::vector<std::string>& encoder);

// A lavfi source: a tone of `hz` with a slow tremolo and a trace of noise, 48 kHz. A pure
// sine is a poor test signal for Speex: its decoder, joining the stream after the first
// frame (as a live player does), never recovers from the missing state on a perfectly
// periodic signal and rings up to full scale.
std::string TestTone(double hz, int seconds);

// ffmpeg's decode of a file or stream as 16 kHz mono 16-bit PCM.
std::vector<short> ReferenceDecode(const std::string& input);

// Zero crossings per second of the middle half of 16 kHz PCM, halved: the frequency of a tone.
double ToneFrequency(const std::vector<short>& pcm);

// A player that keeps what the decoder pushes instead of playing it (it still opens SDL).
class RecordingPlayer : public CAudioLivePlayer {
public:
    int PushPcmData(std::shared_ptr<CCharBuffer> input) override;
    std::vector<short> Samples();
    int Pushes();
    // Milliseconds since the last push (a large value before any).
    long long IdleMs();

private:
    std::mutex m_mutex;
    std::vector<short> m_samples;
    int m_pushes = 0;
    std::chrono::steady_clock::time_point m_last{};
};

// nginx, and on it one play: source -> decoder -> player, then ffmpeg publishing `flv`.
class LivePull {
public:
    explicit LivePull(std::shared_ptr<CAudioLivePlayer> player);
    ~LivePull();

    // Starts nginx and the play, then the publisher; false when a step failed.
    bool Start(const std::string& flv, const std::string& stream = "audio");
    // Waits until the publisher ended and nothing was pulled for a while.
    bool WaitPublished(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void Stop();
    std::string NginxLog() const { return m_nginx.Log(); }

private:
    kivtest::NginxRtmpServer m_nginx;
    kivtest::Process m_publisher;
    std::shared_ptr<CAudioLivePlayer> m_spPlayer;
    std::shared_ptr<CAVRtmpRecvSource> m_spSource;
    std::shared_ptr<CAudioDecodeProcessor> m_spDecoder;
    bool m_bStopped = false;
};

}  // namespace decodetest
