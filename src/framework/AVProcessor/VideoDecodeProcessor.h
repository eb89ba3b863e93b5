// Decodes the video of one live stream: its thread pulls received messages from a source, turns
// FLV video tag bodies into H.264 Annex B with CFlvDemuxer, decodes them with FFmpeg and pushes
// every picture as a tightly packed I420 CKIVDataBuffer to the display element.
//
// Each run of the thread owns the codec context it decodes with: StartProcess joins the previous
// run (which frees its context when it leaves) before it opens a new one, and the destructor joins
// the thread, so no context is freed while a decode uses it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/CharBuffer.h"
#include "common/KIVThread.h"
#include "framework/AVPlay/MediaPullSource.h"
#include "framework/AVProcessor/FlvDemuxer.h"
#include "framework/Decoder.h"
#include "framework/H264Decoder.h"
#include "framework/KIVElement.h"

class CVideoDecodeProcessor : public CDecoder, public CKIVThread {
public:
    CVideoDecodeProcessor();
    ~CVideoDecodeProcessor() override;

    // 0, or -1 when the decoder could not be opened (the processor stays stopped).
    int StartProcess() override;
    // Asks the thread to leave its loop; returns at once.
    int StopProcess() override;

    void SetSource(std::shared_ptr<IMediaPullSource> source);
    void SetSink(std::shared_ptr<CKIVElement> sink);

    // One video tag body: 0, or -1 when the demuxer gives nothing or the decoder refuses it.
    // Called on the decoder's thread.
    int decodeData(const std::shared_ptr<CCharBuffer>& tag);

    void run() override;

private:
    int _Init();
    void _Close();
    // Writes one decoded picture into an I420 buffer (converting 4:4:4 and 4:2:2 on the way) and
    // pushes it; false when it was dropped.
    bool DeliverFrame(const AVFrame* frame, const std::shared_ptr<CKIVElement>& sink);

    std::mutex m_mutexTargets;  // guards the two pointers below
    std::shared_ptr<CKIVElement> m_spSink;
    std::shared_ptr<IMediaPullSource> m_spSource;
    std::shared_ptr<CFlvDemuxer> m_spDemuxer;
    std::atomic<bool> m_bRunning{false};

    // Owned by the current run (opened by StartProcess before the thread starts).
    CH264Decoder m_decoder;
    CI420Scaler m_scaler;  // only for layouts libyuv does not convert
};
