// Decodes the audio of one live stream: its worker thread pulls received RTMP messages from the
// pull source, decodes the FLV audio tag bodies (AAC through FAAD2, Speex through libspeex),
// turns the result into 16 kHz mono 16-bit PCM and pushes it to the live audio player.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <speex/speex_bits.h>

#include "common/KIVThread.h"
#include "framework/AVPlay/MediaPullSource.h"

class CAudioLivePlayer;
class CCharBuffer;

class CAudioDecodeProcessor : public CKIVThread {
public:
    static constexpr int kOutputRate = 16000;
    // The player holds this many chunks or more: the worker gives it a moment.
    static constexpr int kPlayerBacklog = 21;

    CAudioDecodeProcessor();
    ~CAudioDecodeProcessor() override;

    int StartProcess();
    int StopProcess();
    void SetSource(std::shared_ptr<IMediaPullSource> source);
    void SetSink(std::shared_ptr<CAudioLivePlayer> player);

    void run() override;
    // One audio tag body: the player's queue length after the push, 0 after a sequence header
    // or an open, -1 for an unusable input (or a decoder that could not be opened).
    int decodeData(std::shared_ptr<CCharBuffer> buffer);

private:
    // Each takes what follows the audio tag body's header bytes (CFlvTagReader::ParseAudioBody).
    int DecodeSpeex(const uint8_t* frames, int size, const std::shared_ptr<CAudioLivePlayer>& player);
    int ParseAacConfig(const uint8_t* config, int size);
    int DecodeAac(const uint8_t* raw, int size, const std::shared_ptr<CAudioLivePlayer>& player);
    int OpenPlayer(const std::shared_ptr<CAudioLivePlayer>& player, int rate, int samples);
    void CloseSpeex();
    void CloseAac();

    std::mutex m_mutexTargets;  // guards the two pointers below
    std::shared_ptr<IMediaPullSource> m_spSource;
    std::shared_ptr<CAudioLivePlayer> m_spPlayer;

    // The decoded stream's format. A raw frame before any sequence header is wrapped as 44.1 kHz
    // mono; the decoder then reports the real format.
    int m_sampRate = 44100;
    int m_channel = 1;
    int m_sampleDepth = 16;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bSpeexReady{false};
    std::atomic<bool> m_bAacReady{false};
    int m_iSoundFormat = 0;  // the last tag's sound format; the decoder thread alone reads it

    SpeexBits m_speexBits{};
    bool m_bSpeexBitsInit = false;
    void* m_pSpeexState = nullptr;
    int m_iSpeexFrameSize = 0;

    void* m_hAac = nullptr;  // NeAACDecHandle
    int m_iAACProfile = 1;
};
