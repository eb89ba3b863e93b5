// Downloads served from memory for the downloader's tests: every URL's bytes, failures on
// demand, the order of the requests and the cap each was asked with. A body above the cap fails,
// as it does with a real fetcher.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/UrlDownload.h"
#include "support/TestSupport.h"

namespace kivtest {

class MemoryFetcher : public IUrlFetcher {
public:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::string> files;
        std::map<std::string, int> failuresLeft;  // this many requests fail first (-1: all)
        std::vector<std::string> requests;
        std::vector<long long> caps;
    };

    explicit MemoryFetcher(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    int Download(const std::string& url, const std::string& path, const std::function<bool()>&,
                 long long maxBytes) override {
        std::string body;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->requests.push_back(url);
            m_state->caps.push_back(maxBytes);
            auto failing = m_state->failuresLeft.find(url);
            if (failing != m_state->failuresLeft.end() && failing->second != 0) {
                if (failing->second > 0) --failing->second;
                return -1;
            }
            auto it = m_state->files.find(url);
            if (it == m_state->files.end()) return -1;
            body = it->second;
        }
        if (static_cast<long long>(body.size()) > maxBytes) return -1;
        return WriteFile(path, body) ? 0 : -1;
    }

private:
    std::shared_ptr<State> m_state;
};

}  // namespace kivtest
