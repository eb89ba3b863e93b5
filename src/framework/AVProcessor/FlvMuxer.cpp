/*
 * Builds FLV tag bodies from H.264 units and encoded audio, wraps them into complete tags and
 * writes them to a file. SetParam comes first, because the file header, metadata and audio header
 * byte are derived from it. A Make function for a body yields only the body, and MakeTag adds the
 * tag header and trailing size. MakeMetaData writes duration, data rate and file size as zero and
 * records where they lie; closing the file fills them in from the last tag's timestamp and the
 * final length. The file mutex covers opening, writing and closing.
 */
#include "framework/AVProcessor/FlvMuxer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/ByteWriter.h"
#include "common/KIVUtility.h"
#include "framework/AVProcessor/AnnexB.h"
#include "framework/AVProcessor/MediaConstants.h"
#include "rtmp/AmfCodec.h"

namespace {

// The high half is the frame type, 1 for key and 2 for inter; the low half is codec 7, AVC.
constexpr uint8_t kAvcKeyFrame = 0x17;
constexpr uint8_t kAvcInterFrame = 0x27;
constexpr uint8_t kAvcSequenceHeader = 0;
constexpr uint8_t kAvcNalu = 1;
constexpr int kStartCodeSize = 4;
constexpr int kMetaDataCapacity = 512;  // the largest onMetaData body takes about 320 bytes
constexpr uint32_t kMaxBodySize = 0xFFFFFF;
constexpr uint32_t kMetaDataCount = 7;  // written as it always was, whatever follows
constexpr uint8_t kAacSequenceHeader = 0;
constexpr uint8_t kAacRaw = 1;

// Answers null when the block could not be allocated, so callers need only one test before
// writing.
std::shared_ptr<CCharBuffer> NewBuffer(int size, int msgType, int timestamp) {
    auto buffer = std::make_shared<CCharBuffer>(size);
    if (!buffer->m_pData) return nullptr;
    buffer->m_nMsgType = msgType;
    buffer->m_nTimestamp = timestamp;
    return buffer;
}

const uint8_t* Bytes(const CCharBuffer& buffer) { return reinterpret_cast<const uint8_t*>(buffer.m_pData); }

const uint8_t* Bytes(const std::shared_ptr<CCharBuffer>& buffer) { return Bytes(*buffer); }

bool HasData(const std::shared_ptr<CCharBuffer>& buffer) {
    return buffer && buffer->m_pData && buffer->m_nSize > 0;
}

// Its m_nSize bytes can be read; an empty buffer may hold no block at all.
bool Readable(const std::shared_ptr<CCharBuffer>& buffer) {
    return buffer && buffer->m_nSize >= 0 && (buffer->m_nSize == 0 || buffer->m_pData);
}

// The sampling-frequency index of the AudioSpecificConfig; 4 (44100 Hz) for a rate it lacks.
int SamplingFrequencyIndex(int sampleRate) {
    for (int i = 0; i < static_cast<int>(std::size(KIVUtility::kAdtsSampleRates)); ++i) {
        if (KIVUtility::kAdtsSampleRates[i] == sampleRate) return i;
    }
    return 4;
}

// The NAL-unit body of a picture that holds several units: each unit after its 32-bit length,
// as MakeAVCVideoData writes a picture of one unit.
std::shared_ptr<CCharBuffer> MakeMultiUnitBody(const CCharBuffer& picture, const std::vector<AnnexBUnit>& units,
                                               int compositionTime) {
    const uint8_t* bytes = Bytes(picture);
    // One IDR unit makes the whole picture a key frame, so SPS, PPS and IDR together go out under
    // 0x17.
    const bool key = std::any_of(units.begin(), units.end(), [](const AnnexBUnit& u) { return u.type == kNalIdr; });
    const bool slice = std::any_of(units.begin(), units.end(),
                                   [](const AnnexBUnit& u) { return u.type == kNalIdr || u.type == kNalSlice; });
    // Units without a slice, such as parameter sets alone, are no picture and yield null.
    if (!slice) return nullptr;
    // Five bytes come first: frame and codec, packet type, and three of composition time. Units of
    // 10, 4 and 100 bytes then give 5 + 14 + 8 + 104 = 131.
    size_t size = 5;
    for (const AnnexBUnit& u : units) size += 4 + u.size;
    if (size > kMaxBodySize) return nullptr;
    auto body = NewBuffer(static_cast<int>(size), kFlvTagVideo, picture.m_nTimestamp);
    if (!body) return nullptr;
    CByteWriter w(body->m_pData, size);
    w.put_byte(key ? kAvcKeyFrame : kAvcInterFrame).put_byte(kAvcNalu).put_uint24(static_cast<uint32_t>(compositionTime));
    for (const AnnexBUnit& u : units) w.put_uint32(static_cast<uint32_t>(u.size)).put_bytes(bytes + u.offset, u.size);
    return w.ok() ? body : nullptr;
}

}  // namespace

