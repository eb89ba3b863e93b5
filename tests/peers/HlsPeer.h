// Peers of the VOD tests: HLS streams made by ffmpeg, and an HTTP server on a free loopback port
// that serves a folder (tests/peers/http_peer.py, a static file server with redirect, status,
// gzip and slow routes), started and stopped by the test.
#pragma once

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kivtest {

struct HlsSpec {
    int seconds = 3;
    std::string size = "320x240";
    std::string rate = "25";
    bool video = true;
    bool audio = true;
    std::vector<std::string> extra;  // more output options (e.g. "-hls_segment_type", "fmp4")
    std::string playlist = "index.m3u8";  // may hold a subfolder
};

// Writes the stream into `dir`; false (with ffmpeg's output in *log) when ffmpeg failed.
bool MakeHls(const std::string& dir, const HlsSpec& spec, std::string* log = nullptr);

class HttpFolderServer {
public:
    HttpFolderServer() = default;
    ~HttpFolderServer() { Stop(); }
    HttpFolderServer(const HttpFolderServer&) = delete;
    HttpFolderServer& operator=(const HttpFolderServer&) = delete;

    // https when a certificate and its key are given.
    bool Start(const std::string& folder, const std::string& cert = "", const std::string& key = "");
    void Stop() { m_process.Stop(); }
    int port() const { return m_port; }
    std::string Url(const std::string& path) const;
    // The paths requested so far, in order.
    std::vector<std::string> Requests() const;

private:
    TempDir m_logDir;
    Process m_process;
    int m_port = -1;
    bool m_bHttps = false;
};

// A self-signed certificate for 127.0.0.1 and its key, made by openssl in `dir`: cert.pem, key.pem.
bool MakeLoopbackCertificate(const std::string& dir);

// ffmpeg's decode of a file: "framemd5" lines of its video (cropped to multiples of 16, I420),
// or its audio as mono s16le at the source rate.
std::vector<std::string> FfmpegFrameMd5s(const std::string& input);
std::string FfmpegMonoPcm(const std::string& input);
// The MD5 of bytes as ffmpeg's framemd5 writes it.
std::string Md5Hex(const uint8_t* data, size_t size);

}  // namespace kivtest
