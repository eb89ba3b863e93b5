/*
 * Keeps one wide-band libspeex encoder whose state pointer also tells whether it is open: Open
 * makes a fresh one, Encode turns one frame into bytes, and Close, called by Open and the
 * destructor too, frees it.
 */
#include "framework/AVProcessor/SpeexEncoder.h"

#include <speex/speex.h>

CSpeexEncoder::~CSpeexEncoder() { Close(); }

int CSpeexEncoder::Open(int quality) {
    Close();
    m_state = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    if (!m_state) return 0;
    speex_bits_init(&m_bits);
    speex_encoder_ctl(m_state, SPEEX_SET_QUALITY, &quality);
    int frameSize = 0;
    speex_encoder_ctl(m_state, SPEEX_GET_FRAME_SIZE, &frameSize);
    return frameSize > 0 ? frameSize : 0;
}

int CSpeexEncoder::Encode(int16_t* samples, char* out, int outSize) {
    if (!m_state) return 0;
    // Clears the previous frame's bits, which would otherwise be written again.
    speex_bits_reset(&m_bits);
    speex_encode_int(m_state, reinterpret_cast<spx_int16_t*>(samples), &m_bits);
    return speex_bits_write(&m_bits, out, outSize);
}

void CSpeexEncoder::Close() {
    if (m_state) {
        speex_bits_destroy(&m_bits);
        speex_encoder_destroy(m_state);
        m_state = nullptr;
    }
}