// Packs the codec into the high four bits, then two bits of rate, one of sample size and one of
// channels. Codec 11 at 16000 Hz, 16-bit mono gives 0xB0 | 0x04 | 0x02 = 0xB6.
uint8_t make_audio_tag_header(int codecId, int sampleRate, int bitsPerSample, int channels) {
    // The field has only four codes, so rates are sorted into bands; 16000 shares code 1 with
    // 11025.
    int rateCode = sampleRate <= 8000 ? 0 : sampleRate <= 20000 ? 1 : sampleRate <= 30000 ? 2 : 3;
    int sizeBit = bitsPerSample == 8 ? 0 : 1;
    int stereoBit = channels != 1 ? 1 : 0;
    return static_cast<uint8_t>((codecId & 0x0F) << 4 | rateCode << 2 | sizeBit << 1 | stereoBit);
}

// Closing here also fills in the metadata of a file that is still open.
CFlvMuxer::~CFlvMuxer() { close_out_file(); }

// The audio header byte is worked out once here and reused by every audio body, so a change of
// format needs another call. Parameters without audio leave the earlier byte as it was.
void CFlvMuxer::SetParam(const AVParam& param) {
    m_param = param;
    if (param.bHasAudio) {
        m_audioTagHeader = make_audio_tag_header(param.audio.iAudioCodecId, param.audio.iSampleRate,
                                                 param.audio.iBitsPerSample, param.audio.iChannels);
    }
}

std::shared_ptr<CCharBuffer> CFlvMuxer::MakeFileHeader() {
    auto header = NewBuffer(kFileHeaderSize, 0, 0);
    if (!header) return nullptr;
    // Audio and video together give 0x05.
    const uint8_t flags = (m_param.bHasAudio ? 0x04 : 0) | (m_param.bHasVideo ? 0x01 : 0);
    CByteWriter w(header->m_pData, kFileHeaderSize);
    w.put_bytes("FLV", 3)
        .put_byte(1)       // version
        .put_byte(flags)
        .put_uint32(9)     // header size
        .put_uint32(0);    // previous tag size
    return header;
}

// The recorded offsets are positions in the file, and they hold only if this tag directly follows
// the file header. write_out_file checks for that place before it adopts them.
std::shared_ptr<CCharBuffer> CFlvMuxer::MakeMetaData(bool hasAudio, bool hasVideo) {
    auto body = NewBuffer(kMetaDataCapacity, kFlvTagScript, 0);
    if (!body) return nullptr;
    CByteWriter w(body->m_pData, kMetaDataCapacity);
    // A number property; answers the file offset of its double.
    auto number = [&](const char* name, double value) {
        AmfCodec::EncodeName(w, name);
        // The extra 1 steps over the AMF type marker, so the offset points at the first of the
        // double's 8 bytes.
        long offset = kMetaDataBodyOffset + static_cast<long>(w.position()) + 1;
        AmfCodec::EncodeNumber(w, value);
        return offset;
    };

    MetaDataOffsets offsets;
    AmfCodec::EncodeString(w, "onMetaData");
    w.put_byte(kAmfEcmaArray).put_uint32(kMetaDataCount);
    offsets.duration = number("duration", 0);
    if (hasVideo) {
        number("width", m_param.video.iWidth);
        number("height", m_param.video.iHeight);
        offsets.dataRate = number("videodatarate", 0);
        number("framerate", m_param.video.iFps);
        number("videocodecid", m_param.video.iVideoCodecId);
    }
    if (hasAudio) {
        offsets.dataRate = number("audiodatarate", 0);
        number("audiosamplerate", m_param.audio.iSampleRate);
        number("audiosamplesize", m_param.audio.iBitsPerSample);
        AmfCodec::EncodeName(w, "stereo");
        AmfCodec::EncodeBoolean(w, m_param.audio.iChannels != 1);
        number("audiocodecid", m_param.audio.iAudioCodecId);
    }
    AmfCodec::EncodeName(w, "encoder");
    AmfCodec::EncodeString(w, "Lavf57.48.102");
    offsets.fileSize = number("filesize", 0);
    AmfCodec::EncodeObjectEnd(w);
    if (!w.ok()) return nullptr;

    // The buffer was allocated at full capacity, so its size is cut back to what was written.
    body->m_nSize = static_cast<int>(w.position());
    // Stored only after a complete body, so a failed build leaves the earlier offsets untouched.
    m_offsets = offsets;
    return body;
}

