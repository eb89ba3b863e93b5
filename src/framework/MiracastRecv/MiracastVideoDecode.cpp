/*
 * Turns numbered H.264 packets into I420 pictures for a sink. PushData queues packets and asks for
 * small gaps again; the thread in run takes them in order through getData, which may wait for a
 * missing one, and decodeData joins them into frames for the decoder, whose pictures
 * DeliverPicture packs and passes on. m_listMutex guards the list, both cursors and the sequence
 * book, and m_sinkMutex the sink. The assembly buffer and m_lastPacket are used without a lock, as
 * they belong to the thread while it runs.
 */
#include "framework/MiracastRecv/MiracastVideoDecode.h"

#include <cstdio>
#include <cstring>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/MiracastRecv/MiracastCommands.h"
#include "framework/MiracastRecv/MiracastSettings.h"

using miracast::kMediaTypeVideo;

CMiracastVideoDecode::CMiracastVideoDecode(std::shared_ptr<IMiracastReceiverLink> link) : m_link(std::move(link)) {}

CMiracastVideoDecode::~CMiracastVideoDecode() {
    StopThread();
    ReleaseDecoder();
}

int CMiracastVideoDecode::StartProcess() {
    m_bRunning = true;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        // The next push then sets both cursors to its own number, wherever the pad's numbering
        // stands.
        m_bFirstPacket = true;
    }
    m_bWaitFirstSps = true;
    m_bWaitKeyFrame = false;
    if (init() != 0) {
        m_bRunning = false;
        ReleaseDecoder();
        return -1;
    }
    Start();
    return 0;
}

int CMiracastVideoDecode::init() {
    // One picture out per frame in: the pad sends no B-frames, and the display paces itself.
    switch (m_decoder.Open(true)) {
    case CH264Decoder::OpenResult::kOk:
        break;
    case CH264Decoder::OpenResult::kNoCodec:
        fprintf(stderr, "codec not found\n");
        return -1;
    case CH264Decoder::OpenResult::kNoContext:
        KIV_LOG(0, "Could not allocate video codec context\n");
        return -1;
    case CH264Decoder::OpenResult::kNotOpened:
        fprintf(stderr, "could not open codec\n");
        return -1;
    case CH264Decoder::OpenResult::kNoMemory:
        return -1;
    }
    // Allocated once and kept across restarts; the extra bytes are the zeroed padding FFmpeg
    // requires after its input.
    if (m_oneWholeFrameBuf.empty()) m_oneWholeFrameBuf.assign(MAX_FRAME_SIZE + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    return 0;
}

void CMiracastVideoDecode::ReleaseDecoder() {
    m_decoder.Close();
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_packetList.clear();
}

int CMiracastVideoDecode::StopProcess() {
    // Cleared before the thread is stopped, so that a wait in WaitRetransmitted ends early instead
    // of using up its budget.
    m_bRunning = false;
    m_bWaitFirstSps = false;
    m_bWaitKeyFrame = false;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_bFirstPacket = false;
    }
    StopThread();
    ReleaseDecoder();
    return 0;
}

void CMiracastVideoDecode::StopThread() {
    CKIVThread::Stop();  // the flag first: the woken loop must see it
    m_wake.Notify();
    StopWait();
}

void CMiracastVideoDecode::SetSink(std::shared_ptr<CKIVElement> sink) {
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    m_spSink = std::move(sink);
}

// The cursors stay, so the reader meets the dropped numbers as a gap; those never asked for are
// passed without a wait.
void CMiracastVideoDecode::ClearCache() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_packetList.clear();
}

int CMiracastVideoDecode::PushData(std::shared_ptr<CKIVDataBuffer> packet) {
    if (!packet || !packet->m_pData || packet->m_iSize <= 0) return -1;
    const int seq = packet->m_iSeq;
    int askFirst = 0, askLast = -1;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        bool restarted = false;
        if (!m_book.OnPush(seq, "Video", m_writeCacheSeqNeeded, m_readCacheSeqNeeded, m_bFirstPacket, restarted, askFirst,
                           askLast)) {
            return -1;
        }
        if (restarted) {
            // Packets of the old numbering no longer fit the cursors, and dependent pictures
            // cannot build on ones that were dropped, so reading resumes at a packet of another
            // type.
            m_packetList.clear();
            m_bWaitKeyFrame = true;
        }
        m_packetList.push_back(std::move(packet));
    }
    m_wake.Notify();
    // Outside the lock because the request blocks while it is sent, and after the wake-up so that
    // the thread can go on meanwhile.
    if (askLast >= askFirst && m_link) m_link->RequestRetransmit(kMediaTypeVideo, askFirst, askLast);
    return 0;
}

