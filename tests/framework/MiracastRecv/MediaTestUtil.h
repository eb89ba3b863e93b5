// Pieces the mirroring media tests share: a fake network side for the receivers, a sink that
// records what reaches it, and packet conversion.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/KIVDataBuffer.h"
#include "framework/KIVElement.h"
#include "framework/MiracastRecv/MiracastReceiverLink.h"
#include "peers/MirrorMedia.h"

namespace mediatest {

// Turns test packets into data buffers and supplies both ends of a media test: a retransmission
// source and a recording sink. A request copies the packets of its range from a history into a
// cache, and each cached packet is converted and handed out once. The sink keeps a hash, the raw
// bytes and the size of what is pushed to it. Each class guards its records with its own mutex and
// returns copies, so a test can inspect them while other threads work.
inline std::shared_ptr<CKIVDataBuffer> ToBuffer(const mirrorpad::Packet& p) {
    auto b = std::make_shared<CKIVDataBuffer>(static_cast<int>(p.bytes.size()));
    std::memcpy(b->m_pData, p.bytes.data(), p.bytes.size());
    b->m_iSize = static_cast<int>(p.bytes.size());
    b->m_iSeq = p.seq;
    b->m_iFrameType = p.frameType;
    b->m_iPacketCount = p.packetNum;
    b->m_iPacketPos = p.pos;
    b->m_llTimestamp = p.ts;
    return b;
}

// Every payload byte is the low byte of seq, so nearby numbers differ in content, but 1 and 257
// look alike.
inline std::shared_ptr<CKIVDataBuffer> SmallPacket(int seq, int frameType = 1, int packetNum = 1, int pos = 0) {
    mirrorpad::Packet p;
    p.seq = seq;
    p.bytes = std::string(100, static_cast<char>(seq));
    p.frameType = frameType;
    p.packetNum = packetNum;
    p.pos = pos;
    return ToBuffer(p);
}

// Answers requests from a history, as the pad does (when `answer` is on), and can hold a
// request until released, to show that no lock is held across it.
class FakeLink : public IMiracastReceiverLink {
public:
    struct Request {
        int mediaType, first, last;
    };
    void RequestRetransmit(int mediaType, int first, int last) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Recorded before the wait, so a test can see a held request through Requests().
            requests.push_back({mediaType, first, last});
            // The wait gives up m_mutex, so the other methods still work while a request is held.
            m_cv.wait(lock, [&] { return !hold; });
            // Numbers absent from the history are passed over: a request for 5 to 7 with only 5
            // and 7 known caches those two, and 6 keeps returning null.
            if (answer)
                for (int s = first; s <= last; ++s)
                    if (history.count(s)) cache[s] = history[s];
        }
        inRequest = false;
    }
    // The media type is ignored, so audio and video share one number space here.
    std::shared_ptr<CKIVDataBuffer> GetRetransmitPacket(int, int seq) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = cache.find(seq);
        if (it == cache.end()) return nullptr;
        auto p = ToBuffer(it->second);
        cache.erase(it);
        return p;
    }
    void Hold(bool on) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hold = on;
            // Set as the hold begins, not when a request arrives; the next request to finish
            // clears it.
            if (on) inRequest = true;
        }
        m_cv.notify_all();
    }
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return requests;
    }
    // Caches a packet without any request, whatever `answer` says, replacing one with the same
    // number.
    void Provide(const mirrorpad::Packet& p) {
        std::lock_guard<std::mutex> lock(m_mutex);
        cache[p.seq] = p;
    }

    std::map<int, mirrorpad::Packet> history;  // set before use
    bool answer = true;
    std::atomic<bool> inRequest{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool hold = false;
    std::vector<Request> requests;
    std::map<int, mirrorpad::Packet> cache;
};

// Records the pictures (MD5 of the I420 bytes) or PCM pushed into it.
class RecordingSink : public CKIVElement {
public:
    // All records grow under one lock, so index i means the same push in each list.
    int PushData(std::shared_ptr<CKIVDataBuffer> b) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        md5s.push_back(mirrorpad::Md5Hex(b->m_pData, static_cast<size_t>(b->m_iSize)));
        bytes.append(reinterpret_cast<const char*>(b->m_pData), static_cast<size_t>(b->m_iSize));
        sizes.push_back(b->m_iSize);
        widths.push_back(b->m_videoParam.iWidth);
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return md5s.size();
    }
    std::vector<std::string> Md5s() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return md5s;
    }
    std::string Bytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return bytes;
    }
    std::vector<int> Sizes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sizes;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> md5s;
    std::string bytes;
    std::vector<int> sizes;
    std::vector<int> widths;
};

}  // namespace mediatest
