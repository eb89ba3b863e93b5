/*
 * Runs external RTMP servers and players on loopback, and makes and inspects FLV files. Both
 * server classes start the same way: choose a port, launch the process, then poll the kernel's
 * socket table until the port is listening or the process has ended, with up to five attempts.
 * StartWaitingPlayer depends on a running nginx, because it finds the player's request in the
 * server's log. The FLV reader checks the structure of each tag, and the picture counter is built
 * on it.
 */
#include "peers/RtmpPeers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kivtest {

namespace {

const char* const kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty, as an empty one is found at every position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// Reads n bytes, most significant first, and n may be at most 4: 00 01 02 gives 258.
uint32_t Be(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Reads the kernel's table instead of connecting, so the server sees no extra connection from the
// check. A listener bound to all addresses does not match.
bool IsLoopbackPortListening(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string slot, local, remote, state;
        ss >> slot >> local >> remote >> state;
        // State 0A is LISTEN; connections that merely use the same local port have other states.
        if (local == want && state == "0A") return true;
    }
    return false;
}

NginxRtmpServer::~NginxRtmpServer() { Stop(); }

bool NginxRtmpServer::Start(int port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A fixed port is tried again unchanged, while a free one is picked anew on each attempt.
        m_port = port > 0 ? port : FreeLoopbackPort();
        if (m_port <= 0) continue;
        std::ostringstream conf;
        // With no master process here and no daemon mode on the command line, nginx is a single
        // foreground process, so m_process tracks and stops the server itself. The info log level
        // is needed by StartWaitingPlayer.
        conf << "load_module " << kRtmpModule << ";\n"
             << "master_process off;\n"
             << "pid " << m_dir.File("nginx.pid") << ";\n"
             << "error_log " << m_dir.File("error.log") << " info;\n"
             << "events { worker_connections 256; }\n"
             << "rtmp {\n  server {\n    listen 127.0.0.1:" << m_port << ";\n"
             << "    chunk_size 4096;\n    ping 3s;\n    ping_timeout 2s;\n"
             << "    application live { live on; }\n  }\n}\n";
        if (!WriteFile(m_dir.File("nginx.conf"), conf.str())) return false;
        if (!m_process.Start({"nginx", "-p", m_dir.path() + "/", "-e", m_dir.File("error.log"), "-c",
                              m_dir.File("nginx.conf"), "-g", "daemon off;"},
                             m_dir.File("stdout.log"))) {
            return false;
        }
        // The wait also ends when nginx exits, so a failed start does not use up the 10 seconds.
        // Running is checked again because the listener found on the port may belong to another
        // process.
        if (WaitUntil([this] { return IsLoopbackPortListening(m_port) || !m_process.Running(); },
                      std::chrono::seconds(10)) &&
            m_process.Running()) {
            return true;
        }
        m_process.Stop();  // the port was taken meanwhile, or nginx refused the config: again
    }
    return false;
}

void NginxRtmpServer::Stop() { m_process.Stop(); }

std::string NginxRtmpServer::Url(const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/" + stream;
}

std::string NginxRtmpServer::Log() const {
    return ReadFile(m_dir.File("error.log")) + ReadFile(m_dir.File("stdout.log"));
}

FfmpegRtmpServer::~FfmpegRtmpServer() { Stop(); }

bool FfmpegRtmpServer::Start(const std::vector<std::string>& args, const std::string& stream) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreeLoopbackPort();
        if (m_port <= 0) continue;
        m_url = "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/" + stream;
        std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info"};
        // Each attempt substitutes into the caller's original arguments, so the port of a failed
        // attempt does not linger in them.
        for (const auto& a : args) argv.push_back(ReplaceAll(a, "{url}", m_url));
        if (!m_process.Start(argv, m_dir.File("ffmpeg.log"))) return false;
        if (WaitUntil([this] { return IsLoopbackPortListening(m_port) || !m_process.Running(); },
                      std::chrono::seconds(20)) &&
            m_process.Running()) {
            return true;
        }
        m_process.Stop();
    }
    return false;
}

int FfmpegRtmpServer::Wait(std::chrono::milliseconds timeout) { return m_process.Wait(timeout); }