// Makes one step of the reader: yields a packet and 0, or kQueueEmpty, which can also mean that
// only a cursor or the list moved and the caller should come again. A front packet at the read
// cursor is delivered, one below it is dropped, and one above it shows a gap that is waited for,
// stepped over or jumped. The caller passes `out` empty, as a set pointer would be taken for a
// packet already found.
int CMiracastVideoDecode::getData(std::shared_ptr<CKIVDataBuffer>& out) {
    CMiracastSeqBook::Seq waitFor = 0;
    int budget = 0;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        if (m_packetList.empty()) return kQueueEmpty;
        if (m_packetList.size() >= kListCut) {
            const size_t before = m_packetList.size();
            // The last packet marked IDR becomes the new front. Without one nothing is dropped,
            // but the read cursor still moves to the front, which gives up any gap before it.
            auto keep = m_packetList.end();
            for (auto it = m_packetList.begin(); it != m_packetList.end(); ++it)
                if ((*it)->m_iFrameType == kFrameTypeIdr) keep = it;
            if (keep != m_packetList.end()) m_packetList.erase(m_packetList.begin(), keep);
            m_readCacheSeqNeeded = m_packetList.front()->m_iSeq;
            KIV_LOG(0, "---Exception---CMiracastVideoDecode list size:%zu is too large, clear and left size:%zu", before,
                    m_packetList.size());
        }
        m_book.PurgeBelow(m_readCacheSeqNeeded);
        std::shared_ptr<CKIVDataBuffer> first = m_packetList.front();
        const int s = first->m_iSeq;
        // Dependent packets are dropped one per call, and the cursor follows each so that the
        // dropped numbers do not show up as a gap.
        if (m_bWaitKeyFrame) {
            if (first->m_iFrameType == kFrameTypeDependent) {
                m_packetList.pop_front();
                m_readCacheSeqNeeded = static_cast<CMiracastSeqBook::Seq>(s) + 1;
                return kQueueEmpty;
            }
            KIV_LOG(0, "GetData::I Frame coming, iSeqNum:%d", s);
            m_bWaitKeyFrame = false;
        }
        const CMiracastSeqBook::Seq d = s - m_readCacheSeqNeeded;
        if (d < 0) {
            m_packetList.pop_front();
            return kQueueEmpty;
        }
        if (d == 0) {
            m_packetList.pop_front();
            out = std::move(first);
        } else if (d >= kReadJump) {
            KIV_LOG(0, "Video getData iDeltaSeqNum:%lld beyond wait threshold", static_cast<long long>(d));
            m_readCacheSeqNeeded = s;
            // Taking the number off the list means one request earns one wait at most. In a gap
            // below kReadJump, say 10 expected and 13 in front, 10, 11 and 12 each get their own
            // call: a wait if asked for, a plain step if not.
            return kQueueEmpty;
        } else if (!m_book.TakeAsked(m_readCacheSeqNeeded)) {
            KIV_LOG(0, "Video cann't find m_readCacheSeqNeeded:%lld from m_restransmitSeq_list!",
                    static_cast<long long>(m_readCacheSeqNeeded));
            ++m_readCacheSeqNeeded;
            return kQueueEmpty;
        } else {
            waitFor = m_readCacheSeqNeeded;
            const LastPacket& last = m_lastPacket;
            // The longer wait applies when the missing packet would close its frame, when the
            // frame before is finished, or when the last packet was not a dependent one. In a
            // dependent frame of 5, the default wait is 200 ms after packet 4 and 50 ms after
            // packet 2.
            const bool boundary = (last.packetCount > 1 && last.pos + 1 == last.packetCount) ||
                                  last.frameType != kFrameTypeDependent || last.pos == last.packetCount ||
                                  last.packetCount == 1;
            const MiracastMediaTimings timings = MiracastMediaTimings::Get();
            budget = boundary ? timings.videoRetransmitWaitMs : timings.videoRetransmitInFrameWaitMs;
        }
    }
    if (!out) {
        // Wait for the retransmitted packet without the list lock: the stage keeps queueing.
        unsigned spent = 0;
        // The number waited for lies below a packet held, so within int.
        std::shared_ptr<CKIVDataBuffer> got =
            WaitRetransmitted(m_link.get(), kMediaTypeVideo, static_cast<int>(waitFor), budget, m_bRunning, spent);
        std::lock_guard<std::mutex> lock(m_listMutex);
        // A resync in PushData or a call of NotifyRetransmitFailed can do that, and a packet
        // fetched for the old number would then be out of place.
        if (m_readCacheSeqNeeded != waitFor) return kQueueEmpty;  // the cursors moved meanwhile
        if (!got) {
            KIV_LOG(1, "Video retransmitted spend ts_delta:%lld(ms), m_readCacheSeqNeeded:%lld", static_cast<long long>(spent),
                    static_cast<long long>(waitFor));
            KIV_LOG(0,
                    "Video retransmitted failed seqNum:%lld!!! m_readCacheSeqNeeded:%lld retransmit failed! LastPacket "
                    "frameType:%d, seqNum:%d, packetNum:%d, pos:%d",
                    static_cast<long long>(waitFor), static_cast<long long>(waitFor), m_lastPacket.frameType, m_lastPacket.seq, m_lastPacket.packetCount,
                    m_lastPacket.pos);
            ++m_readCacheSeqNeeded;
            return kQueueEmpty;
        }
        if (spent == 0)
            KIV_LOG(1, "Video retransmitted succeed seqNum:%lld!!! FrameType:%d, pos:%d, packetNum:%d!",
                    static_cast<long long>(waitFor), got->m_iFrameType, got->m_iPacketPos, got->m_iPacketCount);
        else
            KIV_LOG(1, "Video retransmitted succeed seqNum:%lld, spend ts_delta:%lld(ms)!!! FrameType:%d, pos:%d, packetNum:%d!",
                    static_cast<long long>(waitFor), static_cast<long long>(spent), got->m_iFrameType, got->m_iPacketPos, got->m_iPacketCount);
        out = std::move(got);
        ++m_readCacheSeqNeeded;
    } else {
        std::lock_guard<std::mutex> lock(m_listMutex);
        ++m_readCacheSeqNeeded;
    }
    if (!out->m_pData || out->m_iSize <= 0) {
        out.reset();
        return kQueueEmpty;
    }
    // Only a packet before the last of its frame is measured, since the last one may be short and
    // would spoil the estimate ReceivedShare divides by.
    if (out->m_iPacketCount > 1 && out->m_iPacketPos < out->m_iPacketCount) m_iPacketSizeEstimate = out->m_iSize;
    return 0;
}

