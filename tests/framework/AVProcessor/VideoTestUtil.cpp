/*
 * Runs ffmpeg both to make H.264 test streams and to decode them, so a decoder's output can be
 * held against ffmpeg's own. Video tags read back from such a file go through a queue-backed
 * source, and the pictures that come out are hashed in the same text form as ffmpeg's per-frame
 * list, so the two compare as strings. When ffmpeg fails or the FLV header is not accepted, the
 * result is false or an empty list, so callers check it before comparing.
 */
#include "VideoTestUtil.h"

#include <algorithm>
#include <cstring>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
}

#include "framework/AVProcessor/FlvTagReader.h"
#include "support/TestSupport.h"

namespace kivtest {

bool MakeVideoFlv(const std::string& path, int w, int h, double seconds, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     Fmt("testsrc=size=%dx%d:rate=25", w, h), "-t", Fmt("%.2f", seconds),
                                     "-c:v", "libx264", "-bf", "0", "-g", "25", "-preset", "veryfast"};
    // These follow the defaults because ffmpeg lets the last of a repeated option win, and precede
    // the output path because output options must.
    argv.insert(argv.end(), extra.begin(), extra.end());
    // testsrc is RGB, which libx264 would keep as 4:4:4.
    if (std::find(extra.begin(), extra.end(), "-pix_fmt") == extra.end()) argv.insert(argv.end(), {"-pix_fmt", "yuv420p"});
    argv.insert(argv.end(), {"-f", "flv", path});
    return Run(argv).exitCode == 0;
}

std::vector<std::shared_ptr<CCharBuffer>> ReadVideoTags(const std::string& path) {
    const std::string bytes = ReadFile(path);
    CFlvTagReader reader(bytes.data(), bytes.size());
    FlvFileHeader header;
    std::vector<std::shared_ptr<CCharBuffer>> tags;
    if (!reader.ReadFileHeader(header)) return tags;
    FlvTag tag;
    // Any result but a tag ends the loop, and the tags read so far are kept.
    while (reader.ReadTag(tag) == CFlvTagReader::kTag) {
        if (tag.type != 9 || tag.bodySize == 0) continue;
        auto buffer = std::make_shared<CCharBuffer>(static_cast<int>(tag.bodySize));
        std::memcpy(buffer->m_pData, tag.body, tag.bodySize);
        buffer->m_nSize = static_cast<int>(tag.bodySize);
        buffer->m_nMsgType = 9;
        buffer->m_nTimestamp = static_cast<int>(tag.timestamp);
        tags.push_back(buffer);
    }
    return tags;
}

std::vector<std::string> FfmpegFrameMd5s(const std::string& path) {
    RunResult r = Run({"ffmpeg", "-v", "error", "-i", path, "-an", "-f", "framemd5", "-pix_fmt", "yuv420p", "-"});
    std::vector<std::string> md5s;
    if (r.exitCode != 0) return md5s;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last comma-separated field; its padding spaces must go or string
        // comparison fails.
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string md5 = line.substr(comma + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        md5s.push_back(md5);
    }
    return md5s;
}

std::vector<std::vector<uint8_t>> FfmpegFrames(const std::string& path, int w, int h) {
    RunResult r = Run({"ffmpeg", "-v", "error", "-i", path, "-an", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    std::vector<std::vector<uint8_t>> frames;
    // 320x240 gives 115200 bytes a frame. A zero size would keep the loop below from advancing,
    // and a partial frame at the end is dropped.
    const size_t size = static_cast<size_t>(w) * h * 3 / 2;
    if (r.exitCode != 0 || size == 0) return frames;
    for (size_t at = 0; at + size <= r.output.size(); at += size)
        frames.emplace_back(r.output.begin() + static_cast<ptrdiff_t>(at), r.output.begin() + static_cast<ptrdiff_t>(at + size));
    return frames;
}

std::string Md5(const uint8_t* data, size_t size) {
    uint8_t sum[16];
    av_md5_sum(sum, data, size);
    std::string hex;
    for (uint8_t b : sum) hex += Fmt("%02x", b);
    return hex;
}

void QueuedPullSource::PullData(std::shared_ptr<CCharBuffer>& data) {
    // The wait is bounded, so an empty queue yields null after about 5 ms instead of holding the
    // caller.
    auto item = m_queue.Pop(std::chrono::milliseconds(5));
    data = item ? *item : nullptr;
}

int PictureRecorder::PushData(std::shared_ptr<CKIVDataBuffer> buffer) {
    Picture p;
    p.width = buffer->m_videoParam.iWidth;
    p.height = buffer->m_videoParam.iHeight;
    p.size = buffer->m_iSize;
    // Hashing and copying happen before the lock is taken, so a thread polling Count() is not held
    // up by them.
    p.md5 = Md5(buffer->m_pData, static_cast<size_t>(buffer->m_iSize));
    if (m_keepBytes) p.bytes.assign(buffer->m_pData, buffer->m_pData + buffer->m_iSize);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pictures.push_back(p);
    return static_cast<int>(m_pictures.size());
}

std::vector<PictureRecorder::Picture> PictureRecorder::Pictures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so the caller can walk it while pushes continue.
    return m_pictures;
}

size_t PictureRecorder::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pictures.size();
}

}  // namespace kivtest