void FfmpegRtmpServer::Stop() { m_process.Stop(); }

std::string FfmpegRtmpServer::Log() const { return ReadFile(m_dir.File("ffmpeg.log")); }

bool MakeTestFlv(const std::string& path, int seconds, const std::string& bitrate) {
    std::string t = std::to_string(seconds);
    // Neither source has a duration of its own, so -t is what ends the run. At 25 frames per
    // second, -g 25 puts key frames at most one second apart.
    RunResult r = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                       "-t", t, "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25", "-b:v", bitrate,
                       "-maxrate", bitrate, "-bufsize", bitrate, "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
                       "-b:a", "96k", "-f", "flv", path},
                      std::chrono::seconds(120));
    return r.exitCode == 0;
}

// On failure the tags read so far stay in the vector, and CountFlvPictures makes use of that.
bool ReadFlvTags(const std::string& path, std::vector<FlvTag>& tags) {
    std::string data = ReadFile(path);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    if (n < 13 || std::memcmp(p, "FLV", 3) != 0) return false;
    // The header gives its own size at offset 5. The usual 9 bytes plus the 4-byte back pointer
    // put the first tag at 13, the minimum length checked above.
    size_t pos = Be(p + 5, 4) + 4;  // header, then the first back pointer
    while (pos < n) {
        if (n - pos < 11) return false;
        FlvTag tag;
        tag.type = p[pos] & 0x1F;
        uint32_t size = Be(p + pos + 1, 3);
        // The top byte of the timestamp is stored after the lower three: 00 00 10 01 means
        // 0x01000010.
        tag.timestamp = Be(p + pos + 4, 3) | (static_cast<uint32_t>(p[pos + 7]) << 24);
        // The body and the back pointer behind it must both fit, so a file cut off inside a tag is
        // refused here before anything is read past its end.
        if (n - pos - 11 < size + 4) return false;
        tag.body.assign(reinterpret_cast<const char*>(p + pos + 11), size);
        // The back pointer repeats the tag's length with its 11-byte header; a mismatch means the
        // file is damaged or the position is off.
        if (Be(p + pos + 11 + size, 4) != size + 11) return false;
        pos += 11 + size + 4;
        tags.push_back(std::move(tag));
    }
    return true;
}

std::vector<std::string> ProbeStreams(const std::string& input, std::string* output) {
    RunResult r = Run({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
                       "stream=codec_type,codec_name", "-of", "csv=p=0", input},
                      std::chrono::seconds(60));
    if (output) *output = r.output;
    std::vector<std::string> lines;
    std::istringstream ss(r.output);
    std::string line;
    while (std::getline(ss, line)) {
        // Some lines end in a separator, which would spoil a comparison with a plain codec and
        // type pair.
        if (!line.empty() && line.back() == ',') line.pop_back();
        if (line.find("video") != std::string::npos || line.find("audio") != std::string::npos) lines.push_back(line);
    }
    // Sorting makes the result independent of the order of streams in the input: aac,audio comes
    // before h264,video.
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool StartWaitingPlayer(NginxRtmpServer& nginx, const std::string& stream, const std::string& out,
                        const std::string& log, Process& player) {
    if (!player.Start({"rtmpdump", "-q", "-v", "-r", nginx.Url(stream), "-o", out}, log)) return false;
    const std::string request = "play: name='" + stream + "'";
    // Once the request is in the log, the player has asked for the stream, so a publisher started
    // afterwards has it waiting. An earlier play of the same name on this server would match at
    // once, so the name should be a new one.
    return WaitUntil([&] { return nginx.Log().find(request) != std::string::npos; }, std::chrono::seconds(20));
}

int CountFlvPictures(const std::string& path) {
    std::vector<FlvTag> tags;
    // The result is ignored on purpose: a recording cut off in its last tag still yields the
    // complete tags before it.
    ReadFlvTags(path, tags);
    int n = 0;
    // In an H.264 video tag, a second byte of 1 marks picture data; 0 is the sequence header,
    // which must not be counted.
    for (const auto& t : tags) n += t.type == 9 && t.body.size() > 1 && t.body[1] == 1;
    return n;
}

}  // namespace kivtest
