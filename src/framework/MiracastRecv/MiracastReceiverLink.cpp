#include "framework/MiracastRecv/MiracastReceiverLink.h"

#include <algorithm>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"

void CMiracastSeqBook::Ask(int first, int last) {
    for (int seq = first; seq <= last; ++seq) m_asked.push_back(seq);
    if (m_asked.size() > kMaxAsked) m_asked.erase(m_asked.begin(), m_asked.end() - kMaxAsked);
}

bool CMiracastSeqBook::TakeAsked(int seq) {
    auto it = std::find(m_asked.begin(), m_asked.end(), seq);
    if (it == m_asked.end()) return false;
    m_asked.erase(it);
    return true;
}

void CMiracastSeqBook::PurgeBelow(int seq) {
    m_asked.erase(std::remove_if(m_asked.begin(), m_asked.end(), [seq](int s) { return s < seq; }), m_asked.end());
}

void CMiracastSeqBook::ClearAsked() { m_asked.clear(); }
size_t CMiracastSeqBook::AskedCount() const { return m_asked.size(); }

void CMiracastSeqBook::Restart(int seq) {
    m_iRatioBaseSeq = seq;
    m_iLastSeq = seq;
    m_iLostPacketNum = 0;
}

void CMiracastSeqBook::Seen(int seq, int lost) {
    m_iLastSeq = seq;
    m_iLostPacketNum += lost;
}

int CMiracastSeqBook::ComputeRatio(int idle, const char* mediaName) {
    if (m_iRatioBaseSeq >= m_iLastSeq) return idle;
    // Single precision with the small bias, as the pad's side expects the same rounding.
    float r = static_cast<float>(m_iLostPacketNum) / static_cast<float>(m_iLastSeq - m_iRatioBaseSeq);
    r = r + 0.0099f;
    const int ratio = static_cast<int>(r * 100);
    if (ratio > 0) KIV_LOG(1, "%s iLostPacketRatio:%d", mediaName, ratio);
    m_iRatioBaseSeq = m_iLastSeq;
    m_iLostPacketNum = 0;
    m_iLastLostPacketRatio = ratio;
    return ratio;
}

int CMiracastSeqBook::LastRatio() const { return m_iLastLostPacketRatio; }

bool CMiracastSeqBook::OnPush(int seq, const char* mediaName, int& writeCursor, int& readCursor, bool& firstPacket,
                              bool& restarted, int& askFirst, int& askLast) {
    askFirst = 0;
    askLast = -1;
    restarted = false;
    if (firstPacket) {
        writeCursor = readCursor = seq;
        Restart(seq);
        firstPacket = false;
    }
    int d = seq - writeCursor;
    if (d < -kResyncDistance) {
        // The pad started again with new numbers: follow it instead of refusing it for good.
        KIV_LOG(0, "%s sequence restarted from %d to %d, resync", mediaName, writeCursor, seq);
        ClearAsked();
        writeCursor = readCursor = seq;
        Restart(seq);
        restarted = true;
        d = 0;
    }
    if (d < 0) return false;
    Seen(seq, d);
    if (d > 0 && d < kAskLimit) {
        KIV_LOG(0, "%s retransmit from seq:%d to %d. iDeltaSeqNum:%d", mediaName, writeCursor, seq - 1, d);
        askFirst = writeCursor;
        askLast = seq - 1;
        Ask(askFirst, askLast);
    } else if (d > 0) {
        KIV_LOG(0, "%s pushData iDeltaSeqNum:%d beyond wait threshold:%d, skip from seq:%d to %d", mediaName, d, kAskLimit,
                writeCursor, seq - 1);
    }
    writeCursor = seq + 1;
    return true;
}

std::shared_ptr<CKIVDataBuffer> WaitRetransmitted(IMiracastReceiverLink* link, int mediaType, int seq, int budgetMs,
                                                  const std::atomic<bool>& running, unsigned& spentMs) {
    const unsigned start = KIVUtility::GetTickCountMs();
    std::shared_ptr<CKIVDataBuffer> got;
    for (;;) {
        if (link) got = link->GetRetransmitPacket(mediaType, seq);
        spentMs = KIVUtility::GetTickCountMs() - start;
        if (got || spentMs > static_cast<unsigned>(budgetMs) || !running) return got;
        KIVUtility::SleepMs(1);
    }
}
