/*
 * Wraps a LAME encoder in a handle that carries its channel count and buffer limits. The calls go
 * in order: beInitStream, beEncodeChunk for each block, beDeinitStream for the held frames,
 * beWriteInfoTag, beCloseStream. Despite its name beDeinitStream only flushes; the handle stays
 * valid for the tag and is freed by beCloseStream alone. LAME's failures are turned into BE_ERR
 * codes.
 */
#include "framework/AVProcessor/LameStream.h"

#include <lame/lame.h>

#include <vector>

struct LameStream {
    lame_global_flags* flags = nullptr;
    int channels = 2;
    uint32_t maxSamples = 0;   // interleaved samples per chunk
    // Given to LAME as the output capacity in place of a caller's figure, so each pOutput must
    // have at least this many bytes.
    uint32_t bufferSize = 0;   // output bytes per chunk
};

namespace {

constexpr uint32_t kMinOutputBytes = 7200;  // LAME's worst-case output: 1.25 x samples + 7200

// True when the preset is one handled here and took effect. The first two leave the settings made
// so far alone; an unknown number makes beInitStream fail.
bool ApplyPreset(lame_global_flags* gfp, int32_t preset) {
    switch (preset) {
        case LQP_NOPRESET:
        case LQP_NORMAL_QUALITY:
            return true;
        case LQP_R3MIX:
            // LAME answers the preset it mapped r3mix to; that it took it shows in the VBR mode.
            lame_set_preset(gfp, R3MIX);
            return lame_get_VBR(gfp) != vbr_off;
        default:
            return false;
    }
}

}  // namespace

BE_ERR beInitStream(const BE_CONFIG* config, uint32_t* dwSamples, uint32_t* dwBufferSize, HBE_STREAM* stream) {
    if (!config || !dwSamples || !dwBufferSize || !stream) return BE_ERR_INVALID_FORMAT_PARAMETERS;
    if (config->dwConfig != BE_CONFIG_LAME) return BE_ERR_INVALID_FORMAT;
    const auto& c = config->format.LHV1;
    // The mode range matters beyond validation: nMode indexes kModes below.
    if (c.dwStructSize != sizeof(BE_CONFIG) || c.nMode < BE_MP3_MODE_STEREO || c.nMode > BE_MP3_MODE_MONO)
        return BE_ERR_INVALID_FORMAT_PARAMETERS;

    lame_global_flags* gfp = lame_init();
    if (!gfp) return BE_ERR_NO_MORE_HANDLES;
    const int channels = c.nMode == BE_MP3_MODE_MONO ? 1 : 2;
    // In the order of the BE_MP3_MODE values 0 to 3; the two must change together.
    static const MPEG_mode kModes[] = {STEREO, JOINT_STEREO, DUAL_CHANNEL, MONO};
    // The chain stops at the first setter that refuses, and ok carries that down to the one place
    // that closes the encoder.
    bool ok = lame_set_in_samplerate(gfp, static_cast<int>(c.dwSampleRate)) == 0 &&
              lame_set_num_channels(gfp, channels) == 0 && lame_set_mode(gfp, kModes[c.nMode]) == 0 &&
              lame_set_out_samplerate(gfp, static_cast<int>(c.dwReSampleRate)) == 0 &&
              lame_set_brate(gfp, static_cast<int>(c.dwBitrate)) == 0 && ApplyPreset(gfp, c.nPreset);
    ok = ok && lame_set_emphasis(gfp, static_cast<int>(c.dwEmphasis)) == 0 &&
         lame_set_extension(gfp, c.bPrivate ? 1 : 0) == 0 && lame_set_error_protection(gfp, c.bCRC ? 1 : 0) == 0 &&
         lame_set_copyright(gfp, c.bCopyright ? 1 : 0) == 0 && lame_set_original(gfp, c.bOriginal ? 1 : 0) == 0 &&
         lame_set_bWriteVbrTag(gfp, c.bWriteVBRHeader ? 1 : 0) == 0 &&
         lame_set_disable_reservoir(gfp, c.bNoRes ? 1 : 0) == 0 && lame_set_strict_ISO(gfp, c.bStrictIso ? 1 : 0) == 0;
    // The tag frame is written over the stream's first frame: nothing may come before it.
    lame_set_write_id3tag_automatic(gfp, 0);
    if (!ok || lame_init_params(gfp) < 0) {
        lame_close(gfp);
        return BE_ERR_INVALID_FORMAT_PARAMETERS;
    }
    // Known only after lame_init_params, which settles the output rate and MPEG version that
    // decide it.
    const int frameSize = lame_get_framesize(gfp);
    auto* s = new LameStream;
    s->flags = gfp;
    s->channels = channels;
    // LAME counts a frame per channel: 1152 in stereo gives 2304 interleaved samples, and an
    // output buffer of 1440 + 7200 = 8640 bytes.
    s->maxSamples = static_cast<uint32_t>(frameSize * channels);
    s->bufferSize = static_cast<uint32_t>(frameSize * 5 / 4) + kMinOutputBytes;
    *dwSamples = s->maxSamples;
    *dwBufferSize = s->bufferSize;
    *stream = s;
    return BE_ERR_SUCCESSFUL;
}

