/*
 * Streams a URL into a file through one reusable libcurl handle. Download opens a partial file,
 * and while curl_easy_perform blocks, libcurl pushes the body through WriteBody and polls
 * Progress; afterwards the file is closed and renamed. A Transfer on Download's stack carries the
 * file, the cap and the abort callback to both functions, so it must outlive the perform call.
 */
#include "platform/UrlDownload.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

namespace {

// Fetchers may be constructed on several threads, while libcurl's global set-up has to run once
// before the handles are made.
void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    FILE* file = nullptr;
    const std::function<bool()>* aborted = nullptr;
    long long written = 0;
    long long maxBytes = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    // Counted as decoded, so neither a missing length nor a compressed body passes the cap;
    // answering short ends the transfer with an error.
    transfer->written += static_cast<long long>(bytes);
    // The chunk that crosses the cap is dropped whole: with a cap of 100, chunks of 60 and 60
    // leave 60 bytes in the file.
    if (transfer->written > transfer->maxBytes) return 0;
    return std::fwrite(data, 1, bytes, transfer->file);
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    // The callback may be empty, and calling an empty std::function throws. A result of 1 makes
    // libcurl end the transfer.
    return transfer->aborted && *transfer->aborted && (*transfer->aborted)() ? 1 : 0;
}

}  // namespace

CCurlFetcher::CCurlFetcher() {
    GlobalInitOnce();
    m_pCurl = curl_easy_init();
}

CCurlFetcher::~CCurlFetcher() {
    if (m_pCurl) curl_easy_cleanup(static_cast<CURL*>(m_pCurl));
}

int CCurlFetcher::Download(const std::string& url, const std::string& path, const std::function<bool()>& aborted,
                           long long maxBytes) {
    CURL* curl = static_cast<CURL*>(m_pCurl);
    if (!curl) return -1;
    if (aborted && aborted()) return -1;
    const UrlDownloadSettings settings = UrlDownloadSettings::Get();
    const std::string part = path + ".part";
    Transfer transfer;
    transfer.file = std::fopen(part.c_str(), "wb");
    if (!transfer.file) return -1;
    transfer.aborted = &aborted;
    transfer.maxBytes = maxBytes;

    // Drops the options of the previous download, including pointers to its finished Transfer, but
    // keeps live connections for reuse.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, settings.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, settings.lowSpeedBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings.lowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // whatever the server compresses with
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));  // a stated length
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    // Closing flushes buffered bytes, so a full disk may show only here. It must come before the
    // rename, which publishes the file.
    const bool written = std::fclose(transfer.file) == 0;
    if (code != CURLE_OK || !written || std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        return -1;
    }
    return 0;
}