// Both inputs must begin with a 4-byte start code, because the first four bytes are skipped
// without being looked at.
std::shared_ptr<CCharBuffer> CFlvMuxer::MakeAVCSequenceHeader(const std::shared_ptr<CCharBuffer>& sps,
                                                              const std::shared_ptr<CCharBuffer>& pps) {
    // The SPS must hold its NAL header, profile, compatibility and level bytes.
    if (!HasData(sps) || !HasData(pps) || sps->m_nSize < kStartCodeSize + 4 || pps->m_nSize <= kStartCodeSize)
        return nullptr;
    const uint32_t spsLen = static_cast<uint32_t>(sps->m_nSize - kStartCodeSize);
    const uint32_t ppsLen = static_cast<uint32_t>(pps->m_nSize - kStartCodeSize);
    // The configuration record stores these lengths in 16 bits.
    if (spsLen > 0xFFFF || ppsLen > 0xFFFF) return nullptr;
    const uint8_t* spsNal = Bytes(sps) + kStartCodeSize;
    const uint8_t* ppsNal = Bytes(pps) + kStartCodeSize;

    // The fixed 16 bytes are 5 of AVC tag header, 6 of configuration up to the SPS count, 2 of SPS
    // length, 1 of PPS count and 2 of PPS length. An SPS of 10 and a PPS of 4 give 30.
    const int size = static_cast<int>(16 + spsLen + ppsLen);
    auto body = NewBuffer(size, kFlvTagVideo, 0);
    if (!body) return nullptr;
    CByteWriter w(body->m_pData, static_cast<size_t>(size));
    w.put_byte(kAvcKeyFrame)
        .put_byte(kAvcSequenceHeader)
        .put_uint24(0)          // composition time
        .put_byte(1)            // configuration version
        .put_byte(spsNal[1])    // profile
        .put_byte(spsNal[2])    // profile compatibility
        .put_byte(spsNal[3])    // level
        .put_byte(0xFF)         // 4-byte NAL lengths
        .put_byte(0xE1)         // one SPS
        .put_uint16(spsLen)
        .put_bytes(spsNal, spsLen)
        .put_byte(1)            // one PPS
        .put_uint16(ppsLen)
        .put_bytes(ppsNal, ppsLen);
    return w.ok() ? body : nullptr;
}

std::shared_ptr<CCharBuffer> CFlvMuxer::MakeAVCVideoData(const std::shared_ptr<CCharBuffer>& nal) {
    if (!HasData(nal) || nal->m_nSize <= kStartCodeSize) return nullptr;
    // The low five bits of the NAL header are the unit type: 0x65 gives 5, an IDR slice, and 0x41
    // gives 1, an ordinary slice. Other types are refused, as they are not a picture on their own.
    const int nalType = Bytes(nal)[kStartCodeSize] & 0x1F;
    if (nalType != kNalIdr && nalType != kNalSlice) return nullptr;
    const uint32_t nalLen = static_cast<uint32_t>(nal->m_nSize - kStartCodeSize);
    if (nalLen > kMaxBodySize - 9) return nullptr;

    // Nine is the 5-byte AVC header plus the 4-byte length that replaces the start code: 104 input
    // bytes hold a unit of 100 and give a body of 109.
    const int size = static_cast<int>(9 + nalLen);
    auto body = NewBuffer(size, kFlvTagVideo, nal->m_nTimestamp);
    if (!body) return nullptr;
    CByteWriter w(body->m_pData, static_cast<size_t>(size));
    w.put_byte(nalType == kNalIdr ? kAvcKeyFrame : kAvcInterFrame)
        .put_byte(kAvcNalu)
        .put_uint24(static_cast<uint32_t>(m_iCompositionTime))
        .put_uint32(nalLen)
        .put_bytes(Bytes(nal) + kStartCodeSize, nalLen);
    return w.ok() ? body : nullptr;
}

// Keeps a clone, so the stored SPS does not depend on the caller's buffer. Null forgets the stored
// one.
void CFlvMuxer::KeepSps(const std::shared_ptr<CCharBuffer>& sps) {
    m_spSps = sps ? CloneCharBuffer(*sps) : nullptr;
}

