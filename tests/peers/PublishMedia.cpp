/*
 * Makes encoded test media with ffmpeg and reads back with ffprobe what a stream contains. Audio
 * units come from the tags of an FLV file and video units from a raw H.264 file split at its start
 * codes. Both carry millisecond timestamps, by which Interleave merges them into one sending
 * order. The probe half parses ffprobe's flat text into a ProbeResult, which StreamValue then
 * searches.
 */
#include "peers/PublishMedia.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "peers/RtmpPeers.h"
#include "support/TestSupport.h"

namespace kivtest {

// Copies the bytes, so a unit can be turned into a buffer repeatedly. The timestamp is not carried
// over; whoever paces the sending has to take it from the unit.
std::shared_ptr<CCharBuffer> MediaUnit::Buffer() const {
    auto b = std::make_shared<CCharBuffer>(static_cast<int>(bytes.size()));
    std::memcpy(b->m_pData, bytes.data(), bytes.size());
    b->m_nMsgType = msgType;
    b->m_nParam = nalKind;
    return b;
}

std::vector<MediaUnit> MakeAudioUnits(const std::string& dir, const std::string& codec, int seconds) {
    const std::string path = dir + "/audio_" + codec + ".flv";
    RunResult r = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds), "-c:a", codec,
                       "-ar", "16000", "-ac", "1", "-f", "flv", path});
    std::vector<MediaUnit> units;
    std::vector<FlvTag> tags;
    // A failed ffmpeg run and a file that does not parse to its end both give an empty list.
    if (r.exitCode != 0 || !ReadFlvTags(path, tags)) return units;
    for (const FlvTag& tag : tags) {
        // Type 8 is audio; the metadata tag that ffmpeg writes is skipped here.
        if (tag.type != 8 || tag.body.empty()) continue;
        MediaUnit u;
        u.msgType = 8;
        u.timestamp = static_cast<int>(tag.timestamp);
        u.bytes = tag.body;
        units.push_back(std::move(u));
    }
    return units;
}

std::vector<MediaUnit> MakeVideoUnits(const std::string& dir, int width, int height, int fps, int gop,
                                      int seconds) {
    const std::string path = dir + "/video.h264";
    // Without B-frames the units are stored in display order, which lets the timestamps below be
    // counted upwards.
    RunResult r = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                           ":rate=" + std::to_string(fps) + ":duration=" + std::to_string(seconds),
                       "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", std::to_string(gop),
                       "-pix_fmt", "yuv420p", "-f", "h264", path});
    std::vector<MediaUnit> units;
    if (r.exitCode != 0) return units;
    const std::string data = ReadFile(path);
    // Start codes of 3 or 4 bytes; each unit is handed on with a 4-byte one.
    std::vector<std::pair<size_t, size_t>> starts;  // (start code position, payload position)
    for (size_t i = 0; i + 3 <= data.size();) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero before the three-byte code belongs to the four-byte form and must not be left
            // on the end of the previous unit. For 00 00 00 01 67 at offset 0, the match is at 1,
            // the code position is 0 and the payload starts at 4.
            size_t codeAt = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
            starts.emplace_back(codeAt, i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    int picture = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t begin = starts[k].second;
        size_t end = k + 1 < starts.size() ? starts[k + 1].first : data.size();
        if (begin >= end) continue;
        // The low five bits of the first byte are the NAL type: 0x67 gives 7 and 0x65 gives 5.
        int kind = data[begin] & 0x1f;
        if (kind != 7 && kind != 8 && kind != 5 && kind != 1) continue;
        MediaUnit u;
        u.msgType = 9;
        u.nalKind = kind;
        // SPS and PPS get the time of the picture that follows them, as the counter moves only
        // after a picture. At 25 fps the third picture is at 2 * 1000 / 25 = 80 ms. fps must not
        // be zero.
        u.timestamp = picture * 1000 / fps;
        // The explicit length is needed because the literal begins with a zero byte and would
        // otherwise give an empty string.
        u.bytes = std::string("\0\0\0\1", 4) + data.substr(begin, end - begin);
        // Each slice unit counts as a whole picture, so the times hold as long as the encoder
        // writes one slice per picture.
        if (kind == 5 || kind == 1) ++picture;
        units.push_back(std::move(u));
    }
    return units;
}

std::vector<MediaUnit> Interleave(const std::vector<MediaUnit>& a, const std::vector<MediaUnit>& b) {
    std::vector<MediaUnit> all(a);
    all.insert(all.end(), b.begin(), b.end());
    // The sort must be stable: parameter sets share a timestamp with their key frame and have to
    // stay ahead of it. On a tie, units of a come before those of b.
    std::stable_sort(all.begin(), all.end(),
                     [](const MediaUnit& x, const MediaUnit& y) { return x.timestamp < y.timestamp; });
    return all;
}

std::string ProbeResult::StreamValue(const std::string& codecType, const std::string& key) const {
    for (const auto& stream : streams) {
        bool match = false;
        // The whole stream is checked for its type first, since codec_type may be listed after the
        // wanted key.
        for (const auto& kv : stream) match = match || (kv.first == "codec_type" && kv.second == codecType);
        if (!match) continue;
        for (const auto& kv : stream) {
            if (kv.first == key) return kv.second;
        }
    }
    return "";
}

ProbeResult ProbeStreamsAndPackets(const std::string& input, double seconds) {
    ProbeResult result;
    std::ostringstream interval;
    interval << "%+" << seconds;
    // rw_timeout is in microseconds, so a stalled connection gives up after 15 s, well inside the
    // 40 s allowed for the whole run.
    RunResult r = Run({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-read_intervals", interval.str(),
                       "-show_streams", "-show_packets", "-of", "flat=s=_", input},
                      std::chrono::seconds(40));
    result.output = r.output;
    result.ok = r.exitCode == 0;
    // Lines like streams_stream_0_codec_type="audio" and packets_packet_3_dts=1234.
    std::istringstream lines(r.output);
    std::string line;
    auto unquote = [](std::string v) {
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    };
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = unquote(line.substr(eq + 1));
        int index = 0;
        char field[128] = {};
        // The width of 127 leaves room for the terminator in field. The key
        // streams_stream_0_codec_type gives index 0 and field codec_type.
        if (std::sscanf(key.c_str(), "streams_stream_%d_%127s", &index, field) == 2) {
            if (static_cast<size_t>(index) >= result.streams.size()) result.streams.resize(index + 1);
            result.streams[index].emplace_back(field, value);
        } else if (std::sscanf(key.c_str(), "packets_packet_%d_%127s", &index, field) == 2) {
            if (static_cast<size_t>(index) >= result.packets.size()) result.packets.resize(index + 1);
            ProbedPacket& p = result.packets[index];
            std::string f = field;
            if (f == "codec_type") p.codecType = value;
            if (f == "dts") p.dts = std::atoll(value.c_str());
            // ffprobe starts the flags of a key frame's packet with K.
            if (f == "flags") p.key = !value.empty() && value[0] == 'K';
        }
    }
    return result;
}

}  // namespace kivtest
