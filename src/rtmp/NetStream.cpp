#include "rtmp/NetStream.h"

#include <chrono>
#include <cstring>

#include "common/BufferMgr.h"
#include "common/ByteReader.h"
#include "common/CharBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "rtmp/Command.h"
#include "rtmp/NetConnection.h"
#include "rtmp/RtmpTimings.h"

namespace {

// Timestamps from the server are 32-bit values that may wrap; int arithmetic on them must not
// overflow.
int WrapAdd(int64_t a, int64_t b) { return static_cast<int>(static_cast<uint32_t>(a + b)); }

}  // namespace

NetStream::NetStream(NetConnection* connection) : m_pConnection(connection) {}

NetStream::~NetStream() { retSetPacketArray(); }

void NetStream::CreateStream() {
    RtmpPacket packet;
    Command command;
    if (command.get_create_stream(packet)) m_pConnection->SendPacket(packet);
}

bool NetStream::Publish(const std::string& app, const std::string& stream) {
    if (IsDestroyed()) return false;
    m_strStreamName = stream;
    RtmpPacket packet;
    Command command;
    return command.get_publish_stream(packet, m_iStreamId, 0, stream, app) && m_pConnection->SendPacket(packet);
}

bool NetStream::Play(bool reset) {
    // A reset play repeats the name while the reader may log it: write it only when it changes.
    if (m_strStreamName != m_pConnection->GetStreamName()) m_strStreamName = m_pConnection->GetStreamName();
    RtmpPacket packet;
    Command command;
    return command.get_play_stream(packet, m_iStreamId, m_strStreamName, reset) && m_pConnection->SendPacket(packet);
}

bool NetStream::SendMedia(std::shared_ptr<CCharBuffer> buffer) {
    try {
        if (IsDestroyed()) {
            KIV_LOG(0, "NetStream::SendMedia m_isDestroyed is true.");
            return false;
        }
        if (!buffer || !buffer->m_pData || buffer->m_nSize <= 0) return false;
        int timestamp = m_bFirstSend ? 0 : buffer->m_nTimestamp;
        m_bFirstSend = false;
        RtmpPacket packet;
        Command command;
        int kind = buffer->m_nMsgType == kRtmpAudio ? kRtmpAudio : kRtmpVideo;
        // The frame goes to the socket straight from the caller's buffer: no copy per frame.
        const auto* data = reinterpret_cast<const uint8_t*>(buffer->m_pData);
        const int length = buffer->m_nSize;
        if (!command.get_media(packet, timestamp, data, length, m_iStreamId, 0, kind, std::move(buffer))) return false;
        return m_pConnection->SendPacket(packet);
    } catch (...) {
        KIV_LOG(0, "NetStream::SendMedia catch ...!");
    }
    return false;
}

void NetStream::OnStatus(const std::string& level, const std::string& code) {
    m_strStatusCode = code;
    if (level == "error") {
        KIV_LOG(0, "---Error---filePath:%s refused by the server: %s", KIVUtility::UrlForLog(m_strStreamName).c_str(),
                code.c_str());
        int none = kStatusNone;
        m_iStatus.compare_exchange_strong(none, kStatusRefused);
    } else {
        int none = kStatusNone;
        m_iStatus.compare_exchange_strong(none, kStatusAccepted);
    }
}

void NetStream::HandleMessage(RtmpPacket& packet) {
    try {
        if (IsDestroyed()) {
            KIV_LOG(0, "NetStream::HandleMessage m_isDestroyed is true.");
            return;
        }
        if (packet.msgLen < 1 || !packet.buffer) return;
        switch (packet.msgType) {
            case kRtmpAmf0Command:
                KIV_LOG(1, "HandleMessage RTMP_MESSAGE_INVOKE");
                break;
            case kRtmpDataInfo:
                KIV_LOG(1, "HandleMessage RTMP_MESSAGE_INFO");
                break;
            case kRtmpVideo:
                onRecvMedia(packet);
                break;
            case kRtmpAudio: {
                // Received audio timestamps are taken as deltas and summed from 0. The sum goes
                // on a copy: the packet is the chunk stream's record, whose delta a following
                // header without a timestamp repeats.
                RtmpPacket audio = packet;
                if (m_bFirstAudio) {
                    audio.timestamp = 0;
                    m_bFirstAudio = false;
                }
                // 32-bit RTMP time: a sum past the top wraps instead of overflowing.
                m_iAudioTimestamp = WrapAdd(m_iAudioTimestamp, audio.timestamp);
                audio.timestamp = m_iAudioTimestamp;
                onRecvMedia(audio);
                break;
            }
            case kRtmpAggregate:
                HandleAggregate(packet);
                break;
            default:
                break;
        }
    } catch (...) {
        KIV_LOG(0, "NetStream::HandleMessage catch ...!");
    }
}

