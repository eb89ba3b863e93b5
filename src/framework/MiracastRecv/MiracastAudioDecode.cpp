/*
 * Turns numbered raw AAC packets into PCM for a player. The caller's thread enters through
 * PushData, which lets m_book judge each number, queues the packet and requests missing ones. The
 * receiver thread loops in run: getData picks the next packet in order or waits for a
 * retransmitted one, and decodeData decodes it and pushes the result on. The two sides share the
 * list, the write cursor (next number expected to arrive) and the read cursor (next number to
 * decode), under m_listMutex. The decoder handle has no lock, so it is opened and closed only
 * while the thread is joined.
 */
#include "framework/MiracastRecv/MiracastAudioDecode.h"

#include <neaacdec.h>

#include <cstring>
#include <vector>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/MiracastRecv/MiracastCommands.h"
#include "framework/MiracastRecv/MiracastSettings.h"

using miracast::kMediaTypeAudio;

CMiracastAudioDecode::CMiracastAudioDecode(std::shared_ptr<IMiracastReceiverLink> link) : m_link(std::move(link)) {}

// The thread must be joined before the decoder is closed, because decodeData uses the handle
// without a lock.
CMiracastAudioDecode::~CMiracastAudioDecode() {
    StopThread();
    CloseDecoder();
}

void CMiracastAudioDecode::CloseDecoder() {
    if (m_hAacDecoder) NeAACDecClose(static_cast<NeAACDecHandle>(m_hAacDecoder));
    m_hAacDecoder = nullptr;
}

// Joins an earlier run first, so the decoder state can be reset without racing the thread. An open
// decoder is reused, and m_bFirstFrame makes it initialise again from the next frame.
int CMiracastAudioDecode::StartProcess(const AudioParam& param) {
    StopThread();
    m_bRunning = true;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_bFirstPacket = true;
        m_readCacheSeqNeeded = 1;
    }
    m_bFirstFrame = true;
    m_iRecvFrameNum = 0;
    m_iSamplerate = param.iSampleRate;
    m_iChannel = param.iChannels;
    if (!m_hAacDecoder) {
        NeAACDecHandle handle = NeAACDecOpen();
        if (handle) {
            NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(handle);
            // FAAD otherwise doubles the output rate of low-rate streams in case they carry
            // unsignalled SBR; with this set the PCM keeps the stream's own rate. It has to be
            // configured before NeAACDecInit.
            config->dontUpSampleImplicitSBR = 1;
            NeAACDecSetConfiguration(handle, config);
        }
        m_hAacDecoder = handle;
    }
    Start();
    KIV_LOG(1, "CMiracastAudioDecode::StartProcess succeed! m_iSamplerate:%d, m_iChannel:%d", param.iSampleRate,
            param.iChannels);
    return 0;
}

// Ends the thread and frees the decoder, in that order. Queued packets stay in the list;
// ClearCache is the call that drops them.
int CMiracastAudioDecode::StopProcess() {
    m_bRunning = false;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_bFirstPacket = false;
    }
    StopThread();
    m_bFirstFrame = false;
    CloseDecoder();
    return 0;
}

void CMiracastAudioDecode::StopThread() {
    CKIVThread::Stop();  // the flag first: the woken loop must see it
    m_wake.Notify();
    StopWait();
}

void CMiracastAudioDecode::SetPlayer(std::shared_ptr<CKIVElement> player) {
    std::lock_guard<std::mutex> lock(m_playerMutex);
    m_spPlayer = std::move(player);
}

// Drops the packets only: both cursors and m_book stay as they are, so numbering goes on from the
// same place.
void CMiracastAudioDecode::ClearCache() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_packetList.clear();
}

