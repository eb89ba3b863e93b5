// Encodes I420 pictures to H.264 with x264 and hands the parameter sets and each picture to one
// sink as Annex B buffers (4-byte start codes), the NAL kind in m_nParam: 7 SPS, 8 PPS, then 5
// for a picture starting with an IDR slice or 1 for any other. The sink stamps and wraps them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/Processor.h"

struct x264_t;
struct x264_picture_t;
struct x264_param_t;

class CVideoEncodeProcessor final : public CProcessor {
public:
    // The settings derived from a record, as the encoder is opened with them.
    struct RateSettings {
        int bitrateKbps = 0;     // target of the average bit rate mode
        int vbvMaxKbps = 0;      // VBV maximum rate
    };
    static RateSettings RateFor(const VideoParam& video);
    // What the open encoder works with, as x264 itself reports it.
    struct OpenSettings {
        bool averageBitRate = false;  // the rate control's mode is ABR
        int bitrateKbps = 0;
        uint32_t fpsNum = 0;
        uint32_t fpsDen = 0;
    };
    // False when no encoder is open.
    bool GetOpenSettings(OpenSettings* settings);

    CVideoEncodeProcessor();
    ~CVideoEncodeProcessor() override;

    // Opens the encoder at iWidth x iHeight, iFps (x264's own rate when iFps is 0). 0, or -1 for
    // a null record, a size that is not positive and even or whose picture exceeds the buffer
    // limit, or an encoder that did not open (every later PushData is then a no-op answering 0).
    int Init(AVParam* param) override;
    // Closes the encoder; the next Init starts the presentation numbers at 0 again.
    int UnInit() override;
    void AddSink(std::shared_ptr<CSink> sink) override;
    // The one sink is not removed by id.
    void RemoveSink(int sinkId) override;
    void ClearSinks() override;
    // One I420 picture of the encode size. 0 after delivering (also without an open encoder);
    // -1 for a short buffer, an encoder error, no output or no memory.
    int PushData(std::shared_ptr<CKIVDataBuffer> data) override;

private:
    void CloseLocked();
    std::shared_ptr<CSink> Sink();

    std::mutex m_mutexEncoder;  // guards everything of the encoder below
    x264_t* m_pEncoder = nullptr;
    std::unique_ptr<x264_param_t> m_pParam;
    std::unique_ptr<x264_picture_t> m_pPicIn;   // allocated by x264 at the encode size
    std::unique_ptr<x264_picture_t> m_pPicOut;
    bool m_bPicAllocated = false;
    int m_iWidth = 0;
    int m_iHeight = 0;
    int64_t m_iFrameCount = 0;

    std::mutex m_mutexSink;  // guards m_pSink (replaced from API threads while pictures flow)
};
