// Sinks for the decoder tests that record what they are given instead of showing or playing it
// (so they never hold anything back), and an HLS stream on disk served from memory.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/HlsPeer.h"
#include "MemoryFetcher.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/AudioVodPlayer.h"
#include "framework/VideoDisplaySink.h"
#include "platform/WinUser.h"

namespace kivtest {

// The device manager's hidden window, which the DirectSound renderer needs to open, for tests
// that run without kiv::Init.
class DeviceWindow {
public:
    DeviceWindow() : m_window(kivsim::CreateHostWindow(16, 16, false)) { g_hDetectorWnd = m_window; }
    ~DeviceWindow() {
        g_hDetectorWnd = nullptr;
        kivsim::DestroyHostWindow(m_window);
    }
    DeviceWindow(const DeviceWindow&) = delete;
    DeviceWindow& operator=(const DeviceWindow&) = delete;

private:
    HWND m_window;
};

struct ShownFrame {
    std::string md5;
    long long timestamp;
    int width, height;
};

class RecordingDisplay : public CVideoDisplaySink {
public:
    int PushData(std::shared_ptr<CKIVDataBuffer> buffer) override {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back({Md5Hex(buffer->m_pData, static_cast<size_t>(buffer->m_iSize)), buffer->m_llTimestamp,
                          buffer->m_videoParam.iWidth, buffer->m_videoParam.iHeight});
        return 0;
    }
    std::vector<ShownFrame> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    std::mutex mutex;
    std::vector<ShownFrame> frames;
};

class RecordingAudio : public CAudioVodPlayer {
public:
    int PushData(std::shared_ptr<CKIVDataBuffer> buffer) override {
        std::lock_guard<std::mutex> lock(mutex);
        pcm.append(reinterpret_cast<const char*>(buffer->m_pData), static_cast<size_t>(buffer->m_iSize));
        timestamps.push_back(buffer->m_llTimestamp);
        return 0;
    }
    std::string Pcm() {
        std::lock_guard<std::mutex> lock(mutex);
        return pcm;
    }
    std::mutex mutex;
    std::string pcm;
    std::vector<long long> timestamps;
};

// The events a host callback of kiv::vod or kiv::media received.
struct Events {
    std::mutex mutex;
    std::vector<std::pair<unsigned, unsigned>> list;  // (id, event)
    int Count(unsigned id, unsigned event) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& e : list) n += e.first == id && e.second == event;
        return n;
    }
    // The callback; `user` is the Events.
    static void Record(unsigned id, unsigned event, void* user) {
        auto* events = static_cast<Events*>(user);
        std::lock_guard<std::mutex> lock(events->mutex);
        events->list.emplace_back(id, event);
    }
};

// The files of an HLS folder (playlist and segments) served under http://h/<name>.
inline void ServeFolder(MemoryFetcher::State& state, const std::string& dir, const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const std::string& name : names) state.files["http://h/" + name] = ReadFile(dir + "/" + name);
}

}  // namespace kivtest