void CMiracastVideoDecode::run() {
    while (!IsStop()) {
        if (!m_bRunning) {
            m_wake.WaitFor(std::chrono::milliseconds(kStoppedPauseMs));
            continue;
        }
        std::shared_ptr<CKIVDataBuffer> packet;
        if (getData(packet) != 0 || !packet || packet->m_iSize <= 0) {
            // A pass that only moved the cursors leaves packets to look at now; an empty list
            // waits for the stage's next push.
            if (QueuedPackets() == 0) m_wake.WaitFor(std::chrono::milliseconds(kIdleWaitMs));
            continue;
        }
        // Everything before the first IDR packet is dropped, as decoding cannot start from
        // dependent pictures.
        if (!m_bWaitFirstSps || packet->m_iFrameType == kFrameTypeIdr) {
            m_bWaitFirstSps = false;
            decodeData(packet);
        }
    }
}

// Judges how much of a frame arrived by its bytes, not by counting packets. With 4200 bytes held
// and an estimate of 1000, the remainder rounds 4 up to 5, so a frame of 6 packets has a share of
// 0.83. Until a size has been measured, 1 is used, which keeps the division defined.
float CMiracastVideoDecode::ReceivedShare(int packetCount) const {
    const int estimate = m_iPacketSizeEstimate > 0 ? m_iPacketSizeEstimate : 1;
    int packets = m_oneWholeFrameBufPos / estimate;
    if (m_oneWholeFrameBufPos % estimate) ++packets;
    return static_cast<float>(packets) / static_cast<float>(packetCount);
}