// Sub-messages: type, size (3), timestamp (3 + extension byte), stream id (3), data, back
// pointer (4). The walk ends at the first one that does not fit in the body.
void NetStream::HandleAggregate(const RtmpPacket& packet) {
    CByteReader r(packet.buffer, static_cast<size_t>(packet.msgLen));
    while (r.remaining() >= 11) {
        uint8_t type = 0;
        uint8_t extension = 0;
        uint32_t size = 0;
        uint32_t timestamp = 0;
        const uint8_t* data = nullptr;
        r.get_byte(type);
        r.get_uint24(size);
        r.get_uint24(timestamp);
        r.get_byte(extension);
        r.skip(3);
        if (!r.get_span(data, size)) {
            KIV_LOG(0, "NetStream::HandleMessage aggregate sub-message of %u bytes past the end", size);
            return;
        }
        r.skip(4);
        int subTimestamp = static_cast<int>(timestamp | static_cast<uint32_t>(extension) << 24);
        if (m_bFirstAggregate) {
            m_iAggregateBase = subTimestamp;
            m_bFirstAggregate = false;
        }
        if (type != kRtmpAudio && type != kRtmpVideo) continue;
        RtmpPacket sub = packet;
        sub.msgType = type;
        sub.timestamp = WrapAdd(static_cast<int64_t>(subTimestamp) - m_iAggregateBase, m_iAudioTimestamp);
        sub.SetBody(data, static_cast<int>(size), packet.owner);  // a part of the aggregate's body
        onRecvMedia(sub);
    }
}

void NetStream::onRecvMedia(RtmpPacket& packet) {
    try {
        if (IsDestroyed()) {
            KIV_LOG(0, "NetStream::onRecvMedia m_isDestroyed is true.");
            return;
        }
        if (packet.msgLen <= 0) {
            KIV_LOG(0, "error pakcet message length == 0");
            return;
        }
        // Media flowing means the server plays, whether or not it said so first.
        int none = kStatusNone;
        m_iStatus.compare_exchange_strong(none, kStatusAccepted);
        // The name is masked only for the lines that show it, not for every message.
        auto name = [this] { return KIVUtility::UrlForLog(m_strStreamName); };
        if (packet.msgType == kRtmpAudio) {
            int count = ++m_iAudioCount;
            if (count % 1000 == 1) {
                KIV_LOG(1, "Rtmp recv audio filePath:%s, frame:%d, len:%d", name().c_str(), count, packet.msgLen);
            }
            if (packet.msgLen > kMaxAudioLength) {
                KIV_LOG(0, "Rtmp recv audio filePath:%s, frame:%d, len:%d is too large, error!!!", name().c_str(),
                        count, packet.msgLen);
                return;
            }
        } else {
            int count = ++m_iVideoCount;
            if (count % 1000 == 1) {
                KIV_LOG(1, "Rtmp recv video filePath:%s, frame:%d, len:%d", name().c_str(), count, packet.msgLen);
            }
            if (packet.msgLen > kMaxVideoLength) {
                KIV_LOG(0, "Rtmp recv video filePath:%s, frame:%d, len:%d is too large, error!!!", name().c_str(),
                        count, packet.msgLen);
                return;
            }
        }
        int capacity = 0;
        char* block = CBufferMgr::GetInstance()->GetCharBuffer(packet.msgLen, &capacity);
        if (!block) {
            KIV_LOG(0, "error get char buffer !");
            return;
        }
        std::memcpy(block, packet.buffer, static_cast<size_t>(packet.msgLen));
        auto queued = std::make_shared<CCharBuffer>(block, packet.msgLen, capacity);  // gives the block back when done
        queued->m_nTimestamp = packet.timestamp;
        queued->m_nMsgType = packet.msgType;
        if (!m_queue.Push(std::move(queued)) && !IsDestroyed()) {
            // The consumer has fallen behind: start again from new data.
            KIV_LOG(0, "###call retSetPacketArray() size = %d!", kMaxQueuedMessages + 1);
            retSetPacketArray();
        }
    } catch (...) {
        KIV_LOG(0, "NetStream::onRecvMedia catch ...!");
    }
}

void NetStream::GetMessageData(std::shared_ptr<CCharBuffer>& out) {
    try {
        if (IsDestroyed()) return;
        std::optional<std::shared_ptr<CCharBuffer>> next =
            m_queue.Pop(std::chrono::milliseconds(RtmpTimings::Get().pullWaitMs));
        if (IsDestroyed() || !next) return;
        out = std::move(*next);
    } catch (...) {
        KIV_LOG(0, "NetStream::GetMessageData catch ...!");
    }
}

size_t NetStream::GetQueueLength() { return m_queue.Size(); }

void NetStream::retSetPacketArray() {
    try {
        m_queue.Clear();  // the blocks go back to the pool outside the queue's lock
    } catch (...) {
        KIV_LOG(0, "NetStream::retSetPacketArray() catch ...!");
    }
}

void NetStream::Close() {
    m_isDestroyed = true;
    m_queue.Stop();  // wakes every waiting puller
    retSetPacketArray();
    m_iAudioCount = 0;
    m_iVideoCount = 0;
    KIV_LOG(1, "NetStream Close!!!");
}
