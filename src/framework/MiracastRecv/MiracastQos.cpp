/*
 * Separates receiving datagrams from decoding them. PushData only queues, run feeds each datagram
 * to m_decoder, and the decoder calls HandOff on that same thread for every packet it releases.
 */
#include "framework/MiracastRecv/MiracastQos.h"

#include <chrono>

#include "common/KIVLog.h"

// Drops the oldest datagrams while the queue holds more than its count or its bytes.
class CMiracastQos::KeepWithinCaps final : public Queue::Policy {
public:
    // Expects the new item at the back already. The newest always stays, even if it alone passes
    // the byte cap. With 163 datagrams of 102400 bytes queued, one more makes 16793600, above
    // 16777216, so the oldest goes.
    void Trim(Queue::Items& items) override {
        m_bytes += Bytes(items.back());
        while (items.size() > 1 && (items.size() > kMaxQueued || m_bytes > kMaxQueuedBytes)) {
            m_bytes -= Bytes(items.front());
            items.pop_front();
            ++m_dropped;
        }
    }
    // m_bytes has to match the queue, so an item's size must not change while it waits.
    void Popped(const std::shared_ptr<CCharBuffer>& item) override { m_bytes -= Bytes(item); }
    void Cleared() override { m_bytes = 0; }

    static size_t Bytes(const std::shared_ptr<CCharBuffer>& item) {
        return item && item->m_nSize > 0 ? static_cast<size_t>(item->m_nSize) : 0;
    }
    size_t m_bytes = 0;
    size_t m_dropped = 0;
};

CMiracastQos::CMiracastQos(bool video)
    : m_dataList(kMaxQueued, std::make_unique<KeepWithinCaps>()),
      m_decoder(video, [this](std::shared_ptr<CKIVDataBuffer> packet) { HandOff(std::move(packet)); }) {}

CMiracastQos::~CMiracastQos() {
    // Stop wakes the thread and StopWait joins it, before the queue and decoder that run uses are
    // destroyed.
    Stop();
    StopWait();
}

// Empty datagrams are ignored, and the result is 0 either way.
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

size_t CMiracastQos::QueuedBytes() const {
    // The cast holds because the constructor installs this policy.
    return m_dataList.WithPolicy([](const Queue::Policy* p) { return static_cast<const KeepWithinCaps*>(p)->m_bytes; });
}

size_t CMiracastQos::DroppedFromQueue() const {
    return m_dataList.WithPolicy([](const Queue::Policy* p) { return static_cast<const KeepWithinCaps*>(p)->m_dropped; });
}

void CMiracastQos::SetAudioDecode(std::shared_ptr<IMiracastPacketSink> sink) { m_spAudioDecode = std::move(sink); }
void CMiracastQos::SetVideoDecode(std::shared_ptr<IMiracastPacketSink> sink) { m_spVideoDecode = std::move(sink); }

void CMiracastQos::NotifyRetransmitFailed(int seq) {
    // With both sinks set, video wins, as in HandOff.
    if (m_spVideoDecode) m_spVideoDecode->NotifyRetransmitFailed(seq);
    else if (m_spAudioDecode) m_spAudioDecode->NotifyRetransmitFailed(seq);
}

void CMiracastQos::Stop() {
    // The flag comes first, so the woken thread finds IsStop true.
    CKIVThread::Stop();
    m_dataList.Stop();
}

void CMiracastQos::HandOff(std::shared_ptr<CKIVDataBuffer> packet) {
    if (m_spVideoDecode) m_spVideoDecode->PushData(std::move(packet));
    else if (m_spAudioDecode) m_spAudioDecode->PushData(std::move(packet));
}

void CMiracastQos::run() {
    while (!IsStop()) {
        // A timeout gives no item, and the loop tests IsStop again.
        auto item = m_dataList.Pop(std::chrono::milliseconds(kIdleWaitMs));
        if (!item || !*item || (*item)->m_nSize <= 0) continue;
        const CCharBuffer& datagram = **item;
        m_decoder.Push(reinterpret_cast<const uint8_t*>(datagram.m_pData), static_cast<size_t>(datagram.m_nSize));
    }
}
