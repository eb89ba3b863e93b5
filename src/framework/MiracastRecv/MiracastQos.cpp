#include "framework/MiracastRecv/MiracastQos.h"

#include <chrono>

#include "common/KIVLog.h"

CMiracastQos::CMiracastQos(bool video)
    : m_decoder(video, [this](std::shared_ptr<CKIVDataBuffer> packet) { HandOff(std::move(packet)); }) {}

CMiracastQos::~CMiracastQos() {
    Stop();
    StopWait();
}

int CMiracastQos::PushData(std::shared_ptr<CCharBuffer> datagram) {
    if (datagram && datagram->m_pData && datagram->m_nSize > 0) m_dataList.Push(std::move(datagram));
    return 0;
}

int CMiracastQos::getData(std::shared_ptr<CCharBuffer>& out) {
    auto item = m_dataList.TryPop();
    if (!item) return kQueueEmpty;
    out = std::move(*item);
    return 0;
}

void CMiracastQos::SetAudioDecode(std::shared_ptr<IMiracastPacketSink> sink) { m_spAudioDecode = std::move(sink); }
void CMiracastQos::SetVideoDecode(std::shared_ptr<IMiracastPacketSink> sink) { m_spVideoDecode = std::move(sink); }

void CMiracastQos::NotifyRetransmitFailed(int seq) {
    if (m_spVideoDecode) m_spVideoDecode->NotifyRetransmitFailed(seq);
    else if (m_spAudioDecode) m_spAudioDecode->NotifyRetransmitFailed(seq);
}

void CMiracastQos::Stop() {
    CKIVThread::Stop();
    m_dataList.Stop();
}

void CMiracastQos::HandOff(std::shared_ptr<CKIVDataBuffer> packet) {
    if (m_spVideoDecode) m_spVideoDecode->PushData(std::move(packet));
    else if (m_spAudioDecode) m_spAudioDecode->PushData(std::move(packet));
}

void CMiracastQos::run() {
    while (!IsStop()) {
        auto item = m_dataList.Pop(std::chrono::milliseconds(kIdleWaitMs));
        if (!item || !*item || (*item)->m_nSize <= 0) continue;
        const CCharBuffer& datagram = **item;
        m_decoder.Push(reinterpret_cast<const uint8_t*>(datagram.m_pData), static_cast<size_t>(datagram.m_nSize));
    }
}