void CMiracastVideoDecode::decodeData(const std::shared_ptr<CKIVDataBuffer>& packet) {
    if (m_oneWholeFrameBuf.empty()) return;
    const int pos = packet->m_iPacketPos;
    const int count = packet->m_iPacketCount;
    if (pos == 0 || pos == 1) {
        // Bytes left over mean that the closing packet of the frame before never came. With
        // packets of equal size, 19 of 20 give 0.95 and are decoded with timestamp 0; 9 of 10 give
        // a float just under 0.9 and are not.
        if (m_oneWholeFrameBufPos > 0) {
            const LastPacket& last = m_lastPacket;
            if (static_cast<unsigned>(last.packetCount) > 1 && last.pos < last.packetCount) {
                const float fRatio = ReceivedShare(last.packetCount);
                KIV_LOG(0,
                        "Last frame last packet lost, frameType:%d, size:%d, packetNum:%d, pos:%d, seq:%d! "
                        "m_oneWholeFrameBufPos:%d, fRatio:%f",
                        last.frameType, last.size, last.packetCount, last.pos, last.seq, m_oneWholeFrameBufPos, fRatio);
                if (fRatio > 0.9 && fRatio <= 1.0) {
                    KIV_LOG(0, "Last frame last packet lost, still decode it!");
                    decodeFrame(m_oneWholeFrameBuf.data(), m_oneWholeFrameBufPos, 0, last.frameType);
                }
            }
        }
        // Clearing the used bytes is enough: everything past m_oneWholeFrameBufPos is already
        // zero, which gives the decoder its padding.
        std::memset(m_oneWholeFrameBuf.data(), 0, static_cast<size_t>(m_oneWholeFrameBufPos));
        m_oneWholeFrameBufPos = 0;
    }
    if (m_oneWholeFrameBufPos + packet->m_iSize <= MAX_FRAME_SIZE) {
        std::memcpy(m_oneWholeFrameBuf.data() + m_oneWholeFrameBufPos, packet->m_pData, static_cast<size_t>(packet->m_iSize));
        m_oneWholeFrameBufPos += packet->m_iSize;
    } else {
        KIV_LOG(0, "----Exception----Recv video frame size:%d is exceed MAX_FRAME_SIZE", m_oneWholeFrameBufPos + packet->m_iSize);
    }
    // Set only now, because the test above needs the packet before; getData reads it to choose the
    // length of its wait.
    m_lastPacket = {packet->m_iSize, packet->m_iSeq, packet->m_iFrameType, pos, count};
    if (pos != 0 && pos < count) return;
    auto clear = [this] {
        std::memset(m_oneWholeFrameBuf.data(), 0, static_cast<size_t>(m_oneWholeFrameBufPos));
        m_oneWholeFrameBufPos = 0;
    };
    if (static_cast<unsigned>(count) > 1) {
        const float fRatio = ReceivedShare(count);
        if (fRatio < 0.9) {
            KIV_LOG(0,
                    "----Discard the frame, m_oneWholeFrameBufPos:%d, left fRatio:%f! CurrPacket Frametype:%d, seq:%d, "
                    "m_iPacketNum:%d, pos:%d",
                    m_oneWholeFrameBufPos, fRatio, packet->m_iFrameType, packet->m_iSeq, count, pos);
            clear();
            m_bWaitKeyFrame = true;
            return;
        }
    }
    decodeFrame(m_oneWholeFrameBuf.data(), m_oneWholeFrameBufPos, packet->m_llTimestamp, packet->m_iFrameType);
    if (packet->m_iFrameType == kFrameTypeKey) {
        if (m_iKeyFrameCount % 10 == 0)
            KIV_LOG(1, "Recv video key frame:%d, bufSize:%d", m_iKeyFrameCount + 1, m_oneWholeFrameBufPos);
        ++m_iKeyFrameCount;
    }
    clear();
}

void CMiracastVideoDecode::decodeFrame(const uint8_t* data, int length, long long timestamp, int frameType) {
    if (!m_decoder.IsOpen() || length <= 0) return;
    // The assembly buffer keeps zeroed padding after `length`, as the decoder reads ahead. A unit
    // the decoder refuses, or a picture it fails, is passed over.
    m_decoder.Decode(data, length,
                     [&](const AVFrame* picture) { DeliverPicture(picture, timestamp, frameType); });
}

