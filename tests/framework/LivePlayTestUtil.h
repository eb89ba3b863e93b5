// Live play through the exports: a test stream that ffmpeg makes and publishes to nginx, the
// live events the host's callback receives, and what the simulated window and SDL's disk driver
// hold afterwards.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "peers/RtmpPeers.h"
#include "support/TestSupport.h"

namespace liveplaytest {

constexpr int kStreamWidth = 320;
constexpr int kStreamHeight = 240;

// `seconds` of testsrc's first picture, held (libx264, no B-frames, 25 fps), with a 440 Hz tone
// whose loudness swells three times a second (a steady tone is what the player's noise
// suppressor takes away) (AAC, 44.1 kHz stereo), in an FLV file. Every picture is the same, so whichever one the window
// shows compares with ffmpeg's decode of the first.
bool MakeStillStream(const std::string& path, int seconds);

// ffmpeg's decode of the file's first picture, scaled bilinearly to w x h, as RGB24.
std::vector<uint8_t> ReferencePicture(const std::string& dir, const std::string& flv, int w, int h);

// ffmpeg publishing a file to `url` at its own pace, over and over.
bool StartPublisher(kivtest::Process& publisher, const std::string& flv, const std::string& url,
                    const std::string& log);

// The request "rtmpUrl" (and, when not -1, "publishStatus" and "playIndex").
Json::Value Request(const std::vector<std::string>& urls, int publishStatus = -1, int playIndex = -1);

// What the host's live callback received, in order.
class LiveEvents {
public:
    using Event = std::pair<unsigned, unsigned>;  // id, event
    static void Callback(unsigned id, unsigned eventId, void* user);
    std::vector<Event> Events();
    bool Has(unsigned id, unsigned event);
    void Clear();

private:
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// The 16-bit samples of a raw PCM file.
std::vector<short> ReadPcm(const std::string& path);
// Half the zero crossings per second of the middle half of 16 kHz mono PCM: a tone's frequency.
double ToneFrequency(const std::vector<short>& pcm);

}  // namespace liveplaytest
