/*
 * Builds HLS streams with ffmpeg, serves a folder from a Python child process and decodes media
 * with ffmpeg to give reference values. A test typically makes a stream, starts the server on its
 * folder and asks for the URL, which is valid only after a successful start because that is when
 * port and scheme are set. The request list is read back from the file that receives the child's
 * output, so it reflects what the server has written so far. Frame hashes and Md5Hex use the same
 * lower-case hex form and can be compared directly.
 */
#include "peers/HlsPeer.h"

extern "C" {
#include <libavutil/md5.h>
}

#include <sstream>

#include "peers/RtmpPeers.h"

namespace kivtest {

// ffmpeg applies options to the file named after them, so the inputs must come first, then the
// output options, then the path. That is why video and audio are each tested twice. With both off
// there is no input and the call fails.
bool MakeHls(const std::string& dir, const HlsSpec& spec, std::string* log) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    if (spec.video) {
        for (const char* a : {"-f", "lavfi", "-i"}) argv.push_back(a);
        argv.push_back("testsrc2=size=" + spec.size + ":rate=" + spec.rate);
    }
    if (spec.audio) {
        for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"}) argv.push_back(a);
    }
    // The generated sources are endless; this limit on the output ends them.
    argv.push_back("-t");
    argv.push_back(std::to_string(spec.seconds));
    if (spec.video) {
        // A segment can only be cut at a key frame, so one is forced every second to match the
        // one-second segment length below.
        for (const char* a : {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-threads", "1", "-force_key_frames",
                              "expr:gte(t,n_forced*1)"}) {
            argv.push_back(a);
        }
    }
    if (spec.audio) {
        for (const char* a : {"-c:a", "aac", "-ac", "2"}) argv.push_back(a);
    }
    for (const char* a : {"-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type", "vod"}) {
        argv.push_back(a);
    }
    argv.insert(argv.end(), spec.extra.begin(), spec.extra.end());
    const std::string out = dir + "/" + spec.playlist;
    const size_t slash = out.rfind('/');
    // The playlist may name a subfolder: "a/index.m3u8" in "/t" creates "/t/a". A slash is always
    // found, because one was just added.
    Run({"mkdir", "-p", out.substr(0, slash)});
    argv.push_back(out);
    RunResult r = Run(argv, std::chrono::seconds(120));
    if (log) *log = r.output;
    return r.exitCode == 0;
}

bool HttpFolderServer::Start(const std::string& folder, const std::string& cert, const std::string& key) {
    const std::string script = std::string(KIV_SOURCE_DIR) + "/tests/peers/http_peer.py";
    m_bHttps = !cert.empty();
    // Another process can take the free port before the server binds it, so each attempt picks a
    // new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreeLoopbackPort();
        std::vector<std::string> argv = {"python3", script, std::to_string(m_port), folder};
        if (m_bHttps) {
            argv.push_back(cert);
            argv.push_back(key);
        }
        if (!m_process.Start(argv, m_logDir.File("requests.log"))) return false;
        // The wait also ends when the child dies. Listening alone proves nothing, as the port may
        // be held by a stranger, hence the second look at the child.
        if (WaitUntil([&] { return IsLoopbackPortListening(m_port) || !m_process.Running(); }) &&
            m_process.Running()) {
            return true;
        }
        m_process.Stop();  // the port was taken meanwhile: again
    }
    return false;
}

std::string HttpFolderServer::Url(const std::string& path) const {
    return std::string(m_bHttps ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + "/" + path;
}

std::vector<std::string> HttpFolderServer::Requests() const {
    std::vector<std::string> paths;
    std::istringstream in(ReadFile(m_logDir.File("requests.log")));
    for (std::string line; std::getline(in, line);) {
        // "GET /a.ts" yields "/a.ts"; other lines of the log are skipped.
        if (line.rfind("GET ", 0) == 0) paths.push_back(line.substr(4));
    }
    return paths;
}

bool MakeLoopbackCertificate(const std::string& dir) {
    // The key is left without a passphrase so that the server can load it unattended. Clients
    // check an IP host against the alternative name, so the common name alone would not do.
    return Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out",
                dir + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})
               .exitCode == 0;
}

std::vector<std::string> FfmpegFrameMd5s(const std::string& input) {
    // The crop keeps the top left corner, so a height of 1080 becomes 1072. Passthrough hashes
    // each decoded picture once, with none repeated or dropped to fit a frame rate.
    RunResult r = Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", input, "-map", "0:v",
                       "-vf", "crop=floor(iw/16)*16:floor(ih/16)*16:0:0,format=yuv420p", "-fps_mode", "passthrough",
                       "-f", "framemd5", "-"});
    std::vector<std::string> md5s;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last column: "0, 0, 0, 1, 115200, 0a1b" gives "0a1b".
        md5s.push_back(line.substr(line.rfind(' ') + 1));
    }
    return md5s;
}

std::string FfmpegMonoPcm(const std::string& input) {
    TempDir dir;
    Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", input, "-map", "0:a", "-ac", "1", "-f", "s16le",
         "-c:a", "pcm_s16le", dir.File("out.pcm")});
    return ReadFile(dir.File("out.pcm"));
}

std::string Md5Hex(const uint8_t* data, size_t size) {
    uint8_t sum[16];
    av_md5_sum(sum, data, size);
    std::string hex;
    for (uint8_t b : sum) hex += Fmt("%02x", b);
    return hex;
}

}  // namespace kivtest
