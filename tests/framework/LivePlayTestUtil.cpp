/*
 * These helpers make a test clip with ffmpeg, publish it as a live stream, build the JSON request
 * for a play, and measure what comes out. A test makes the clip first, because both the reference
 * picture and the publisher take its path. LiveEvents collects callback events under one mutex, so
 * a test thread can poll them while they are still arriving.
 */
#include "framework/LivePlayTestUtil.h"

#include <cstring>

namespace liveplaytest {

using kivtest::Fmt;
using kivtest::Run;

bool MakeStillStream(const std::string& path, int seconds) {
    // The loop filter repeats the first picture without end, so -t is what stops the file. The
    // tone's amplitude moves between 0.1 and 0.5 (0.5 times 0.2 to 1.0). A keyframe every 25
    // pictures is one a second, so a reader that joins the copied stream late soon gets one.
    kivtest::RunResult r =
        Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             Fmt("testsrc=size=%dx%d:rate=25", kStreamWidth, kStreamHeight), "-f", "lavfi", "-i",
             "aevalsrc=0.5*sin(2*PI*440*t)*(0.6+0.4*sin(2*PI*3*t)):s=44100", "-vf", "loop=loop=-1:size=1:start=0", "-t",
             std::to_string(seconds), "-c:v", "libx264", "-bf", "0", "-g", "25", "-preset", "veryfast", "-crf", "12",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "96k", "-f", "flv", path},
            std::chrono::seconds(120));
    return r.exitCode == 0;
}

std::vector<uint8_t> ReferencePicture(const std::string& dir, const std::string& flv, int w, int h) {
    const std::string out = dir + "/reference.rgb";
    kivtest::RunResult r = Run({"ffmpeg", "-v", "error", "-y", "-i", flv, "-frames:v", "1", "-vf",
                                Fmt("scale=%d:%d:flags=bilinear", w, h), "-pix_fmt", "rgb24", "-f", "rawvideo", out});
    if (r.exitCode != 0) return {};
    std::string bytes = kivtest::ReadFile(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool StartPublisher(kivtest::Process& publisher, const std::string& flv, const std::string& url,
                    const std::string& log) {
    // The clip is sent without re-encoding, and the endless loop means the process does not finish
    // by itself.
    return publisher.Start({"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", flv, "-c", "copy",
                            "-f", "flv", url},
                           log);
}

Json::Value Request(const std::vector<std::string>& urls, int publishStatus, int playIndex) {
    Json::Value request(Json::objectValue);
    Json::Value list(Json::arrayValue);
    for (const std::string& url : urls) list.append(url);
    request["rtmpUrl"] = list;
    if (publishStatus != -1) request["publishStatus"] = publishStatus;
    if (playIndex != -1) request["playIndex"] = playIndex;
    return request;
}

void LiveEvents::Callback(unsigned id, unsigned eventId, void* user) {
    // The user pointer must be the LiveEvents object itself, and it must outlive the registration.
    auto* self = static_cast<LiveEvents*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_events.emplace_back(id, eventId);
}

std::vector<LiveEvents::Event> LiveEvents::Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

bool LiveEvents::Has(unsigned id, unsigned event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Event& e : m_events)
        if (e.first == id && e.second == event) return true;
    return false;
}

void LiveEvents::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

std::vector<short> ReadPcm(const std::string& path) {
    std::string bytes = kivtest::ReadFile(path);
    // An odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<short> pcm(bytes.size() / 2);
    if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

double ToneFrequency(const std::vector<short>& pcm) {
    // The outer quarters are left out so that the start and end of the sound do not count. With
    // fewer than three samples there is no pair to compare, and the result is 0.
    const size_t begin = pcm.size() / 4, end = pcm.size() * 3 / 4;
    if (end <= begin + 1) return 0;
    size_t crossings = 0;
    for (size_t i = begin + 1; i < end; ++i)
        if ((pcm[i - 1] < 0) != (pcm[i] < 0)) ++crossings;
    // A tone crosses zero twice a period. For 16000 samples the middle 8000 last 0.5 s; 440
    // crossings there give 440 / 2 / 0.5 = 440 Hz.
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(end - begin) / 16000.0);
}

}  // namespace liveplaytest
