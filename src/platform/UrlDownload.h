// The URL download that VOD playback uses for playlists and segments, behind a small interface
// so that tests can serve bytes from memory.
//
// CCurlFetcher (libcurl, one easy handle per fetcher, so connections are kept alive between the
// downloads of one thread): http and https only, also after a redirect; a bounded number of
// redirects; a status of 400 or more fails (no error page becomes a file); TLS verified against
// the system's CAs, or the CA file of the settings; connect and low-speed time-outs; no signals;
// `aborted` polled during the transfer; a body (as decoded) longer than the caller's cap fails
// as soon as it passes the cap; the body goes to "<path>.part", renamed to `path` only when the
// whole transfer succeeded.
#pragma once

#include <functional>
#include <string>

#include "common/TestableSettings.h"

struct UrlDownloadSettings : TestableSettings<UrlDownloadSettings> {
    long connectTimeoutMs = 10000;
    long lowSpeedBytesPerSecond = 1;  // slower than this for lowSpeedSeconds fails
    long lowSpeedSeconds = 30;
    long maxRedirects = 5;
    std::string caFile;  // "" for the system's CAs
};

class IUrlFetcher {
public:
    virtual ~IUrlFetcher() = default;
    // Downloads `url` into the file `path`. 0 on success; -1 on any failure, which leaves no
    // file at `path` from this call. `aborted` (may be empty) is asked during the transfer; a
    // body of more than `maxBytes` is a failure, and the transfer ends once it passes them.
    virtual int Download(const std::string& url, const std::string& path, const std::function<bool()>& aborted,
                         long long maxBytes) = 0;
};

class CCurlFetcher : public IUrlFetcher {
public:
    CCurlFetcher();
    ~CCurlFetcher() override;
    CCurlFetcher(const CCurlFetcher&) = delete;
    CCurlFetcher& operator=(const CCurlFetcher&) = delete;

    // Not for two threads at once.
    int Download(const std::string& url, const std::string& path, const std::function<bool()>& aborted,
                 long long maxBytes) override;

private:
    void* m_pCurl = nullptr;  // CURL*
};
