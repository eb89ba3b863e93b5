/*
 * Parses mirroring datagrams that carry XOR combinations of media packets, rebuilds the packets
 * and hands them on in sequence order. Push validates a datagram, files it under its group's start
 * sequence and, after every kPassEvery filed datagrams, runs Pass. Pass first recovers what it can
 * from the older groups, then moves the cursor m_pushSeq forward over the packet map, waiting a
 * limited distance for a missing packet. Groups and packets behind the cursor are kept just long
 * enough to help rebuild their neighbours.
 */
#include "framework/MiracastRecv/MiracastDatagram.h"

#include <climits>
#include <cstring>

#include "common/ByteReader.h"
#include "common/KIVDataBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"

namespace miracast {

namespace {

// The read result is not tested, here or in ReadI8: ParseFecPacket checks the header size and the
// info bytes before it reads them.
int32_t ReadI32(CByteReader& r) {
    uint32_t v = 0;
    r.get_uint32_le(v);
    return static_cast<int32_t>(v);
}

int8_t ReadI8(CByteReader& r) {
    uint8_t v = 0;
    r.get_byte(v);
    return static_cast<int8_t>(v);
}

bool ValidLength(int32_t length) { return length >= 0 && length <= kMaxDatagramSize; }

}  // namespace

const char* DatagramResultText(DatagramResult result) {
    switch (result) {
        case DatagramResult::kOk: return "ok";
        case DatagramResult::kTooShort: return "too short";
        case DatagramResult::kBadLength: return "length field";
        case DatagramResult::kBadMediaType: return "media type";
        case DatagramResult::kBadMask: return "fec mask";
        case DatagramResult::kBadInfoCount: return "info count";
        case DatagramResult::kBadInfo: return "info length";
        case DatagramResult::kTruncated: return "infos past the end";
        case DatagramResult::kBadSeq: return "start sequence";
    }
    return "?";
}

// spFecInfo is assigned last, so it is set by this call only on kOk; the info lists may be partly
// filled after a failure.
DatagramResult ParseFecPacket(const uint8_t* data, size_t size, FecPacket& out) {
    if (!data || size < kDatagramHeaderSize) return DatagramResult::kTooShort;
    CByteReader r(data, size);
    auto info = std::make_shared<FECPacketInfo>();
    const uint8_t* magic = nullptr;
    r.get_span(magic, 4);
    std::memcpy(info->magic, magic, 4);
    info->length = ReadI32(r);
    info->media_type = ReadI8(r);
    info->start_seq = ReadI32(r);
    info->datagram_seq = ReadI32(r);
    info->fec_mask = ReadI8(r);
    info->info_count = ReadI8(r);

    // The length field leaves out the magic and itself, 8 bytes together: a datagram of 1000 bytes
    // must say 992. Comparing in 64 bits keeps a negative field from matching by wraparound.
    if (static_cast<int64_t>(info->length) != static_cast<int64_t>(size) - 8) return DatagramResult::kBadLength;
    if (info->media_type != kMediaVideo && info->media_type != kMediaAudio) return DatagramResult::kBadMediaType;
    // The mask has one bit for each packet in the XOR: 3 is packets 0 and 1, 5 is packets 0 and 2,
    // 7 is all three. The info count must therefore equal the number of set bits.
    if (info->fec_mask != 3 && info->fec_mask != 5 && info->fec_mask != 7) return DatagramResult::kBadMask;
    if (info->info_count != (info->fec_mask == 7 ? 3 : 2)) return DatagramResult::kBadInfoCount;
    // Every packet number of the group, s to s + 2, must be one the receivers can follow.
    if (info->start_seq < 0 || info->start_seq > INT_MAX - 2) return DatagramResult::kBadSeq;

    const bool video = info->media_type == kMediaVideo;
    const size_t infoBytes = static_cast<size_t>(info->info_count) * (video ? kVideoInfoSize : kAudioInfoSize);
    // Checked once for all infos, so the reads in the loop cannot run short.
    if (r.remaining() < infoBytes) return DatagramResult::kTruncated;
    out.vecAudioInfo.clear();
    out.vecVideoInfo.clear();
    for (int i = 0; i < info->info_count; ++i) {
        if (video) {
            auto v = std::make_shared<VideoPacketInfo>();
            v->frame_type = ReadI8(r);
            v->packet_num = ReadI32(r);
            v->pos = ReadI32(r);
            v->length = ReadI32(r);
            v->ts = ReadI32(r);
            if (!ValidLength(v->length)) return DatagramResult::kBadInfo;
            out.vecVideoInfo.push_back(std::move(v));
        } else {
            auto a = std::make_shared<AudioPacketInfo>();
            a->length = ReadI32(r);
            a->ts = ReadI32(r);
            if (!ValidLength(a->length)) return DatagramResult::kBadInfo;
            out.vecAudioInfo.push_back(std::move(a));
        }
    }
    out.spPayload.reset();
    const size_t payload = r.remaining();
    // An empty payload, or a buffer without storage, leaves spPayload null and the datagram still
    // counts as kOk.
    if (payload > 0) {
        auto buffer = std::make_shared<CKIVDataBuffer>(static_cast<int>(payload));
        if (buffer->m_pData) {
            std::memcpy(buffer->m_pData, r.current(), payload);
            out.spPayload = std::move(buffer);
        }
    }
    out.spFecInfo = std::move(info);
    return DatagramResult::kOk;
}

CMiracastFecDecoder::CMiracastFecDecoder(bool video, HandOff handOff) : m_bVideo(video), m_handOff(std::move(handOff)) {}

DatagramResult CMiracastFecDecoder::Push(const uint8_t* data, size_t size) {
    auto packet = std::make_shared<FecPacket>();
    DatagramResult result = ParseFecPacket(data, size, *packet);
    // A decoder serves one medium, since audio and video sequence numbers would otherwise share
    // one cursor and one packet map.
    if (result == DatagramResult::kOk && packet->spFecInfo->media_type != (m_bVideo ? kMediaVideo : kMediaAudio))
        result = DatagramResult::kBadMediaType;
    if (result != DatagramResult::kOk) {
        ++m_stats.dropped;
        return result;
    }
    ++m_stats.datagrams;
    const FECPacketInfo& info = *packet->spFecInfo;
    m_iLastDatagramSeq = info.datagram_seq;
    // Held in 64 bits so that the distances to the cursor, and m_pushSeq - 2 near zero, cannot
    // overflow or wrap.
    const int64_t current = info.start_seq;

    if (!m_bStarted) {
        m_bStarted = true;
        m_pushSeq = current;
    } else if (current + kResyncDistance < m_pushSeq || current - m_pushSeq > kResyncDistance) {
        // The sender's numbers jumped (it restarted, or a long outage): start again at this group.
        // What was kept belongs to the old numbering and must not be handed on as new.
        KIV_LOG(0, "Exception!!!push_raw_seq:%lld > fecPkt->spFecInfo->start_seq:%d", static_cast<long long>(m_pushSeq),
                info.start_seq);
        ++m_stats.resyncs;
        m_mapFecGroup.clear();
        m_mapPacket.clear();
        // The datagram that revealed the jump is not lost: it goes on below and opens the first
        // group of the new numbering.
        m_pushSeq = current;
    } else if (current < m_pushSeq - 2) {
        // With the cursor at 10, group 7 covers 7 to 9 and is dropped, while group 8 still covers
        // 10 and is kept.
        ++m_stats.dropped;  // every packet of that group was handed on or given up
        return DatagramResult::kOk;
    }

    auto it = m_mapFecGroup.find(current);
    if (it == m_mapFecGroup.end()) {
        // The limit stops new groups only; datagrams for groups already open are still filed.
        if (m_mapFecGroup.size() >= kMaxGroups) {
            ++m_stats.dropped;
            return DatagramResult::kOk;
        }
        auto group = std::make_shared<FecGroup>();
        group->start_seq = info.start_seq;
        it = m_mapFecGroup.emplace(current, std::move(group)).first;
    }
    FecGroup& group = *it->second;
    // A repeated datagram with the same mask replaces the earlier one.
    if (info.fec_mask == 3) group.spFec3 = packet;
    else if (info.fec_mask == 5) group.spFec5 = packet;
    else group.spFec7 = packet;

    if (++m_iDatagramCount >= kPassEvery) {
        m_iDatagramCount = 0;
        // The newest group is left out of the pass, because its other datagrams may still be on
        // their way.
        Pass(current);
    }
    return DatagramResult::kOk;
}

// Recovery must come before the hand-off, so that a packet rebuilt in this pass is not mistaken
// for a missing one.
void CMiracastFecDecoder::Pass(int64_t current) {
    // Decode every open group from two behind the cursor up to (not including) this one.
    for (auto it = m_mapFecGroup.lower_bound(m_pushSeq - 2); it != m_mapFecGroup.end() && it->first < current;) {
        // A group that is not complete stays for later datagrams, until EraseBehind removes it.
        if (RecoverFecGroup(*it->second, m_bVideo)) it = m_mapFecGroup.erase(it);
        else ++it;
    }
    while (m_pushSeq < current) {
        // A held packet is handed on. A missing one stops the cursor while this group is at most
        // kWaitDistance ahead; beyond that the position is given up and the cursor moves on.
        auto it = m_mapPacket.find(m_pushSeq);
        if (m_mapPacket.empty() || it != m_mapPacket.end()) {
            // An empty map gets an empty entry here: nothing reaches the receiver for this
            // position, and the next one waits for its packet.
            if (it == m_mapPacket.end()) it = m_mapPacket.emplace(m_pushSeq, nullptr).first;
            if (it->second) {
                ++m_stats.handedOff;
                if (m_handOff) m_handOff(it->second);
            } else {
                ++m_stats.skipped;
            }
            // At cursor 10 this erases up to 8 and keeps 9 and 10. Group 9 covers 9 to 11, so both
            // can still help rebuild 11.
            EraseBehind(m_pushSeq - 2);
        } else if (current - m_pushSeq <= kWaitDistance) {
            break;
        } else {
            ++m_stats.skipped;
            EraseBehind(m_pushSeq - 2);
        }
        ++m_pushSeq;
    }
}

void CMiracastFecDecoder::EraseBehind(int64_t seq) {
    // upper_bound makes the erase include seq itself.
    m_mapPacket.erase(m_mapPacket.begin(), m_mapPacket.upper_bound(seq));
    m_mapFecGroup.erase(m_mapFecGroup.begin(), m_mapFecGroup.upper_bound(seq));
}

// A null entry marks a position passed without a packet; it counts as missing, so recovery may
// still fill it.
bool CMiracastFecDecoder::Held(int64_t seq) const {
    auto it = m_mapPacket.find(seq);
    return it != m_mapPacket.end() && it->second;
}

// The packet goes both into the group's slot, which decides completeness, and into the map, which
// feeds later XORs and the hand-off. infoIndex is the place in the datagram's info list, not the
// slot: mask 5 lists packets 0 and 2, so packet 2 has index 1.
void CMiracastFecDecoder::Store(FecGroup& group, int slot, int64_t seq, std::shared_ptr<CKIVDataBuffer> packet,
                                const FecPacket& from, int infoIndex, bool video) {
    // A null packet means the XOR gave no result; nothing is stored, and a later pass may try
    // again.
    if (!packet || m_mapPacket.size() >= kMaxPackets) return;
    packet->m_iSeq = static_cast<int>(seq);
    if (video) {
        const VideoPacketInfo& info = *from.vecVideoInfo[static_cast<size_t>(infoIndex)];
        packet->m_llTimestamp = info.ts;
        packet->m_iFrameType = info.frame_type;
        packet->m_iPacketCount = info.packet_num;
        packet->m_iPacketPos = info.pos;
    } else {
        packet->m_llTimestamp = from.vecAudioInfo[static_cast<size_t>(infoIndex)]->ts;
    }
    (slot == 0 ? group.spPacket0 : slot == 1 ? group.spPacket1 : group.spPacket2) = packet;
    m_mapPacket[seq] = std::move(packet);
}

// XOR cancels what appears twice. Writing the packets as p0, p1 and p2, f3 is p0^p1, f5 is p0^p2
// and f7 is p0^p1^p2. With nothing held, all three datagrams give p1 = f5^f7, p2 = f3^f7 and then
// p0 = p1^f3. The steps run in an order that lets each use what the ones before it stored.
bool CMiracastFecDecoder::RecoverFecGroup(FecGroup& group, bool video) {
    const int64_t s = group.start_seq;
    // A datagram parsed for the other medium has no infos of this kind: it decodes nothing.
    auto usable = [video](const std::shared_ptr<FecPacket>& f) {
        return f && (video ? f->vecVideoInfo.size() : f->vecAudioInfo.size()) >= 2;
    };
    // Packets of a group can differ in length, so each XOR is given the length of the packet being
    // rebuilt, not of the payload.
    auto len = [video](const FecPacket& f, int k) -> int {
        if (video) return k < static_cast<int>(f.vecVideoInfo.size()) ? f.vecVideoInfo[k]->length : 0;
        return k < static_cast<int>(f.vecAudioInfo.size()) ? f.vecAudioInfo[k]->length : 0;
    };
    auto packet = [this](int64_t seq) {
        auto it = m_mapPacket.find(seq);
        return it == m_mapPacket.end() ? nullptr : it->second;
    };
    const std::shared_ptr<FecPacket> f3 = usable(group.spFec3) ? group.spFec3 : nullptr;
    const std::shared_ptr<FecPacket> f5 = usable(group.spFec5) ? group.spFec5 : nullptr;
    const std::shared_ptr<FecPacket> f7 =
        usable(group.spFec7) && len(*group.spFec7, 2) >= 0 &&
                (video ? group.spFec7->vecVideoInfo.size() : group.spFec7->vecAudioInfo.size()) >= 3
            ? group.spFec7
            : nullptr;
    using KIVUtility::XorBuffers2;
    using KIVUtility::XorBuffers3;

    if (Held(s)) {
        if (f3 && !Held(s + 1)) Store(group, 1, s + 1, XorBuffers2(packet(s), f3->spPayload, len(*f3, 1)), *f3, 1, video);
        if (f5 && !Held(s + 2)) Store(group, 2, s + 2, XorBuffers2(packet(s), f5->spPayload, len(*f5, 1)), *f5, 1, video);
    }
    // These two need no held packet: two datagrams together isolate the one packet by which they
    // differ.
    if (f7) {
        if (!Held(s + 1) && f5)
            Store(group, 1, s + 1, XorBuffers2(f5->spPayload, f7->spPayload, len(*f7, 1)), *f7, 1, video);
        if (!Held(s + 2) && f3)
            Store(group, 2, s + 2, XorBuffers2(f3->spPayload, f7->spPayload, len(*f7, 2)), *f7, 2, video);
    }
    // Placed after the f7 step because packet 1 or 2 may have just been rebuilt there, and either
    // one is enough with its matching datagram.
    if (!Held(s)) {
        if (f3 && Held(s + 1))
            Store(group, 0, s, XorBuffers2(packet(s + 1), f3->spPayload, len(*f3, 0)), *f3, 0, video);
        else if (f5 && Held(s + 2))
            Store(group, 0, s, XorBuffers2(packet(s + 2), f5->spPayload, len(*f5, 0)), *f5, 0, video);
    }
    if (f7) {
        // Looked up again, since the steps above may have filled gaps. With exactly one packet
        // missing, f7 alone completes the group.
        const bool h0 = Held(s), h1 = Held(s + 1), h2 = Held(s + 2);
        if (!h0 && h1 && h2)
            Store(group, 0, s, XorBuffers3(packet(s + 1), packet(s + 2), f7->spPayload, len(*f7, 0)), *f7, 0, video);
        else if (h0 && !h1 && h2)
            Store(group, 1, s + 1, XorBuffers3(packet(s), packet(s + 2), f7->spPayload, len(*f7, 1)), *f7, 1, video);
        else if (h0 && h1 && !h2)
            Store(group, 2, s + 2, XorBuffers3(packet(s), packet(s + 1), f7->spPayload, len(*f7, 2)), *f7, 2, video);
    }
    // Only packets stored through this group fill its slots; one that was already in the map does
    // not, and such a group stays open until it is erased behind the cursor.
    return group.spPacket0 && group.spPacket1 && group.spPacket2;
}

}  // namespace miracast
