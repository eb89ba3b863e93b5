// Plays the mirrored tablet audio through SDL2. The audio receiver pushes 16-bit PCM chunks into
// a ring of 5000 chunk buffers; SDL's audio thread takes them, passes them through the speed
// stage and fills the device buffer. The speed is chosen for every device buffer from the backlog
// and from the audio loss ratio (MiracastPlaySpeed).
//
// The player opens its own SDL device and, at stop, closes only that device and leaves SDL's
// audio subsystem as it found it, so another player's device keeps playing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/KIVDataBuffer.h"
#include "common/SyncCallback.h"
#include "framework/KIVElement.h"
#include "framework/MiracastRecv/SonicRead.h"
#include "kiv/kiv.h"

// The playback speed for a backlog of unread chunks, the current audio loss ratio (percent) and
// the one seen by the previous choice.
float MiracastPlaySpeed(int backlog, int loss, int lastLoss);

class CMiracastAudioPlayer : public CKIVElement {
public:
    static constexpr size_t kRingSize = 5000;
    static constexpr uint64_t kBacklogWarn = 200;

    // `lossRatio` answers the audio receiver's last loss ratio (may be empty: no loss known).
    explicit CMiracastAudioPlayer(std::function<int()> lossRatio = {});
    ~CMiracastAudioPlayer() override;

    int StartPlay(AudioParam param);
    int StopPlay();
    // The backlog before this chunk; -1 for a chunk of the wrong size, 0 for an empty one.
    int PushData(std::shared_ptr<CKIVDataBuffer> buffer) override;
    void ClearCache();

    // One device buffer of the chunk size (SDL's thread; public for tests). 0.
    int GetData(std::shared_ptr<CKIVDataBuffer>& out);
    float CurrentSpeed() const { return m_fSpeed; }
    int ChunkSize() const { return m_nbufSize; }
    bool IsPlaying() const { return m_bPlaying; }
    // Chunks taken by the device since the start (tests).
    uint64_t PlayedChunks() const { return m_uReadCount; }

private:
    static void AudioCallback(void* user, uint8_t* stream, int len);
    void Fill(uint8_t* stream, int len);
    int initAudioLivePlayer(const AudioParam& param);
    void DoDataOption(std::shared_ptr<CKIVDataBuffer>& out);
    void CloseDevice();

    std::vector<std::shared_ptr<CKIVDataBuffer>> m_ring;
    std::atomic<uint64_t> m_uReadCount{0};
    uint64_t m_uWriteCount = 0;  // under m_counterMutex
    std::mutex m_counterMutex;   // guards the write count and every ring slot's bytes
    std::atomic<bool> m_bPlaying{false};
    int m_nbufSize = 0;
    uint32_t m_deviceId = 0;
    bool m_bSdlInit = false;
    std::unique_ptr<SonicRead> m_spSonic;
    std::shared_ptr<CKIVDataBuffer> m_spLeftover;  // SDL thread
    int m_iLastLossRatio = 0;                      // SDL thread
    long long m_llLastTimestamp = 0;               // SDL thread
    std::atomic<float> m_fSpeed{1.0f};
    SyncCallback<int()> m_lossRatio;
};
