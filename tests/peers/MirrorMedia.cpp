/*
 * Makes test media with ffmpeg and cuts it into numbered packets, keeping ffmpeg's own decode
 * beside them as the reference. Video is split into Annex B units, regrouped into pictures and
 * sliced to the packet limit; audio is walked frame by frame along its ADTS headers. Sequence
 * numbers run on without gaps from the given first number, and times are milliseconds from 0
 * derived from the picture or frame index, so rounding does not add up.
 */
#include "peers/MirrorMedia.h"

extern "C" {
#include <libavutil/md5.h>
}

#include <sstream>

#include "framework/AVProcessor/AnnexB.h"
#include "support/TestSupport.h"

namespace mirrorpad {

using kivtest::ReadFile;
using kivtest::Run;

std::string Md5Hex(const void* data, size_t size) {
    uint8_t digest[16];
    av_md5_sum(digest, static_cast<const uint8_t*>(data), size);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

namespace {

// Cuts one frame into packets that share its type and time. With a limit of 1000, 2500 bytes give
// three packets at positions 1, 2 and 3, the last of 500 bytes, while 1000 bytes give one at
// position 0. The number is passed by reference so the next frame continues it.
void AddFrame(std::vector<Packet>& out, const std::string& bytes, int frameType, int ts, int& seq, int maxPacket) {
    const int count = static_cast<int>((bytes.size() + maxPacket - 1) / maxPacket);
    for (int i = 0; i < count; ++i) {
        Packet p;
        p.seq = seq++;
        p.bytes = bytes.substr(static_cast<size_t>(i) * maxPacket, maxPacket);
        p.frameType = frameType;
        p.packetNum = count;
        p.pos = count == 1 ? 0 : i + 1;
        p.ts = ts;
        out.push_back(std::move(p));
    }
}

}  // namespace

MirrorVideo MakeMirrorVideo(const std::string& dir, int width, int height, int fps, int gop, int frames, int firstSeq,
                            int maxPacket) {
    MirrorVideo video;
    const std::string path = dir + "/mirror.h264";
    // Without B-frames the decoding order equals the display order, so the nth hash belongs to the
    // nth picture sent. The zerolatency tuning can split a picture into several slices, which the
    // loop below joins again.
    auto r = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps),
                  "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                  "-bf", "0", "-g", std::to_string(gop), "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb", "-f",
                  "h264", path});
    if (r.exitCode != 0) return video;
    auto md5 = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", path, "-f",
                    "framemd5", "-pix_fmt", "yuv420p", "-"});
    if (md5.exitCode != 0) return video;
    std::istringstream lines(md5.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the text after the last comma, with its leading blanks removed.
        size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string hash = line.substr(comma + 1);
        while (!hash.empty() && hash.front() == ' ') hash.erase(hash.begin());
        video.md5s.push_back(hash);
    }
    const std::string data = ReadFile(path);
    const auto units = SplitAnnexB(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    int seq = firstSeq;
    int picture = 0;
    std::string config, slice;
    bool key = false;
    // Sends the collected picture, preceded by its parameter frame if there is one, both with the
    // same time. With no slice collected it returns early and keeps the parameter sets waiting for
    // their picture.
    auto flush = [&] {
        if (slice.empty()) return;
        // At 30 fps pictures 1, 2 and 3 get 33, 66 and 100.
        const int ts = picture * 1000 / fps;
        if (!config.empty()) AddFrame(video.packets, config, 7, ts, seq, maxPacket);
        AddFrame(video.packets, slice, key ? 5 : 1, ts, seq, maxPacket);
        config.clear();
        slice.clear();
        key = false;
        ++picture;
    };
    for (const auto& u : units) {
        // The start code stays in the bytes, so the packets joined in order are again an Annex B
        // stream.
        const std::string bytes = data.substr(u.begin(), u.size + static_cast<size_t>(u.startCodeSize));
        if (u.type == 1 || u.type == 5) {
            // A picture may come in several slices; a new one starts at macroblock 0, whose
            // first_mb_in_slice (ue) is the single bit 1 after the unit's header.
            const bool firstSlice = u.size > 1 && (static_cast<uint8_t>(data[u.offset + 1]) & 0x80);
            // A later slice of the same picture is appended; treating it as a new picture would
            // throw the count out of step with the hashes.
            if (!firstSlice && !slice.empty()) {
                slice += bytes;
                continue;
            }
            flush();
            slice = bytes;
            key = u.type == 5;
            continue;
        }
        // The unit belongs to the next picture, so the finished one has to go out first.
        flush();
        config += bytes;  // parameter sets and SEI go with the next picture's parameter frame
    }
    // No unit follows the last picture to push it out.
    flush();
    video.streamPath = path;
    video.width = width;
    video.height = height;
    video.pictures = picture;
    return video;
}

MirrorAudio MakeMirrorAudio(const std::string& dir, int sampleRate, int channels, int seconds, int firstSeq) {
    MirrorAudio audio;
    const std::string path = dir + "/mirror.aac";
    auto r = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=" + std::to_string(sampleRate) + ":duration=" + std::to_string(seconds),
                  "-ac", std::to_string(channels), "-c:a", "aac", "-b:a", "128k", "-f", "adts", path});
    if (r.exitCode != 0) return audio;
    const std::string pcmPath = dir + "/mirror.pcm";
    auto d = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", path, "-f", "s16le", "-ac",
                  std::to_string(channels), pcmPath});
    // Returns before anything is filled in, so a failure leaves both packets and pcm empty.
    if (d.exitCode != 0) return audio;
    audio.pcm = ReadFile(pcmPath);
    const std::string data = ReadFile(path);
    int seq = firstSeq;
    // Seven bytes is the shortest ADTS header, so the reads up to b[5] stay inside the data.
    for (size_t i = 0; i + 7 <= data.size();) {
        const auto* b = reinterpret_cast<const uint8_t*>(data.data() + i);
        if (b[0] != 0xFF || (b[1] & 0xF0) != 0xF0) break;
        // The length has 13 bits spread over three bytes and includes the header: low bits 0, then
        // 0x20 and 0x3F, give 256 + 1 = 257, a payload of 250 after a 7-byte header.
        const size_t length = (static_cast<size_t>(b[3] & 3) << 11) | (static_cast<size_t>(b[4]) << 3) | (b[5] >> 5);
        // A cleared lowest bit means a two-byte checksum follows the header.
        const size_t header = (b[1] & 1) ? 7 : 9;
        // Ends at a cut-off frame, and also at a length of 0, which would otherwise keep the loop
        // in place forever.
        if (length < header || i + length > data.size()) break;
        Packet p;
        p.seq = seq++;
        p.bytes = data.substr(i + header, length - header);
        // An AAC-LC frame holds 1024 samples, so at 44100 Hz frames 1 and 2 get 23 and 46. The
        // product exceeds an int from frame 2098 on, hence the wider type.
        p.ts = static_cast<int>(static_cast<long long>(p.seq - firstSeq) * 1024 * 1000 / sampleRate);
        audio.packets.push_back(std::move(p));
        i += length;
    }
    audio.sampleRate = sampleRate;
    audio.channels = channels;
    return audio;
}

}  // namespace mirrorpad
