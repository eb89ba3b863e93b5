// The LAME stream-encoder calls the MP3 recorder makes (init, encode a chunk, flush, write the
// LAME/Info tag, close), with their configuration record and result codes, over the LAME library.
#pragma once

#include <cstdint>
#include <cstdio>

using BE_ERR = uint32_t;
constexpr BE_ERR BE_ERR_SUCCESSFUL = 0x00000000;
constexpr BE_ERR BE_ERR_INVALID_FORMAT = 0x00000001;
constexpr BE_ERR BE_ERR_INVALID_FORMAT_PARAMETERS = 0x00000002;
constexpr BE_ERR BE_ERR_NO_MORE_HANDLES = 0x00000003;
constexpr BE_ERR BE_ERR_INVALID_HANDLE = 0x00000004;
constexpr BE_ERR BE_ERR_BUFFER_TOO_SMALL = 0x00000005;

constexpr uint32_t BE_CONFIG_LAME = 256;

// nMode
constexpr int32_t BE_MP3_MODE_STEREO = 0;
constexpr int32_t BE_MP3_MODE_JSTEREO = 1;
constexpr int32_t BE_MP3_MODE_DUALCHANNEL = 2;
constexpr int32_t BE_MP3_MODE_MONO = 3;

// nPreset: the ones this encoder knows.
constexpr int32_t LQP_NOPRESET = -1;
constexpr int32_t LQP_NORMAL_QUALITY = 0;
constexpr int32_t LQP_R3MIX = 4;  // variable bit rate, LAME's "r3mix" setting

#pragma pack(push, 1)
struct BE_CONFIG {
    uint32_t dwConfig;  // BE_CONFIG_LAME
    union {
        struct {
            uint32_t dwStructVersion;
            uint32_t dwStructSize;
            uint32_t dwSampleRate;
            uint32_t dwReSampleRate;  // 0: the encoder decides
            int32_t nMode;
            uint32_t dwBitrate;  // kbit/s
            uint32_t dwMaxBitrate;
            int32_t nPreset;
            uint32_t dwMpegVersion;  // 0 MPEG-2, 1 MPEG-1
            uint32_t dwPsyModel;
            uint32_t dwEmphasis;
            int32_t bPrivate;
            int32_t bCRC;
            int32_t bCopyright;
            int32_t bOriginal;
            int32_t bWriteVBRHeader;
            int32_t bEnableVBR;
            int32_t nVBRQuality;
            uint32_t dwVbrAbr_bps;
            int32_t nVbrMethod;
            int32_t bNoRes;  // bit reservoir off
            int32_t bStrictIso;
            uint16_t nQuality;
            uint8_t btReserved[255 - 4 * sizeof(uint32_t) - sizeof(uint16_t)];
        } LHV1;
    } format;
};
#pragma pack(pop)
static_assert(sizeof(BE_CONFIG) == 331, "the configuration record is 331 bytes");

struct LameStream;
using HBE_STREAM = LameStream*;

// Opens a stream. *dwSamples: the most 16-bit samples (all channels together, interleaved) one
// beEncodeChunk takes; *dwBufferSize: the output bytes one chunk or the flush may need.
BE_ERR beInitStream(const BE_CONFIG* config, uint32_t* dwSamples, uint32_t* dwBufferSize, HBE_STREAM* stream);
// Encodes nSamples interleaved samples (at most *dwSamples of beInitStream) into pOutput
// (*dwBufferSize bytes); *pdwOutput: the bytes written, possibly 0.
BE_ERR beEncodeChunk(HBE_STREAM stream, uint32_t nSamples, const int16_t* pSamples, uint8_t* pOutput,
                     uint32_t* pdwOutput);
// Flushes what the encoder still holds (the last frames) into pOutput.
BE_ERR beDeinitStream(HBE_STREAM stream, uint8_t* pOutput, uint32_t* pdwOutput);
// After beDeinitStream: writes the LAME/Info tag frame over the first frame of `file`, which
// holds the stream from its start; the file position is left at its end.
BE_ERR beWriteInfoTag(HBE_STREAM stream, FILE* file);
BE_ERR beCloseStream(HBE_STREAM stream);
