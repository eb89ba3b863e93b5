/*
 * Feeds 16-bit PCM through a sonic stream that changes speed and keeps pitch. The stream holds
 * samples between calls, so Process may return nothing for one buffer and more for a later one,
 * and the chunks of one stream must come in order.
 */
#include "framework/MiracastRecv/SonicRead.h"

#include <sonic.h>

#include <algorithm>
#include <cstring>

#include "common/KIVDataBuffer.h"

SonicRead::SonicRead(int sampleRate, int channels, float speed)
    : m_in(2048), m_out(2048), m_iSampleRate(sampleRate), m_iChannels(channels > 0 ? channels : 1) {
    m_stream = sonicCreateStream(sampleRate, m_iChannels);
    if (m_stream) {
        sonicSetSpeed(m_stream, speed);
        sonicSetPitch(m_stream, 1.0f);
        sonicSetRate(m_stream, 1.0f);
    }
}

SonicRead::~SonicRead() {
    if (m_stream) sonicDestroyStream(m_stream);
}

void SonicRead::SetSpeed(float speed) {
    if (m_stream) sonicSetSpeed(m_stream, speed);
}

int SonicRead::Process(std::shared_ptr<CKIVDataBuffer>& buffer) {
    if (!buffer || !buffer->m_pData || buffer->m_iSize <= 0 || !m_stream) return 0;
    const int frameBytes = 2 * m_iChannels;
    // Whole frames only: 10 bytes of stereo make 2 frames of 4 bytes, and the last 2 bytes are
    // left out.
    const int frames = buffer->m_iSize / frameBytes;
    if (m_in.size() < static_cast<size_t>(frames * m_iChannels)) m_in.resize(static_cast<size_t>(frames * m_iChannels));
    std::memcpy(m_in.data(), buffer->m_pData, static_cast<size_t>(frames) * frameBytes);
    sonicWriteShortToStream(m_stream, m_in.data(), frames);
    const int available = sonicSamplesAvailable(m_stream);
    // On 0 the caller's buffer still holds the original audio, though its samples are already in
    // the stream.
    if (available <= 0) return 0;
    if (m_out.size() < static_cast<size_t>(available * m_iChannels)) m_out.resize(static_cast<size_t>(available * m_iChannels));
    const int read = sonicReadShortFromStream(m_stream, m_out.data(), available);
    if (read <= 0) return 0;
    const int bytes = read * frameBytes;
    auto out = std::make_shared<CKIVDataBuffer>(bytes);
    if (!out->m_pData) return 0;
    std::memcpy(out->m_pData, m_out.data(), static_cast<size_t>(bytes));
    out->m_iSize = bytes;
    // The time is that of the latest input, even when some samples came from earlier calls.
    out->m_llTimestamp = buffer->m_llTimestamp;
    buffer = std::move(out);
    return bytes;
}
