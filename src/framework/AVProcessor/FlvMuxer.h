// Builds FLV file headers, onMetaData script data, audio and AVC tag bodies and whole tags, and
// writes FLV files whose duration, size and data rate are patched in when they are closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "common/CharBuffer.h"
#include "kiv/kiv.h"

// FLV tag types (also the m_nMsgType of the buffers that carry tag bodies).
enum FlvTagType {
    kFlvTagAudio = 8,
    kFlvTagVideo = 9,
    kFlvTagScript = 18,
};

// The first byte of an audio tag body: sound format, rate code, sample size and stereo bits.
uint8_t make_audio_tag_header(int codecId, int sampleRate, int bitsPerSample, int channels);

class CFlvMuxer {
public:
    static constexpr int kFileHeaderSize = 13;
    static constexpr int kTagHeaderSize = 11;
    static constexpr int kCompositionTime = 40;  // ms, written into every NAL unit tag
    // The onMetaData tag is a file's first: its body starts after the file and tag headers.
    static constexpr long kMetaDataBodyOffset = kFileHeaderSize + kTagHeaderSize;

    CFlvMuxer() = default;
    ~CFlvMuxer();
    CFlvMuxer(const CFlvMuxer&) = delete;
    CFlvMuxer& operator=(const CFlvMuxer&) = delete;

    void SetParam(const AVParam& param);

    std::shared_ptr<CCharBuffer> MakeFileHeader();
    std::shared_ptr<CCharBuffer> MakeMetaData(bool hasAudio, bool hasVideo);
    // SPS and PPS as the encoder gives them, each after a 4-byte start code; null when either
    // is missing or too short to be a parameter set.
    std::shared_ptr<CCharBuffer> MakeAVCSequenceHeader(const std::shared_ptr<CCharBuffer>& sps,
                                                       const std::shared_ptr<CCharBuffer>& pps);
    // One picture after its 4-byte start code; null for a NAL type other than 5 (IDR) and 1.
    std::shared_ptr<CCharBuffer> MakeAVCVideoData(const std::shared_ptr<CCharBuffer>& nal);

    // The encoder's parameter sets and pictures, one stream at a time: the SPS is kept until a
    // PPS makes the sequence header of both (null without a kept SPS).
    void KeepSps(const std::shared_ptr<CCharBuffer>& sps);
    std::shared_ptr<CCharBuffer> MakeAVCSequenceHeader(const std::shared_ptr<CCharBuffer>& pps);
    // A picture as the encoder gives it: one unit after a 4-byte start code as MakeAVCVideoData
    // makes it; a picture of several units (slices), or one behind a 3-byte start code, as one
    // body of all its units, each after its 32-bit length. A key frame when any unit is an IDR
    // slice; null without any slice. The body has the picture's m_nTimestamp.
    std::shared_ptr<CCharBuffer> MakeAVCPictureData(const std::shared_ptr<CCharBuffer>& picture);

    // The audio tag header byte of SetParam, then the payload. The buffer form keeps the
    // payload's m_nTimestamp; the raw form gives time 0, for the caller to stamp.
    std::shared_ptr<CCharBuffer> MakeAudioData(const std::shared_ptr<CCharBuffer>& payload);
    std::shared_ptr<CCharBuffer> MakeAudioData(const uint8_t* raw, int bytes);
    // AAC bodies behind the audio tag header byte of SetParam: packet type 0 and the two-byte
    // AudioSpecificConfig of `objectType` at the stored rate and channel count; packet type 1 and
    // one raw frame. Time 0, for the sinks to stamp.
    std::shared_ptr<CCharBuffer> MakeAACSequenceHeader(int objectType);
    std::shared_ptr<CCharBuffer> MakeAACAudioData(const uint8_t* raw, int bytes);
    // The whole tag around a body: header, body, previous tag size.
    std::shared_ptr<CCharBuffer> MakeTag(const std::shared_ptr<CCharBuffer>& body);

    int open_out_file(const char* path);
    int write_out_file(const std::shared_ptr<CCharBuffer>& buffer);
    int close_out_file();

    // Timestamp of the last tag made, in ms.
    int GetDuration() const { return m_iLastTimestamp.load(); }

private:
    // Where the values patched at close sit in the file; 0 until MakeMetaData recorded them.
    struct MetaDataOffsets {
        long duration = 0;
        long fileSize = 0;
        long dataRate = 0;
    };

    void CloseLocked();
    bool PatchDouble(long offset, double value);

    int m_iCompositionTime = kCompositionTime;
    std::atomic<int> m_iLastTimestamp{0};
    AVParam m_param;
    uint8_t m_audioTagHeader = 0;
    MetaDataOffsets m_offsets;
    std::shared_ptr<CCharBuffer> m_spSps;  // the last SPS kept

    std::mutex m_mutexFile;
    FILE* m_pFile = nullptr;
    MetaDataOffsets m_fileOffsets;  // the offsets of the open file
};