// Returns 0 when the packet was queued and -1 when it was refused: empty, late, or arriving before
// StartProcess has set a sample rate and channel count.
int CMiracastAudioDecode::PushData(std::shared_ptr<CKIVDataBuffer> packet) {
    if (!packet || !packet->m_pData || packet->m_iSize <= 0 || m_iSamplerate == 0 || m_iChannel == 0) return -1;
    const int received = m_iRecvFrameNum++;
    if (received % 500 == 0) KIV_LOG(1, "Recv aduio frame num:%d, bufSize:%d", received + 1, packet->m_iSize);
    const int seq = packet->m_iSeq;
    // Starts as an empty range (last below first), so nothing is requested unless OnPush fills it
    // in.
    int askFirst = 0, askLast = -1;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        bool restarted = false;
        // Copied before the call because OnPush works on the cursor itself; the late message then
        // shows the number that was expected.
        const long long expected = m_writeCacheSeqNeeded;
        if (!m_book.OnPush(seq, "Audio", m_writeCacheSeqNeeded, m_readCacheSeqNeeded, m_bFirstPacket, restarted, askFirst,
                           askLast)) {
            KIV_LOG(0, "PushData---Audio late---SeqNum:%d < m_writeCacheSeqNeeded:%lld", seq, expected);
            return -1;
        }
        if (restarted) {
            // What is queued belongs to the numbering before the restart and would break the order
            // of the list.
            m_packetList.clear();
        }
        m_packetList.push_back(std::move(packet));
    }
    // Waking the thread and calling the link both happen after the lock is released: the woken
    // thread needs m_listMutex at once, and a link answering through NotifyRetransmitFailed on
    // this thread would deadlock.
    m_wake.Notify();
    if (askLast >= askFirst && m_link) m_link->RequestRetransmit(kMediaTypeAudio, askFirst, askLast);
    return 0;
}

