// Live video for the decoder tests: FLV files that ffmpeg makes, their video tags as the pull
// source would deliver them, ffmpeg's own per-frame MD5s, and an element that records pictures.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/BlockingQueue.h"
#include "framework/AVPlay/MediaPullSource.h"
#include "framework/KIVElement.h"

namespace kivtest {

// libx264 without B-frames of `seconds` of testsrc at 25 fps into an FLV file, 4:2:0 unless
// `extra` (further encoder arguments, e.g. {"-x264-params", "slices=4"}) names a "-pix_fmt".
bool MakeVideoFlv(const std::string& path, int w, int h, double seconds, const std::vector<std::string>& extra = {});

// The video tag bodies of an FLV file as received messages (m_nMsgType 9, m_nTimestamp).
std::vector<std::shared_ptr<CCharBuffer>> ReadVideoTags(const std::string& path);

// ffmpeg's MD5 of every decoded frame as 8-bit planar 4:2:0 (framemd5), in order.
std::vector<std::string> FfmpegFrameMd5s(const std::string& path);

// ffmpeg's own decode of every frame, converted to w x h 8-bit planar 4:2:0 by its default
// (bicubic) scaler, in order.
std::vector<std::vector<uint8_t>> FfmpegFrames(const std::string& path, int w, int h);

// The MD5 of bytes, as framemd5 writes it.
std::string Md5(const uint8_t* data, size_t size);

// A pull source that hands out what the test queues.
class QueuedPullSource : public IMediaPullSource {
public:
    void Add(std::shared_ptr<CCharBuffer> data) { m_queue.Push(std::move(data)); }
    void PullData(std::shared_ptr<CCharBuffer>& data) override;
    size_t Left() const { return m_queue.Size(); }

private:
    BlockingQueue<std::shared_ptr<CCharBuffer>> m_queue;
};

// Records what is pushed to it: the size and MD5 of each picture, and its bytes when asked to.
class PictureRecorder : public CKIVElement {
public:
    explicit PictureRecorder(bool keepBytes = false) : m_keepBytes(keepBytes) {}
    struct Picture {
        int width = 0;
        int height = 0;
        int size = 0;
        std::string md5;
        std::vector<uint8_t> bytes;
    };
    int PushData(std::shared_ptr<CKIVDataBuffer> buffer) override;
    std::vector<Picture> Pictures() const;
    size_t Count() const;

private:
    const bool m_keepBytes;
    mutable std::mutex m_mutex;
    std::vector<Picture> m_pictures;
};

}  // namespace kivtest
