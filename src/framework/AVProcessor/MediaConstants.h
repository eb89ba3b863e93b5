// Codec numbers shared by the encoders, the senders and the FLV writers: H.264 NAL unit types
// (also the NAL kind a video buffer carries in m_nParam) and the FLV codec ids.
#pragma once

#include "kiv/kiv.h"

// H.264 NAL unit types (the low five bits of a unit's first byte).
enum H264NalType {
    kNalSlice = 1,  // a picture that is not an IDR picture
    kNalIdr = 5,    // a picture starting with an IDR slice
    kNalSei = 6,
    kNalSps = 7,
    kNalPps = 8,
    kNalAud = 9,
};

// FLV sound formats (the AUDIO_CODECID numbers) and the FLV video codec id of H.264.
constexpr int kAudioCodecAac = AUDIO_CODECID_AAC;
constexpr int kAudioCodecSpeex = AUDIO_CODECID_SPEEX;
constexpr int kVideoCodecAvc = 7;