// Returns 0 with a packet, or kQueueEmpty, which also means "one step made, call again". With 10
// needed, a front packet 10 is delivered, 8 is dropped as late, 12 leads to a wait for 10 if that
// was asked for, and 33 (a gap of 23) moves the cursor straight to 33.
int CMiracastAudioDecode::getData(std::shared_ptr<CKIVDataBuffer>& out) {
    CMiracastSeqBook::Seq waitFor = 0;
    int current = 0;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        // Six packets must be queued before one is taken, so that five remain.
        if (m_packetList.size() <= kReserve) return kQueueEmpty;
        std::shared_ptr<CKIVDataBuffer> first;
        if (m_packetList.size() >= kListReset) {
            KIV_LOG(0, "---Error---CMiracastAudioDecode list size:%zu is too large, clear the list!", m_packetList.size());
            first = m_packetList.back();
            // The cursor moves to the newest packet, so the difference below is 0 and that packet
            // is delivered in this same call.
            m_readCacheSeqNeeded = first->m_iSeq;
            m_packetList.clear();
        } else {
            first = m_packetList.front();
        }
        m_book.PurgeBelow(m_readCacheSeqNeeded);
        const int s = first->m_iSeq;
        const CMiracastSeqBook::Seq d = s - m_readCacheSeqNeeded;
        if (d < 0) {
            m_packetList.pop_front();
            KIV_LOG(0, "Audio getData late---SeqNum:%d < m_readCacheSeqNeeded:%lld", s,
                    static_cast<long long>(m_readCacheSeqNeeded));
            return kQueueEmpty;
        }
        if (d == 0) {
            // The list is empty here only after the reset above, where `first` alone still holds
            // the packet.
            if (!m_packetList.empty()) m_packetList.pop_front();
            out = std::move(first);
            ++m_readCacheSeqNeeded;
        } else if (d >= kReadJump) {
            KIV_LOG(0, "Audio getData iDeltaSeqNum:%lld beyond wait threshold", static_cast<long long>(d));
            // The packet stays queued; the next call finds it equal to the cursor.
            m_readCacheSeqNeeded = s;
            return kQueueEmpty;
        } else if (!m_book.TakeAsked(m_readCacheSeqNeeded)) {
            KIV_LOG(0, "Audio cann't find m_readCacheSeqNeeded:%lld from m_restransmitSeq_list!",
                    static_cast<long long>(m_readCacheSeqNeeded));
            // A number that was not asked for, or that NotifyRetransmitFailed has struck out, will
            // not come, so it is skipped, one number per call.
            ++m_readCacheSeqNeeded;
            return kQueueEmpty;
        } else {
            waitFor = m_readCacheSeqNeeded;
            current = s;
        }
    }
    // The wait runs without m_listMutex, so PushData can go on queueing meanwhile.
    if (!out) {
        const int budget = MiracastMediaTimings::Get().audioRetransmitWaitMs;
        unsigned spent = 0;
        // The number waited for lies below a packet held, so within int.
        std::shared_ptr<CKIVDataBuffer> got =
            WaitRetransmitted(m_link.get(), kMediaTypeAudio, static_cast<int>(waitFor), budget, m_bRunning, spent);
        if (!got)
            KIV_LOG(1, "Audio retransmitted spend ts_delta:%lld(ms), m_readCacheSeqNeeded:%lld",
                    static_cast<long long>(spent), static_cast<long long>(waitFor));
        std::lock_guard<std::mutex> lock(m_listMutex);
        // NotifyRetransmitFailed or a restart of the numbering may have moved the cursor during
        // the wait; the outcome then no longer fits and is discarded.
        if (m_readCacheSeqNeeded != waitFor) return kQueueEmpty;
        // Advances whether or not the packet came, so a lost number is waited for only once.
        ++m_readCacheSeqNeeded;
        if (!got) {
            KIV_LOG(0, "Audio retransmitted failed!!! m_readCacheSeqNeeded:%lld, curr seq:%d! ",
                    static_cast<long long>(waitFor), current);
            return kQueueEmpty;
        }
        if (spent == 0)
            KIV_LOG(1, "Audio retransmitted succeed!!! seqNum:%lld", static_cast<long long>(waitFor));
        else
            KIV_LOG(1, "Audio retransmitted succeed, seqNum:%lld, spend ts_delta:%lld(ms)!!!",
                    static_cast<long long>(waitFor), static_cast<long long>(spent));
        out = std::move(got);
    }
    if (!out->m_pData || out->m_iSize <= 0) {
        out.reset();
        return kQueueEmpty;
    }
    return 0;
}

void CMiracastAudioDecode::run() {
    while (!IsStop()) {
        if (!m_bRunning) {
            m_wake.WaitFor(std::chrono::milliseconds(kStoppedPauseMs));
            continue;
        }
        std::shared_ptr<CKIVDataBuffer> packet;
        bool linked = false;
        {
            std::lock_guard<std::mutex> lock(m_playerMutex);
            linked = m_spPlayer != nullptr;
        }
        // Packets are taken even with no player linked and then dropped, which keeps the queue
        // from growing. A kQueueEmpty with more than the reserve queued has still moved the cursor
        // or the list, so looping again at once makes progress.
        const bool got = getData(packet) == 0 && packet;
        if (got && linked) {
            decodeData(packet);
            continue;
        }
        // Only the reserve left: wait for the stage's next push.
        if (!got && QueuedPackets() <= kReserve) m_wake.WaitFor(std::chrono::milliseconds(kIdleWaitMs));
    }
}

