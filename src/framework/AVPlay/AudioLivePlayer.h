// Plays live 16-bit PCM through SDL2. Producers push PCM of any length on their own thread; the
// player cuts it into chunks of one SDL period each, and SDL's audio thread mixes one chunk per
// period (two while a backlog is being worked off). Every chunk mixed out is also handed to the
// echo canceller's far end. At 16000 Hz mono each chunk is noise-suppressed before it plays.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "common/BlockingQueue.h"
#include "framework/KIVElement.h"

class CAudioHandle;
class CCharBuffer;
struct SDL_mutex;

class CAudioLivePlayer : public CKIVElement {
public:
    CAudioLivePlayer();
    ~CAudioLivePlayer() override;

    // Opens the output once (later calls only log): 0, or -1 when SDL or the device failed. The
    // format is always 16-bit; chunks are `samples` samples.
    int InitAudioLivePlayer(int sampleRate, int bits, int channels, int samples);
    int Play();
    // Silences and flushes, keeping the device.
    int StopPlay();
    // Releases the device.
    int Stop() override;
    int Pause() override;
    int SetVolume(int volume);
    void SetPlayId(int id);
    // Chunks waiting after the call; 0 when the input was dropped.
    virtual int PushPcmData(std::shared_ptr<CCharBuffer> input);

    // SDL's audio callback; `user` is the player.
    static void fill_audio_live(void* user, uint8_t* stream, int len);
    // One SDL period: `len` bytes of output.
    void FillAudio(uint8_t* stream, int len);

    // Tests: sets the format of an open without opening any device, so that FillAudio can be
    // driven directly.
    void SetFormatForTest(int sampleRate, int channels, int samples);
    int QueueLengthForTest();

    // Backlog rule of the callback.
    static constexpr int kBurstBacklog = 40;
    static constexpr int kBurstPeriod = 20;
    static constexpr size_t kMaxQueuedChunks = 1000;

private:
    void SetFormat(int sampleRate, int channels, int samples);
    void MixChunk(uint8_t* stream, int len, const std::shared_ptr<CCharBuffer>& chunk);
    void QueueChunk(std::shared_ptr<CCharBuffer> chunk);
    void PauseDevice(int pause);
    void CloseDevice();

    // Chunks from the producer to SDL's thread. The bound is never reached while the device
    // plays (the backlog rule works it off); it keeps a paused or unopened player from
    // growing without end, dropping the oldest.
    BlockingQueue<std::shared_ptr<CCharBuffer>> m_listInput{kMaxQueuedChunks};
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bInitialised{false};
    int m_iPlayId = -1;
    std::atomic<int> m_iVolume{255};
    int m_iDeviceId = 0;  // 0 none, 1 SDL's legacy device, 2 or more a device of its own
    bool m_bOwnsLegacy = false;  // the legacy device is open with this player as its user
    std::atomic<SDL_mutex*> m_lock_play_pos{nullptr};
    std::list<std::shared_ptr<CCharBuffer>> m_listPlay;  // SDL's thread only
    std::atomic<bool> m_bResetRequest{false};
    bool m_bBurst = false;                               // SDL's thread only
    std::shared_ptr<CCharBuffer> m_spRemainder;          // pushing thread only
    std::atomic<int> m_iChunkSize{0};
    std::shared_ptr<CAudioHandle> m_spNoiseSuppressor;
    std::atomic<int> m_iSampleRate{0};
    std::atomic<int> m_iChannels{0};
    std::atomic<int64_t> m_llFirstPushTick{-1};  // set by an open, used by the pushing thread
    std::mutex m_mutexDevice;                            // open, close, pause of the device
};
