// An H.264 decoder fed whole Annex B access units where they lie: nothing is copied, so the bytes
// handed in must be followed by AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes, as the decoder reads
// ahead. Every picture that comes out goes to the caller's callback and is unreferenced after it.
// One thread at a time opens, decodes and closes it.
#pragma once

#include <cstdint>

#include "framework/MediaFile.h"

class CH264Decoder {
public:
    // How Open went; the caller says it in its own words.
    enum class OpenResult { kOk, kNoCodec, kNoContext, kNotOpened, kNoMemory };
    enum class DecodeResult { kOk, kNotOpen, kSendFailed, kReceiveFailed };

    // `lowDelay`: one decoding thread and a picture out for every access unit in, for a stream
    // without B-frames. What a failed Open leaves is released by Close (or the destructor).
    OpenResult Open(bool lowDelay);
    void Close();
    bool IsOpen() const { return m_ctx && m_frame && m_packet; }
    // The open context (its size is the stream's, as the last parameter sets gave it); null when closed.
    const AVCodecContext* Context() const { return m_ctx.get(); }

    // Decodes one access unit of `size` bytes and hands every picture to `onPicture(const AVFrame*)`.
    template <class OnPicture>
    DecodeResult Decode(const uint8_t* data, int size, OnPicture&& onPicture) {
        if (!IsOpen()) return DecodeResult::kNotOpen;
        m_packet->data = const_cast<uint8_t*>(data);
        m_packet->size = size;
        const int sent = avcodec_send_packet(m_ctx.get(), m_packet.get());
        m_packet->data = nullptr;
        m_packet->size = 0;
        if (sent < 0) return DecodeResult::kSendFailed;
        const bool received = ReceiveFrames(
            m_ctx.get(), m_frame.get(), [] { return true; }, [&](const AVFrame* picture) { onPicture(picture); });
        return received ? DecodeResult::kOk : DecodeResult::kReceiveFailed;
    }

private:
    AvCodecPtr m_ctx;
    AvFramePtr m_frame;
    AvPacketPtr m_packet;
};
