// Real RTMP peers for the tests: nginx with its RTMP module and ffmpeg as a one-shot server,
// each on a free loopback port with a private folder, started and stopped by the test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kivtest {

// True when something listens on 127.0.0.1:port (read from /proc/net/tcp, so a server that
// accepts a single connection is not disturbed by the look).
bool IsLoopbackPortListening(int port);

// nginx with the RTMP module: "chunk_size 4096; ping 3s; ping_timeout 2s;" and an application
// "live" with "live on;".
class NginxRtmpServer {
public:
    NginxRtmpServer() = default;
    ~NginxRtmpServer();
    NginxRtmpServer(const NginxRtmpServer&) = delete;
    NginxRtmpServer& operator=(const NginxRtmpServer&) = delete;

    // Writes the config, starts nginx in the foreground and waits until it listens: on `port`
    // when given (a restart where clients expect it), else on a free port.
    bool Start(int port = 0);
    void Stop();
    bool Running() { return m_process.Running(); }

    int port() const { return m_port; }
    std::string Url(const std::string& stream) const;
    // nginx's error log, for failure messages.
    std::string Log() const;

private:
    TempDir m_dir;
    Process m_process;
    int m_port = -1;
};

// ffmpeg run as an RTMP server ("-listen 1"). The arguments may hold "{url}", replaced by
// rtmp://127.0.0.1:<port>/live/<stream>.
class FfmpegRtmpServer {
public:
    FfmpegRtmpServer() = default;
    ~FfmpegRtmpServer();
    FfmpegRtmpServer(const FfmpegRtmpServer&) = delete;
    FfmpegRtmpServer& operator=(const FfmpegRtmpServer&) = delete;

    bool Start(const std::vector<std::string>& args, const std::string& stream = "x");
    // Waits for ffmpeg to end by itself; its exit code or -1.
    int Wait(std::chrono::milliseconds timeout);
    void Stop();

    int port() const { return m_port; }
    const std::string& url() const { return m_url; }
    std::string Log() const;

private:
    TempDir m_dir;
    Process m_process;
    int m_port = -1;
    std::string m_url;
};

// A test stream made by ffmpeg: H.264 (libx264, no B-frames) and AAC in an FLV file.
// `bitrate` like "2M"; `seconds` of 25 fps video and 44.1 kHz stereo audio.
bool MakeTestFlv(const std::string& path, int seconds, const std::string& bitrate = "500k");

// One FLV tag as read from a file.
struct FlvTag {
    int type = 0;           // 8 audio, 9 video, 18 script data
    unsigned timestamp = 0; // milliseconds, with the extension byte
    std::string body;
};

// The tags of an FLV file (the header and back pointers are checked); false when malformed.
bool ReadFlvTags(const std::string& path, std::vector<FlvTag>& tags);

// rtmpdump as a player of `url` on nginx, writing what it receives to `out` as it comes; true
// once nginx has taken its play request for `stream` (so it gets a stream published after it
// from the first tag).
bool StartWaitingPlayer(NginxRtmpServer& nginx, const std::string& stream, const std::string& out,
                        const std::string& log, Process& player);

// The AVC picture tags (not the sequence headers) of an FLV file as far as it can be read.
int CountFlvPictures(const std::string& path);

// Streams found by ffprobe, sorted, one line per stream: "codec_name,codec_type"
// (e.g. "h264,video").
std::vector<std::string> ProbeStreams(const std::string& input, std::string* output = nullptr);

}  // namespace kivtest