// Needs an SPS from KeepSps; without one the two-argument form answers null.
std::shared_ptr<CCharBuffer> CFlvMuxer::MakeAVCSequenceHeader(const std::shared_ptr<CCharBuffer>& pps) {
    return MakeAVCSequenceHeader(m_spSps, pps);
}

std::shared_ptr<CCharBuffer> CFlvMuxer::MakeAVCPictureData(const std::shared_ptr<CCharBuffer>& picture) {
    if (!picture) return nullptr;
    const auto units = SplitAnnexB(Bytes(picture),
                                   picture->m_pData ? static_cast<size_t>(std::max(picture->m_nSize, 0)) : 0);
    // The short path is taken only for a single unit with a 4-byte start code at the very
    // beginning, since MakeAVCVideoData cuts off exactly four bytes. A single unit behind a 3-byte
    // start code goes through MakeMultiUnitBody, which uses the offsets found by the split.
    if (units.size() == 1 && units.front().startCodeSize == kStartCodeSize && units.front().begin() == 0) {
        return MakeAVCVideoData(picture);
    }
    return units.empty() ? nullptr : MakeMultiUnitBody(*picture, units, m_iCompositionTime);
}

std::shared_ptr<CCharBuffer> CFlvMuxer::MakeAACSequenceHeader(int objectType) {
    auto body = NewBuffer(4, kFlvTagAudio, 0);
    if (!body) return nullptr;
    const int index = SamplingFrequencyIndex(m_param.audio.iSampleRate);
    const int channels = m_param.audio.iChannels;
    CByteWriter w(body->m_pData, 4);
    // The last two bytes are the AudioSpecificConfig: 5 bits of object type, 4 of rate index and 4
    // of channels. The index straddles the bytes, three bits in the first and one in the second.
    // Object type 2, index 8 and one channel give 0x14 0x08.
    w.put_byte(m_audioTagHeader)
        .put_byte(kAacSequenceHeader)
        .put_byte(static_cast<uint8_t>((objectType << 3) | ((index >> 1) & 7)))
        .put_byte(static_cast<uint8_t>((channels << 3) | ((index & 1) << 7)));
    return w.ok() ? body : nullptr;
}

// The two extra bytes are the audio header and the packet type that marks raw AAC. The body gets
// timestamp 0, so the caller has to set the real one.
std::shared_ptr<CCharBuffer> CFlvMuxer::MakeAACAudioData(const uint8_t* raw, int bytes) {
    if (!raw || bytes < 0 || static_cast<uint32_t>(bytes) > kMaxBodySize - 2) return nullptr;
    const int size = bytes + 2;
    auto body = NewBuffer(size, kFlvTagAudio, 0);
    if (!body) return nullptr;
    CByteWriter w(body->m_pData, static_cast<size_t>(size));
    w.put_byte(m_audioTagHeader).put_byte(kAacRaw).put_bytes(raw, static_cast<size_t>(bytes));
    return w.ok() ? body : nullptr;
}

std::shared_ptr<CCharBuffer> CFlvMuxer::MakeAudioData(const std::shared_ptr<CCharBuffer>& payload) {
    if (!Readable(payload)) return nullptr;
    auto body = MakeAudioData(Bytes(payload), payload->m_nSize);
    // The raw overload stamps 0, so the payload's time is carried over here.
    if (body) body->m_nTimestamp = payload->m_nTimestamp;
    return body;
}

// Unlike the AAC form, this one accepts a null pointer with zero bytes and yields a body of just
// the header byte.
std::shared_ptr<CCharBuffer> CFlvMuxer::MakeAudioData(const uint8_t* raw, int bytes) {
    if (bytes < 0 || (bytes > 0 && !raw)) return nullptr;
    const uint32_t payloadLen = static_cast<uint32_t>(bytes);
    if (payloadLen > kMaxBodySize - 1) return nullptr;
    const int size = static_cast<int>(1 + payloadLen);
    auto body = NewBuffer(size, kFlvTagAudio, 0);
    if (!body) return nullptr;
    CByteWriter w(body->m_pData, static_cast<size_t>(size));
    w.put_byte(m_audioTagHeader).put_bytes(raw, payloadLen);
    return w.ok() ? body : nullptr;
}

