/*
 * Follows a stream's packet numbers on the push side and polls for packets sent again on the read
 * side. OnPush sorts each number against the write cursor as in order, early, late or a restart,
 * and feeds the loss counters and the list of numbers to ask for. The reader takes a number off
 * that list with TakeAsked before it waits in WaitRetransmitted.
 */
#include "framework/MiracastRecv/MiracastReceiverLink.h"

#include <algorithm>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"

void CMiracastSeqBook::Ask(Seq first, Seq last) {
    for (Seq seq = first; seq <= last; ++seq) m_asked.push_back(seq);
    // The front goes first, so the latest requests survive: with 1020 numbers held and 10 more
    // asked for, the first 6 are forgotten.
    if (m_asked.size() > kMaxAsked) m_asked.erase(m_asked.begin(), m_asked.end() - kMaxAsked);
}

bool CMiracastSeqBook::TakeAsked(Seq seq) {
    auto it = std::find(m_asked.begin(), m_asked.end(), seq);
    if (it == m_asked.end()) return false;
    m_asked.erase(it);
    return true;
}

void CMiracastSeqBook::PurgeBelow(Seq seq) {
    m_asked.erase(std::remove_if(m_asked.begin(), m_asked.end(), [seq](Seq s) { return s < seq; }), m_asked.end());
}

void CMiracastSeqBook::ClearAsked() { m_asked.clear(); }
size_t CMiracastSeqBook::AskedCount() const { return m_asked.size(); }

void CMiracastSeqBook::Restart(Seq seq) {
    m_iRatioBaseSeq = seq;
    m_iLastSeq = seq;
    m_iLostPacketNum = 0;
}

void CMiracastSeqBook::Seen(Seq seq, Seq lost) {
    m_iLastSeq = seq;
    m_iLostPacketNum += lost;
}

int CMiracastSeqBook::ComputeRatio(int idle, const char* mediaName) {
    if (m_iRatioBaseSeq >= m_iLastSeq) return idle;
    // Single precision with the small bias, as the pad's side expects the same rounding.
    float r = static_cast<float>(m_iLostPacketNum) / static_cast<float>(m_iLastSeq - m_iRatioBaseSeq);
    // The bias comes before the truncating cast: 1 lost in 200 gives 0.0149 and thus 1, while no
    // loss gives 0.99 and thus 0.
    r = r + 0.0099f;
    const int ratio = static_cast<int>(r * 100);
    if (ratio > 0) KIV_LOG(1, "%s iLostPacketRatio:%d", mediaName, ratio);
    m_iRatioBaseSeq = m_iLastSeq;
    m_iLostPacketNum = 0;
    m_iLastLostPacketRatio = ratio;
    return ratio;
}

int CMiracastSeqBook::LastRatio() const { return m_iLastLostPacketRatio; }

bool CMiracastSeqBook::OnPush(int seq, const char* mediaName, Seq& writeCursor, Seq& readCursor, bool& firstPacket,
                              bool& restarted, int& askFirst, int& askLast) {
    askFirst = 0;
    askLast = -1;
    restarted = false;
    if (seq < 0) return false;
    if (firstPacket) {
        writeCursor = readCursor = seq;
        Restart(seq);
        firstPacket = false;
    }
    // With 2000 expected, 2003 gives 3 and asks for 2000 to 2002, while 2015 gives 15 and only
    // counts as loss. 1999 down to 976 are refused as late, and 975 gives -1025 and restarts.
    Seq d = seq - writeCursor;
    if (d < -kResyncDistance) {
        // The pad started again with new numbers: follow it instead of refusing it for good.
        KIV_LOG(0, "%s sequence restarted from %lld to %d, resync", mediaName, static_cast<long long>(writeCursor), seq);
        ClearAsked();
        writeCursor = readCursor = seq;
        Restart(seq);
        restarted = true;
        d = 0;
    }
    if (d < 0) return false;
    Seen(seq, d);
    if (d > 0 && d < kAskLimit) {
        // Both ends lie between 0 and seq - 1: they fit the command's int fields.
        askFirst = static_cast<int>(writeCursor);
        askLast = seq - 1;
        KIV_LOG(0, "%s retransmit from seq:%d to %d. iDeltaSeqNum:%d", mediaName, askFirst, askLast, static_cast<int>(d));
        Ask(askFirst, askLast);
    } else if (d > 0) {
        KIV_LOG(0, "%s pushData iDeltaSeqNum:%lld beyond wait threshold:%d, skip from seq:%lld to %d", mediaName,
                static_cast<long long>(d), kAskLimit, static_cast<long long>(writeCursor), seq - 1);
    }
    writeCursor = static_cast<Seq>(seq) + 1;
    return true;
}

std::shared_ptr<CKIVDataBuffer> WaitRetransmitted(IMiracastReceiverLink* link, int mediaType, int seq, int budgetMs,
                                                  const std::atomic<bool>& running, unsigned& spentMs) {
    const unsigned start = KIVUtility::GetTickCountMs();
    std::shared_ptr<CKIVDataBuffer> got;
    for (;;) {
        if (link) got = link->GetRetransmitPacket(mediaType, seq);
        spentMs = KIVUtility::GetTickCountMs() - start;
        // The link is tried before the clock is looked at, so a budget of 0 still gets one try.
        // The unsigned subtraction stays right when the tick count wraps.
        if (got || spentMs > static_cast<unsigned>(budgetMs) || !running) return got;
        KIVUtility::SleepMs(1);
    }
}