void CMiracastVideoDecode::DeliverPicture(const AVFrame* picture, long long timestamp, int frameType) {
    std::shared_ptr<CKIVElement> sink;
    {
        std::lock_guard<std::mutex> lock(m_sinkMutex);
        // The copy keeps the sink alive through PushData, which then runs without holding up
        // SetSink.
        sink = m_spSink;
    }
    if (!sink) return;
    const AVCodecContext* codec = m_decoder.Context();
    if (picture->width != codec->width || picture->height != codec->height) {
        KIV_LOG(0, "pCodecCtx->width:%d != m_pFrame->width:%d, pCodecCtx->height:%d != m_pFrame->height:%d",
                codec->width, picture->width, codec->height, picture->height);
        return;
    }
    // Only planar 4:2:0 is shown; a grey (4:0:0) or other layout has planes the copy cannot take.
    if (picture->format != AV_PIX_FMT_YUV420P && picture->format != AV_PIX_FMT_YUVJ420P) {
        KIV_LOG(0, "---Error---CMiracastVideoDecode picture format %d dropped", picture->format);
        return;
    }
    // I420 halves the chroma planes both ways, so an odd size loses a column or row: 1920x1081
    // becomes 1920x1080, with 2073600 luma bytes and 3110400 in all. A side of 1 becomes 0 and is
    // refused below.
    const int width = picture->width & ~1;
    const int height = picture->height & ~1;
    if (width < 2 || height < 2) return;
    const int lumaSize = width * height;
    auto buffer = std::make_shared<CKIVDataBuffer>(lumaSize * 3 / 2);
    if (!buffer->m_pData) return;
    PackI420(picture, width, height, buffer->m_pData);
    buffer->m_iSize = lumaSize * 3 / 2;
    buffer->m_videoParam.iWidth = width;
    buffer->m_videoParam.iHeight = height;
    buffer->m_llTimestamp = timestamp;
    buffer->m_iFrameType = frameType;
    sink->PushData(std::move(buffer));
}

// Acts by where `seq` lies against the write cursor: behind it, the number only leaves the asked
// list; from 0 to 5000 ahead, both cursors go to it; further ahead or negative, nothing changes.
void CMiracastVideoDecode::NotifyRetransmitFailed(int seq) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    KIV_LOG(1,
            "Video retransmit failed, current m_writeCacheSeqNeeded:%lld, m_readCacheSeqNeeded:%lld, new need seqNum:%d, "
            "cache size:%zu",
            static_cast<long long>(m_writeCacheSeqNeeded), static_cast<long long>(m_readCacheSeqNeeded), seq,
            m_packetList.size());
    if (seq < 0) {
        KIV_LOG(0, "Video retransmit exception!");
        return;
    }
    if (seq < m_writeCacheSeqNeeded) {
        // A number the stream has passed: that one packet stays lost (its gap already counted
        // it) and the reader does not wait for it. Stepping the cursors back would ask again for
        // packets already held and count them lost a second time.
        m_book.TakeAsked(seq);
        return;
    }
    if (seq - m_writeCacheSeqNeeded <= 5000) {
        KIV_LOG(1, "Video retransmit update m_writeCacheSeqNeeded and m_readCacheSeqNeeded!");
        // With 200 expected and 260 given, reading goes on at 260 and the queued packets, which
        // lie below it, are dropped. A getData waiting meanwhile sees the moved cursor and returns
        // without a packet.
        m_writeCacheSeqNeeded = m_readCacheSeqNeeded = seq;
        m_packetList.clear();
        m_book.PurgeBelow(seq);
    } else {
        KIV_LOG(0, "Video retransmit exception!");
    }
}

int CMiracastVideoDecode::GetLostPacketRatio() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    // The answer is 10 when the last number seen has not advanced since the previous call. A call
    // that finds progress starts a new interval, so a second caller would take counts away from
    // the first.
    return m_book.ComputeRatio(10, "Video");
}

size_t CMiracastVideoDecode::QueuedPackets() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_packetList.size();
}
size_t CMiracastVideoDecode::AskedNumbers() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_book.AskedCount();
}
int64_t CMiracastVideoDecode::ReadCursor() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_readCacheSeqNeeded;
}
int64_t CMiracastVideoDecode::WriteCursor() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_writeCacheSeqNeeded;
}
int64_t CMiracastVideoDecode::LostPackets() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_book.LostCount();
}
