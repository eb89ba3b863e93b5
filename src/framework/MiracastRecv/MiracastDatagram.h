// The mirroring media datagram (little-endian, fields back to back):
//   magic[4] | length i32 (size - 8) | media_type i8 (0 video, 1 audio) | start_seq i32 |
//   datagram_seq i32 | fec_mask i8 (3, 5, 7) | info_count i8 | infos | payload
// A video info is 17 bytes (frame_type i8, packet_num, pos, length, ts: i32), an audio info 8
// (length, ts). Packets travel in groups of three consecutive numbers s, s+1, s+2; the payload is
// the XOR of the packets the mask names (3: P0^P1, 5: P0^P2, 7: P0^P1^P2), each zero-filled to
// the longest. The infos describe the combined packets in packet order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class CKIVDataBuffer;

namespace miracast {

constexpr size_t kDatagramHeaderSize = 19;
constexpr size_t kVideoInfoSize = 17;
constexpr size_t kAudioInfoSize = 8;
constexpr int kMediaVideo = 0;
constexpr int kMediaAudio = 1;
constexpr int kMaxDatagramSize = 102400;

struct FECPacketInfo {
    char magic[4] = {};
    int32_t length = 0;
    int8_t media_type = 0;
    int32_t start_seq = 0;
    int32_t datagram_seq = 0;
    int8_t fec_mask = 0;
    int8_t info_count = 0;
};

struct VideoPacketInfo {
    int8_t frame_type = 0;
    int32_t packet_num = 0;
    int32_t pos = 0;
    int32_t length = 0;
    int32_t ts = 0;
};

struct AudioPacketInfo {
    int32_t length = 0;
    int32_t ts = 0;
};

// One parsed datagram.
struct FecPacket {
    std::vector<std::shared_ptr<AudioPacketInfo>> vecAudioInfo;
    std::vector<std::shared_ptr<VideoPacketInfo>> vecVideoInfo;
    std::shared_ptr<FECPacketInfo> spFecInfo;
    std::shared_ptr<CKIVDataBuffer> spPayload;  // empty when there is no payload
};

enum class DatagramResult {
    kOk,
    kTooShort,      // under 19 bytes
    kBadLength,     // length != size - 8
    kBadMediaType,  // not 0 or 1
    kBadMask,       // not 3, 5 or 7
    kBadInfoCount,  // not 2 for masks 3 and 5, 3 for mask 7
    kBadInfo,       // an info length outside 0 .. 102400
    kTruncated,     // infos past the end of the datagram
    kBadSeq,        // start_seq + 2 would pass INT_MAX, or below 0
};
const char* DatagramResultText(DatagramResult result);

DatagramResult ParseFecPacket(const uint8_t* data, size_t size, FecPacket& out);

// One group of three packets and the datagrams seen for it.
struct FecGroup {
    std::shared_ptr<FecPacket> spFec3, spFec5, spFec7;
    std::shared_ptr<CKIVDataBuffer> spPacket0, spPacket1, spPacket2;
    int start_seq = 0;
};

// What the decoder counts, for tests and the log.
struct FecStats {
    uint64_t datagrams = 0;
    uint64_t dropped = 0;       // malformed, wrong medium, late or over a cap
    uint64_t handedOff = 0;     // packets given to the hand-off
    uint64_t skipped = 0;       // positions given up
    uint64_t resyncs = 0;
};

// The datagram stage without its thread: Push one datagram at a time; packets leave through the
// hand-off in rising sequence order, each at most once, positions that cannot be filled skipped.
// A pass (decode, then hand-off) runs once every 9 datagrams. Numbers are compared in 64 bits; a
// jump of more than 1024 either way restarts at the new group, and datagrams of groups the
// cursor has passed are dropped, so the maps stay bounded.
class CMiracastFecDecoder {
public:
    using HandOff = std::function<void(std::shared_ptr<CKIVDataBuffer>)>;
    static constexpr int kPassEvery = 9;
    static constexpr int kResyncDistance = 1024;
    static constexpr int kWaitDistance = 20;
    static constexpr size_t kMaxGroups = 2048;
    static constexpr size_t kMaxPackets = 4096;

    CMiracastFecDecoder(bool video, HandOff handOff);

    // One whole datagram. Returns how it parsed (a datagram of the other medium: kBadMediaType).
    DatagramResult Push(const uint8_t* data, size_t size);

    // Decodes what the group's datagrams allow into the group and the packet map; true when all
    // three packets are there.
    bool RecoverFecGroup(FecGroup& group, bool video);

    const FecStats& Stats() const { return m_stats; }
    size_t GroupCount() const { return m_mapFecGroup.size(); }
    size_t PacketCount() const { return m_mapPacket.size(); }

private:
    void Pass(int64_t current);
    void EraseBehind(int64_t seq);
    bool Held(int64_t seq) const;
    void Store(FecGroup& group, int slot, int64_t seq, std::shared_ptr<CKIVDataBuffer> packet,
               const FecPacket& from, int infoIndex, bool video);

    const bool m_bVideo;
    HandOff m_handOff;
    std::map<int64_t, std::shared_ptr<FecGroup>> m_mapFecGroup;
    std::map<int64_t, std::shared_ptr<CKIVDataBuffer>> m_mapPacket;
    int m_iLastDatagramSeq = 0;  // the last datagram's own number: kept, nothing decides on it
    bool m_bStarted = false;
    int64_t m_pushSeq = 0;
    int m_iDatagramCount = 0;
    FecStats m_stats;
};

}  // namespace miracast
