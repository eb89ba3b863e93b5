// The microphone's encoder: each 10 ms block of 16-bit mono PCM at 16000 Hz from the capture
// is noise-suppressed, echo-cancelled against what the live player has just played, gain
// controlled, collected into encoder frames and encoded to AAC or Speex; every attached sink
// gets each frame as the body of an FLV audio tag (AAC sinks get the sequence header first).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/CharBuffer.h"
#include "framework/AVProcessor/AudioProcessingChain.h"
#include "framework/Processor.h"

class CAacEncoder;
class CFlvMuxer;
class CSpeexEncoder;

class CAudioEncodeProcessor : public CProcessor {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kAacFrameSamples = 1024;
    static constexpr int kDefaultAgcGain = 30;
    static constexpr int kSpeexQuality = 6;

    CAudioEncodeProcessor();
    ~CAudioEncodeProcessor() override;

    int Init(AVParam* param) override;
    int UnInit() override;
    void AddSink(std::shared_ptr<CSink> sink) override;
    void RemoveSink(int sinkId) override;
    void ClearSinks() override;
    int PushData(std::shared_ptr<CKIVDataBuffer> data) override;

    // 0 noise suppression on/off, 1 echo cancellation on/off, 2 gain control open (with gain
    // iPara) or closed. Returns 0.
    int setAudioProcessMode(int iAPMode, bool isOpen, int iPara);

    int FrameSamples() const { return m_iFrameSamples; }

private:
    int initProcessor(AVParam* param);
    int unInitProcessor();
    int HandleData(const uint8_t* data, int len);
    void bufferFrame(const char* data, int len);
    void encodeAndSend(const std::shared_ptr<CCharBuffer>& frame);
    void deliver(const std::shared_ptr<CCharBuffer>& out);
    std::shared_ptr<CCharBuffer> encodeAACFrame(const std::shared_ptr<CCharBuffer>& frame);
    std::shared_ptr<CCharBuffer> wrapAAC(const uint8_t* raw, int bytes);
    std::shared_ptr<CCharBuffer> encodeSpeexFrame(const std::shared_ptr<CCharBuffer>& frame);
    void flushAAC();
    void closeEncoders();

    // Held by a block's whole way through the chain and by Init and UnInit, so the encoders and
    // modules are never released under a running block; it guards m_bInitialised as well.
    std::mutex m_mutexChain;

    std::atomic<int> m_iCodecType{11};
    int m_iFrameSamples = 0;
    std::shared_ptr<CCharBuffer> m_spFrame;
    int m_iFill = 0;
    int m_iSampleRate = kSampleRate;
    int m_iBitsPerSample = 16;
    int m_iChannels = 1;

    char m_speexOut[512] = {};
    std::unique_ptr<CSpeexEncoder> m_speex;

    bool m_bFirstFrame = true;
    int m_aac_nInputSamples = 0;
    int m_aac_nMaxOutputBytes = 0;
    int m_aac_nMaxInputBytes = 0;
    int m_iAacObjectType = 2;
    std::unique_ptr<CAacEncoder> m_aac;
    std::mutex m_mutexEncoder;
    std::vector<uint8_t> m_aacOut;
    std::shared_ptr<CCharBuffer> m_aac_sequenceHeader;

    CAudioProcessingChain m_chain;  // noise suppression, echo cancellation, gain control

    bool m_bInitialised = false;

    // The host's ADTS flag, kept from the record. Nothing reads it: FLV sinks always get raw AAC
    // (see deliver), and the system leaves a bare-ADTS output open.
    int m_iAdts = 0;
    std::shared_ptr<CFlvMuxer> m_spFlvMuxer;

    std::vector<std::shared_ptr<CSink>> m_sinks;
    std::mutex m_mutexSinks;
};
