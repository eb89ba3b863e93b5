// Reads FLV files and tag bodies from bytes that come from files or servers. Every field is
// checked against the bytes that are there: a truncated tag, a size that runs past the end or
// a body too short for its header is refused, never read past.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/ByteReader.h"

struct FlvFileHeader {
    uint8_t version = 0;
    bool hasAudio = false;
    bool hasVideo = false;
    uint32_t headerSize = 0;
};

struct FlvTag {
    uint8_t type = 0;            // 8 audio, 9 video, 18 script data
    uint32_t timestamp = 0;      // ms, the extended byte included
    uint32_t streamId = 0;
    const uint8_t* body = nullptr;
    uint32_t bodySize = 0;
    uint32_t previousTagSize = 0;  // the trailer as written; body size + 11 in a sound file
};

// The header bytes of an audio tag body; `data` is what follows them.
struct FlvAudioBody {
    uint8_t soundFormat = 0;  // 10 AAC, 11 Speex
    uint8_t rateCode = 0;
    uint8_t sizeBit = 0;
    uint8_t stereoBit = 0;
    int aacPacketType = -1;   // AAC only: 0 sequence header, 1 raw frame
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The header bytes of a video tag body; for AVC `data` is the configuration record (sequence
// header) or the length-prefixed NAL units.
struct FlvVideoBody {
    uint8_t frameType = 0;  // 1 key frame, 2 inter frame
    uint8_t codecId = 0;    // 7 AVC
    int avcPacketType = -1;
    int32_t compositionTime = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct FlvByteSpan {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

class CFlvTagReader {
public:
    enum Result { kTag, kEnd, kError };

    CFlvTagReader(const void* data, size_t size) : m_reader(data, size) {}

    // The 9-byte (or longer) file header and the first previous tag size.
    bool ReadFileHeader(FlvFileHeader& header);
    // The next tag: kTag, kEnd exactly at the end of the bytes, kError for a broken tag.
    Result ReadTag(FlvTag& tag);

    static bool ParseAudioBody(const uint8_t* body, size_t size, FlvAudioBody& out);
    static bool ParseVideoBody(const uint8_t* body, size_t size, FlvVideoBody& out);
    // The first SPS and the first PPS of an AVCDecoderConfigurationRecord.
    static bool ParseAvcConfig(const uint8_t* record, size_t size, FlvByteSpan& sps, FlvByteSpan& pps);
    // The next 32-bit-length-prefixed NAL unit; false at the end or when a length runs past it.
    static bool NextNalUnit(CByteReader& units, FlvByteSpan& nal);

private:
    CByteReader m_reader;
};