BE_ERR beEncodeChunk(HBE_STREAM stream, uint32_t nSamples, const int16_t* pSamples, uint8_t* pOutput,
                     uint32_t* pdwOutput) {
    if (!stream || !stream->flags) return BE_ERR_INVALID_HANDLE;
    if (!pOutput || !pdwOutput || (nSamples && !pSamples)) return BE_ERR_INVALID_FORMAT_PARAMETERS;
    if (nSamples > stream->maxSamples) return BE_ERR_BUFFER_TOO_SMALL;
    // LAME wants the count per channel, so 2304 stereo samples become 1152. An odd stereo count
    // loses its last sample in the division.
    const int perChannel = static_cast<int>(nSamples) / stream->channels;
    int written = 0;
    // The interleaved call reads left and right pairs, so mono goes through the two-pointer call
    // with the same samples on both sides.
    if (stream->channels == 1) {
        written = lame_encode_buffer(stream->flags, pSamples, pSamples, perChannel, pOutput,
                                     static_cast<int>(stream->bufferSize));
    } else {
        // LAME reads the samples only; its signature lacks the const.
        written = lame_encode_buffer_interleaved(stream->flags, const_cast<short*>(pSamples), perChannel, pOutput,
                                                 static_cast<int>(stream->bufferSize));
    }
    // Any negative LAME result ends up as this one code. Zero is a success: LAME holds samples
    // back until it has a frame to give.
    if (written < 0) return BE_ERR_BUFFER_TOO_SMALL;
    *pdwOutput = static_cast<uint32_t>(written);
    return BE_ERR_SUCCESSFUL;
}

BE_ERR beDeinitStream(HBE_STREAM stream, uint8_t* pOutput, uint32_t* pdwOutput) {
    if (!stream || !stream->flags) return BE_ERR_INVALID_HANDLE;
    if (!pOutput || !pdwOutput) return BE_ERR_INVALID_FORMAT_PARAMETERS;
    // The flush needs up to 7200 bytes, which bufferSize includes, so the chunk buffer can be used
    // again.
    const int written = lame_encode_flush(stream->flags, pOutput, static_cast<int>(stream->bufferSize));
    if (written < 0) return BE_ERR_BUFFER_TOO_SMALL;
    *pdwOutput = static_cast<uint32_t>(written);
    return BE_ERR_SUCCESSFUL;
}

BE_ERR beWriteInfoTag(HBE_STREAM stream, FILE* file) {
    if (!stream || !stream->flags) return BE_ERR_INVALID_HANDLE;
    if (!file) return BE_ERR_INVALID_FORMAT_PARAMETERS;
    if (!lame_get_bWriteVbrTag(stream->flags)) return BE_ERR_SUCCESSFUL;
    // With no buffer LAME only answers the size the tag frame needs; the second call fills it in.
    const size_t size = lame_get_lametag_frame(stream->flags, nullptr, 0);
    if (size == 0) return BE_ERR_SUCCESSFUL;
    std::vector<unsigned char> frame(size);
    if (lame_get_lametag_frame(stream->flags, frame.data(), frame.size()) != size) return BE_ERR_BUFFER_TOO_SMALL;
    const bool ok = std::fflush(file) == 0 && std::fseek(file, 0, SEEK_SET) == 0 &&
                    std::fwrite(frame.data(), 1, size, file) == size;
    // Done even after a failed write, so that the position doesn't stay at the start of the
    // stream.
    std::fseek(file, 0, SEEK_END);
    return ok ? BE_ERR_SUCCESSFUL : BE_ERR_INVALID_FORMAT_PARAMETERS;
}

// Frees without flushing: frames LAME still holds are lost unless beDeinitStream ran before. The
// handle must not be used afterwards.
BE_ERR beCloseStream(HBE_STREAM stream) {
    if (!stream) return BE_ERR_INVALID_HANDLE;
    if (stream->flags) lame_close(stream->flags);
    delete stream;
    return BE_ERR_SUCCESSFUL;
}
