// Feeds arbitrary datagrams (each a 2-byte length, then its bytes) to the video and the audio
// datagram stage. The hand-off must stay in rising order whatever arrives (a resync restarts the
// numbering), and the stage's maps within their caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/KIVDataBuffer.h"
#include "framework/MiracastRecv/MiracastDatagram.h"

using miracast::CMiracastFecDecoder;

namespace {

struct Checked {
    explicit Checked(bool video)
        : decoder(video, [this](std::shared_ptr<CKIVDataBuffer> p) {
              if (!p || !p->m_pData || p->m_iSize <= 0) abort();
              const uint64_t resyncs = decoder.Stats().resyncs;
              if (p->m_iSeq <= last && resyncs == seenResyncs) abort();
              seenResyncs = resyncs;
              last = p->m_iSeq;
          }) {}
    void Push(const uint8_t* data, size_t size) {
        decoder.Push(data, size);
        if (decoder.GroupCount() > CMiracastFecDecoder::kMaxGroups ||
            decoder.PacketCount() > CMiracastFecDecoder::kMaxPackets)
            abort();
    }
    long long last = -(1LL << 40);
    uint64_t seenResyncs = 0;
    CMiracastFecDecoder decoder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Checked video(true), audio(false);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t len = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
        at += 2;
        if (len > size - at) len = size - at;
        video.Push(data + at, len);
        audio.Push(data + at, len);
        at += len;
    }
    return 0;
}