int CMiracastAudioDecode::decodeData(const std::shared_ptr<CKIVDataBuffer>& packet) {
    if (!packet || !packet->m_pData || packet->m_iSize <= 0 || !m_hAacDecoder) {
        KIV_LOG(0, "CMiracastAudioDecode::decodeData para error!");
        return -1;
    }
    // Seven bytes is the size of an ADTS header without a CRC.
    std::vector<uint8_t> frame(static_cast<size_t>(packet->m_iSize) + 7);
    KIVUtility::make_aac_header(frame.data(), 0, 0, 1, m_iSamplerate, m_iChannel, packet->m_iSize);
    std::memcpy(frame.data() + 7, packet->m_pData, static_cast<size_t>(packet->m_iSize));
    auto handle = static_cast<NeAACDecHandle>(m_hAacDecoder);
    // FAAD needs a first frame to set itself up; the same bytes are then decoded below as ordinary
    // input.
    if (m_bFirstFrame) {
        unsigned long rate = 0;
        unsigned char channels = 0;
        NeAACDecInit(handle, frame.data(), static_cast<unsigned long>(frame.size()), &rate, &channels);
        m_bFirstFrame = false;
    }
    NeAACDecFrameInfo info{};
    // The returned samples live in the decoder's own memory and last only until its next call,
    // hence the copy into a new buffer.
    auto* pcm = static_cast<const short*>(NeAACDecDecode(handle, &info, frame.data(), static_cast<unsigned long>(frame.size())));
    if (info.error) {
        KIV_LOG(0, "%s", NeAACDecGetErrorMessage(info.error));
        return 0;
    }
    std::shared_ptr<CKIVElement> player;
    {
        std::lock_guard<std::mutex> lock(m_playerMutex);
        // The local share keeps the player alive if SetPlayer replaces it meanwhile, and lets its
        // PushData run without the lock.
        player = m_spPlayer;
    }
    if (!pcm || info.samples == 0 || info.channels == 0 || !player) return 0;
    // info.samples counts the values of every channel. The output follows the pad's channel
    // count: a mono stream that the decoder gives as two channels keeps the first.
    const int outChannels = m_iChannel;
    // For example 2048 samples in 2 channels are 1024 frames; for a mono pad that gives 2048
    // output bytes.
    const size_t frames = info.samples / info.channels;
    const size_t outBytes = frames * static_cast<size_t>(outChannels) * 2;
    auto buffer = std::make_shared<CKIVDataBuffer>(static_cast<int>(outBytes));
    if (!buffer->m_pData) return 0;
    auto* out = reinterpret_cast<short*>(buffer->m_pData);
    if (outChannels == info.channels) {
        std::memcpy(out, pcm, outBytes);
    } else {
        // Output channels the decoder did not give repeat its first one, so mono input sounds on
        // both sides of a stereo output.
        for (size_t i = 0; i < frames; ++i)
            for (int c = 0; c < outChannels; ++c) out[i * outChannels + c] = pcm[i * info.channels + (c < info.channels ? c : 0)];
    }
    buffer->m_iSize = static_cast<int>(outBytes);
    buffer->m_llTimestamp = packet->m_llTimestamp;
    buffer->m_iSeq = packet->m_iSeq;
    player->PushData(std::move(buffer));
    return 0;
}

void CMiracastAudioDecode::NotifyRetransmitFailed(int seq) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    KIV_LOG(1, "Audio retransmit failed, new need seqNum:%d, cache size:%zu", seq, m_packetList.size());
    if (seq < 0) return;
    if (seq < m_writeCacheSeqNeeded) {
        // A number the stream has passed: that one packet stays lost (its gap already counted
        // it) and the reader does not wait for it, instead of both cursors stepping back.
        m_book.TakeAsked(seq);
        return;
    }
    // Both cursors jump forward to `seq`. With the write cursor at 50 and `seq` 80, packets still
    // queued below 80 are dropped by getData as late.
    m_writeCacheSeqNeeded = m_readCacheSeqNeeded = seq;
}

int CMiracastAudioDecode::ComputeLostPacketRatio() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_book.ComputeRatio(100, "Audio");
}

size_t CMiracastAudioDecode::QueuedPackets() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_packetList.size();
}
int64_t CMiracastAudioDecode::WriteCursor() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_writeCacheSeqNeeded;
}
int64_t CMiracastAudioDecode::ReadCursor() {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_readCacheSeqNeeded;
}
