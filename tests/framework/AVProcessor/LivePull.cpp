/*
 * Runs audio through a real RTMP server and the pull and decode chain, and supplies the means to
 * judge what came out. MakeAudioFlv prepares the input, LivePull publishes and plays it, and
 * RecordingPlayer collects the decoded samples, which can be set against ReferenceDecode or
 * measured with ToneFrequency. The decoder pushes samples while a test reads them, so the player's
 * state is guarded by one mutex.
 */
#include "LivePull.h"

#include <cmath>
#include <cstring>

#include "common/KIVUtility.h"

using namespace kivtest;

namespace decodetest {

bool MakeAudioFlv(const std::string& path, const std::string& source, const std::vector<std::string>& encoder) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                     "-f",     "lavfi",   "-i",           source};
    argv.insert(argv.end(), encoder.begin(), encoder.end());
    argv.insert(argv.end(), {"-f", "flv", path});
    RunResult r = Run(argv, std::chrono::seconds(120));
    if (r.exitCode != 0) ADD_FAILURE() << "ffmpeg: " << r.output;
    return r.exitCode == 0;
}

std::string TestTone(double hz, int seconds) {
    // The 3 Hz factor swings between 0.5 and 1 and never reaches zero, so it adds no zero
    // crossings of its own. With the noise the peak is 0.255 of full scale.
    return Fmt("aevalsrc=0.25*sin(2*PI*%g*t)*(0.75+0.25*sin(2*PI*3*t))+0.01*(random(0)-0.5):s=48000:d=%d", hz,
               seconds);
}

std::vector<short> ReferenceDecode(const std::string& input) {
    TempDir dir;
    const std::string out = dir.File("reference.pcm");
    RunResult r = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", input, "-ac", "1",
                       "-ar", "16000", "-f", "s16le", out},
                      std::chrono::seconds(120));
    std::vector<short> pcm;
    if (r.exitCode != 0) {
        ADD_FAILURE() << "ffmpeg decode: " << r.output;
        return pcm;
    }
    std::string bytes = ReadFile(out);
    pcm.resize(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

double ToneFrequency(const std::vector<short>& pcm) {
    const size_t begin = pcm.size() / 4, end = pcm.size() * 3 / 4;
    if (end <= begin + 1) return 0;
    int crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
    // A tone crosses zero twice per period. Two seconds of 440 Hz leave 16000 samples in the
    // middle half, one second, with about 880 crossings, which gives 440.
    return crossings / 2.0 / (static_cast<double>(end - begin) / 16000.0);
}

int RecordingPlayer::PushPcmData(std::shared_ptr<CCharBuffer> input) {
    if (!input || input->m_nSize <= 0) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto* p = reinterpret_cast<const short*>(input->m_pData);
    m_samples.insert(m_samples.end(), p, p + input->m_nSize / 2);
    ++m_pushes;
    m_last = std::chrono::steady_clock::now();
    return 0;
}

std::vector<short> RecordingPlayer::Samples() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples;
}

int RecordingPlayer::Pushes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pushes;
}

long long RecordingPlayer::IdleMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Before the first push m_last holds no real time. The huge value makes a plain idle check
    // pass at once, so Pushes() is needed to tell silence from a finished stream.
    if (m_pushes == 0) return 1LL << 40;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_last).count();
}

LivePull::LivePull(std::shared_ptr<CAudioLivePlayer> player)
    : m_spPlayer(std::move(player)),
      m_spSource(std::make_shared<CAVRtmpRecvSource>()),
      m_spDecoder(std::make_shared<CAudioDecodeProcessor>()) {}

LivePull::~LivePull() { Stop(); }

bool LivePull::Start(const std::string& flv, const std::string& stream) {
    if (!m_nginx.Start()) {
        ADD_FAILURE() << "nginx did not start";
        return false;
    }
    const std::string url = m_nginx.Url(stream);
    RtmpParam param;
    KIVUtility::parse_rtmp_url(url, &param);
    if (m_spSource->Init(param, nullptr) != 0 || m_spSource->StartReceive() != 0) {
        ADD_FAILURE() << "the pull did not start: " << m_nginx.Log();
        return false;
    }
    // Source and sink are set before the decoder starts, so its thread finds both in place.
    m_spDecoder->SetSource(m_spSource);
    m_spDecoder->SetSink(m_spPlayer);
    m_spDecoder->StartProcess();
    if (m_spDecoder->StartInPool(m_spDecoder) != 0) return false;
    // The play is in place before the publisher starts, so nothing of the stream is missed.
    return m_publisher.Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", flv, "-c",
                              "copy", "-f", "flv", url});
}

bool LivePull::WaitPublished(std::chrono::milliseconds timeout) {
    // Looks at the publisher alone; samples may still be on their way to the player when this
    // returns.
    return m_publisher.Wait(timeout) == 0;
}

void LivePull::Stop() {
    // The destructor calls Stop as well, so a second call must do nothing.
    if (m_bStopped) return;
    m_bStopped = true;
    m_publisher.Stop();
    m_spDecoder->StopProcess();
    m_spSource->StopReceive();
    m_spDecoder->Stop();
    // The decoder's run has to end before the player it pushes to is stopped. A timeout fails the
    // test but lets the rest of the shutdown go on.
    EXPECT_TRUE(m_spDecoder->WaitRunEnd(std::chrono::seconds(20)));
    m_spPlayer->Stop();
    m_nginx.Stop();
}

}  // namespace decodetest