std::shared_ptr<CCharBuffer> CFlvMuxer::MakeTag(const std::shared_ptr<CCharBuffer>& body) {
    if (!Readable(body)) return nullptr;
    const uint32_t bodySize = static_cast<uint32_t>(body->m_nSize);
    if (bodySize > kMaxBodySize) return nullptr;  // the tag header holds 24 bits of size
    // The tag stores the low 24 bits first and the top 8 after them: 0x01234567 is written as
    // 0x234567, then 0x01.
    const uint32_t ts = static_cast<uint32_t>(body->m_nTimestamp);

    // The header takes 11 bytes and the trailing size 4, so a body of 100 makes a tag of 115 whose
    // trailer says 111.
    const int size = static_cast<int>(bodySize) + kTagHeaderSize + 4;
    auto tag = NewBuffer(size, body->m_nMsgType, body->m_nTimestamp);
    if (!tag) return nullptr;
    CByteWriter w(tag->m_pData, static_cast<size_t>(size));
    w.put_byte(static_cast<uint8_t>(body->m_nMsgType))
        .put_uint24(bodySize)
        .put_uint24(ts & 0xFFFFFF)
        .put_byte(static_cast<uint8_t>(ts >> 24))  // extended timestamp
        .put_uint24(0)                             // stream id
        .put_bytes(body->m_pData, bodySize)
        .put_uint32(bodySize + kTagHeaderSize);    // previous tag size
    if (!w.ok()) return nullptr;
    // Closing the file takes its duration from this value, so it follows the last tag built,
    // whether or not that tag was written.
    m_iLastTimestamp = body->m_nTimestamp;
    return tag;
}

int CFlvMuxer::open_out_file(const char* path) {
    if (!path) return -1;
    std::lock_guard<std::mutex> lock(m_mutexFile);
    // The previous file is finished before the new path is opened, so it is closed even if that
    // opening fails.
    CloseLocked();  // a muxer writes one file at a time
    m_pFile = std::fopen(path, "wb");
    if (!m_pFile) return -1;
    m_fileOffsets = MetaDataOffsets{};
    return 0;
}

int CFlvMuxer::write_out_file(const std::shared_ptr<CCharBuffer>& buffer) {
    std::lock_guard<std::mutex> lock(m_mutexFile);
    if (!m_pFile) return -1;
    // An empty buffer counts as success and writes nothing; -1 is left for a missing file or a
    // short write.
    if (!buffer || !buffer->m_pData || buffer->m_nSize <= 0) return 0;
    // The offsets recorded by MakeMetaData hold for the file its onMetaData tag went into.
    if (std::ftell(m_pFile) == kFileHeaderSize && buffer->m_nMsgType == kFlvTagScript) m_fileOffsets = m_offsets;
    const size_t n = static_cast<size_t>(buffer->m_nSize);
    return std::fwrite(buffer->m_pData, 1, n, m_pFile) == n ? 0 : -1;
}

int CFlvMuxer::close_out_file() {
    std::lock_guard<std::mutex> lock(m_mutexFile);
    CloseLocked();
    return 0;
}

// Overwrites 8 bytes in place and leaves the file position behind them. The caller must hold the
// file mutex with a file open.
bool CFlvMuxer::PatchDouble(long offset, double value) {
    uint8_t bytes[8];
    CByteWriter(bytes, sizeof bytes).put_double(value);
    return std::fseek(m_pFile, offset, SEEK_SET) == 0 && std::fwrite(bytes, 1, sizeof bytes, m_pFile) == sizeof bytes;
}

void CFlvMuxer::CloseLocked() {
    // With no file open there is nothing to do, which lets close_out_file, open_out_file and the
    // destructor call this freely.
    if (!m_pFile) return;
    const double duration = m_iLastTimestamp.load() / 1000.0;
    std::fseek(m_pFile, 0, SEEK_END);
    // The length is read before patching moves the file position; the patches overwrite existing
    // bytes, so it stays right.
    const long size = std::ftell(m_pFile);
    // Only values that lie inside the file are patched: a file without onMetaData keeps its bytes.
    auto patch = [&](long offset, double value) {
        if (offset > 0 && offset + 8 <= size) PatchDouble(offset, value);
    };
    patch(m_fileOffsets.duration, duration);
    patch(m_fileOffsets.fileSize, static_cast<double>(size));
    // The rate is in kilobits per second: 1250000 bytes over 10 seconds give 10000000 / 10000 =
    // 1000. A zero duration would divide by zero, so the field then keeps its 0.
    if (duration != 0) patch(m_fileOffsets.dataRate, size * 8 / (duration * 1000));
    std::fclose(m_pFile);
    m_pFile = nullptr;
    m_fileOffsets = MetaDataOffsets{};
}
