#include "framework/AVPlay/AudioLivePlayer.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "common/CharBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "common/ShortBuffer.h"
#include "framework/AVPlay/PlayTimings.h"
#include "framework/AVProcessor/AudioFarEnd.h"
#include "framework/Utility/AudioHandle.h"
#include "platform/SdlAudio.h"

namespace {

constexpr Uint32 kSdlInitFlags = SDL_INIT_TIMER | SDL_INIT_AUDIO;  // 17
constexpr SDL_AudioDeviceID kLegacyDevice = 1;

std::shared_ptr<CCharBuffer> NewChunk(int size) {
    auto chunk = std::make_shared<CCharBuffer>(size);
    if (!chunk->m_pData) return nullptr;
    chunk->m_nSize = size;
    return chunk;
}

}  // namespace

CAudioLivePlayer::CAudioLivePlayer() = default;

CAudioLivePlayer::~CAudioLivePlayer() {
    KIV_LOG(1, "CAudioLivePlayer::~CAudioLivePlayer()");
    // SDL's thread must not call into a freed player: whatever device is still open goes now.
    CloseDevice();
    if (SDL_mutex* mutex = m_lock_play_pos.exchange(nullptr)) SDL_DestroyMutex(mutex);
}

void CAudioLivePlayer::SetFormat(int sampleRate, int channels, int samples) {
    m_iChunkSize = samples * 2;
    m_iSampleRate = sampleRate;
    m_iChannels = channels;
    m_llFirstPushTick = -1;
}

void CAudioLivePlayer::SetFormatForTest(int sampleRate, int channels, int samples) {
    SetFormat(sampleRate, channels, samples);
    if (!m_spNoiseSuppressor) m_spNoiseSuppressor = std::make_shared<CAudioHandle>();
}

int CAudioLivePlayer::InitAudioLivePlayer(int sampleRate, int bits, int channels, int samples) {
    (void)bits;
    try {
        std::lock_guard<std::mutex> lock(m_mutexDevice);
        if (!m_bInitialised) {
            std::lock_guard<std::mutex> sdl(kivsdl::AudioSetupMutex());
            if (sampleRate <= 0 || channels <= 0 || samples <= 0 || samples > 0xFFFF) {
                KIV_LOG(0, "CAudioLivePlayer::InitAudioLivePlayer bad format %d/%d/%d", sampleRate, channels, samples);
                return -1;
            }
            if (SDL_Init(kSdlInitFlags) != 0) {
                KIV_LOG(0, "Could not initialize SDL - %s\n", SDL_GetError());
                return -1;
            }
            SDL_AudioSpec wanted;
            SDL_zero(wanted);
            wanted.freq = sampleRate;
            wanted.format = AUDIO_S16SYS;
            wanted.channels = static_cast<Uint8>(channels);
            wanted.silence = 0;
            wanted.samples = static_cast<Uint16>(samples);
            wanted.callback = &CAudioLivePlayer::fill_audio_live;
            wanted.userdata = this;
            // Made before the device runs, so SDL's thread never sees it change.
            if (!m_spNoiseSuppressor) m_spNoiseSuppressor = std::make_shared<CAudioHandle>();

            if (SDL_GetAudioDeviceStatus(kLegacyDevice) != SDL_AUDIO_STOPPED) {
                // No changes allowed: SDL converts to whatever the hardware runs, so the periods
                // it asks for stay exactly one chunk.
                SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
                if (id < 2) {
                    KIV_LOG(0, "SDL_OpenAudioDevice fail!\n");
                    return -1;
                }
                m_iDeviceId = static_cast<int>(id);
                SetFormat(sampleRate, channels, samples);  // pushes are kept from now on
                SDL_PauseAudioDevice(id, 0);
            } else {
                if (SDL_OpenAudio(&wanted, nullptr) < 0) {
                    KIV_LOG(0, "SDL_OpenAudio fail!\n");
                    return -1;
                }
                m_iDeviceId = static_cast<int>(kLegacyDevice);
                m_bOwnsLegacy = true;
                SetFormat(sampleRate, channels, samples);
                SDL_PauseAudio(0);
            }
            m_bInitialised = true;
        }
        KIV_LOG(1, "###CAudioLivePlayer::InitAudioLivePlayer SDL ok!\n");
        return 0;
    } catch (...) {
        KIV_LOG(0, "CAudioLivePlayer::InitAudioLivePlayer catch ...!");
    }
    return -1;
}

int CAudioLivePlayer::Play() {
    try {
        if (!m_lock_play_pos.load()) {
            SDL_mutex* mutex = SDL_CreateMutex();
            SDL_mutex* expected = nullptr;
            if (mutex && !m_lock_play_pos.compare_exchange_strong(expected, mutex)) SDL_DestroyMutex(mutex);
        }
        m_bResetRequest = true;
        PauseDevice(0);
        return 0;
    } catch (...) {
        KIV_LOG(0, "CAudioLivePlayer::Play() catch ...!");
    }
    return -1;
}

int CAudioLivePlayer::StopPlay() {
    try {
        KIV_LOG(1, "CAudioLivePlayer::StopPlay begin!");
        PauseDevice(1);
        m_listInput.Clear();
        m_bResetRequest = false;
        KIV_LOG(1, "CAudioLivePlayer::StopPlay end!");
        return 0;
    } catch (...) {
        KIV_LOG(0, "CAudioLivePlayer::StopPlay() catch ...!");
    }
    return -1;
}

int CAudioLivePlayer::Stop() {
    try {
        KIV_LOG(1, "CAudioLivePlayer::Stop begin!");
        {
            std::lock_guard<std::mutex> lock(m_mutexDevice);
            m_bInitialised = false;
            std::lock_guard<std::mutex> sdl(kivsdl::AudioSetupMutex());
            if (m_iDeviceId == static_cast<int>(kLegacyDevice)) {
                // The legacy device stays open (paused) for the process; this player remains
                // its user until it is destroyed.
                SDL_PauseAudio(1);
            } else if (m_iDeviceId >= 2) {
                SDL_CloseAudioDevice(static_cast<SDL_AudioDeviceID>(m_iDeviceId));
            }
            m_iDeviceId = 0;
        }
        // The device is paused or closed: SDL's thread no longer mixes with the mutex.
        if (SDL_mutex* mutex = m_lock_play_pos.exchange(nullptr)) {
            SDL_DestroyMutex(mutex);
            KIV_LOG(1, "CAudioLivePlayer::Stop SDL_DestroyMutex m_lock_play_pos = %p!\n", static_cast<void*>(mutex));
        }
        KIV_LOG(1, "CAudioLivePlayer::Stop end!");
        return 0;
    } catch (...) {
        KIV_LOG(0, "CAudioLivePlayer::Stop catch ...!");
    }
    return -1;
}

void CAudioLivePlayer::PauseDevice(int pause) {
    std::lock_guard<std::mutex> lock(m_mutexDevice);
    if (m_iDeviceId == static_cast<int>(kLegacyDevice)) {
        SDL_PauseAudio(pause);
    } else if (m_iDeviceId >= 2) {
        SDL_PauseAudioDevice(static_cast<SDL_AudioDeviceID>(m_iDeviceId), pause);
    }
}

void CAudioLivePlayer::CloseDevice() {
    std::lock_guard<std::mutex> lock(m_mutexDevice);
    std::lock_guard<std::mutex> sdl(kivsdl::AudioSetupMutex());
    if (m_iDeviceId >= 2) SDL_CloseAudioDevice(static_cast<SDL_AudioDeviceID>(m_iDeviceId));
    // The legacy device calls this player until it is closed, paused or not.
    if (m_bOwnsLegacy && SDL_WasInit(SDL_INIT_AUDIO)) SDL_CloseAudio();
    m_bOwnsLegacy = false;
    m_iDeviceId = 0;
    m_bInitialised = false;
}

int CAudioLivePlayer::Pause() {
    m_bPaused = true;
    return 0;
}

int CAudioLivePlayer::SetVolume(int volume) {
    KIV_LOG(1, "start set volume.(play_id = %d)(volume = %d)\n", m_iPlayId, volume);
    m_iVolume = volume;
    return 0;
}

void CAudioLivePlayer::SetPlayId(int id) {
    m_iPlayId = id;
}

void CAudioLivePlayer::QueueChunk(std::shared_ptr<CCharBuffer> chunk) {
    if (!chunk) return;
    m_listInput.Push(std::move(chunk));
}

int CAudioLivePlayer::PushPcmData(std::shared_ptr<CCharBuffer> input) {
    try {
        const int chunkSize = m_iChunkSize;
        if (!input || !input->m_pData || input->m_nSize <= 0 || chunkSize <= 0) return 0;
        const int64_t now = KIVUtility::GetTickCountMs();
        int64_t first = m_llFirstPushTick;
        if (first < 0) {
            m_llFirstPushTick = now;
            first = now;
        }
        // The tick count wraps at 2^32: the difference is taken in its own width.
        const uint32_t since = static_cast<uint32_t>(now) - static_cast<uint32_t>(first);
        if (since < static_cast<uint32_t>(PlayTimings::Get().liveDiscardMs)) return 0;

        const char* data = input->m_pData;
        int left = input->m_nSize;
        if (m_spRemainder && m_spRemainder->m_nSize >= chunkSize) m_spRemainder.reset();  // format changed
        if (!m_spRemainder && left == chunkSize) {
            QueueChunk(input);
            left = 0;
        }
        if (m_spRemainder && left > 0) {
            const int held = m_spRemainder->m_nSize;
            const int take = std::min(left, chunkSize - held);
            if (held + take == chunkSize) {
                auto chunk = NewChunk(chunkSize);
                if (chunk) {
                    std::memcpy(chunk->m_pData, m_spRemainder->m_pData, static_cast<size_t>(held));
                    std::memcpy(chunk->m_pData + held, data, static_cast<size_t>(take));
                    QueueChunk(std::move(chunk));
                }
                m_spRemainder.reset();
            } else {
                auto joined = NewChunk(held + take);
                if (joined) {
                    std::memcpy(joined->m_pData, m_spRemainder->m_pData, static_cast<size_t>(held));
                    std::memcpy(joined->m_pData + held, data, static_cast<size_t>(take));
                }
                m_spRemainder = joined;
            }
            data += take;
            left -= take;
        }
        while (left >= chunkSize) {
            if (auto chunk = NewChunk(chunkSize)) {
                std::memcpy(chunk->m_pData, data, static_cast<size_t>(chunkSize));
                QueueChunk(std::move(chunk));
            }
            data += chunkSize;
            left -= chunkSize;
        }
        if (left > 0) {
            m_spRemainder = NewChunk(left);
            if (m_spRemainder) std::memcpy(m_spRemainder->m_pData, data, static_cast<size_t>(left));
        }

        // Each push has woken the callback if it was waiting.
        const int queued = static_cast<int>(m_listInput.Size());
        if (queued > 0) SDL_Delay(1);  // gives the callback a turn
        return queued;
    } catch (...) {
        KIV_LOG(0, "CAudioLivePlayer::PushPcmData catch ...!");
    }
    return 0;
}

void CAudioLivePlayer::fill_audio_live(void* user, uint8_t* stream, int len) {
    if (!user) return;
    try {
        static_cast<CAudioLivePlayer*>(user)->FillAudio(stream, len);
    } catch (...) {
        KIV_LOG(0, "fill_audio_live catch ...!");
    }
}

void CAudioLivePlayer::FillAudio(uint8_t* stream, int len) {
    try {
        if (!stream || len <= 0) return;
        SDL_memset(stream, 0, static_cast<size_t>(len));
        if (m_bResetRequest.exchange(false)) m_listPlay.clear();
        if (m_listPlay.empty()) {
            // Everything queued moves to the callback's own list.
            auto chunk = m_listInput.Pop(std::chrono::milliseconds(PlayTimings::Get().liveFillWaitMs));
            while (chunk) {
                m_listPlay.push_back(std::move(*chunk));
                chunk = m_listInput.TryPop();
            }
        }
        if (m_listPlay.empty()) return;
        MixChunk(stream, len, m_listPlay.front());
        m_listPlay.pop_front();

        // A backlog above 40 chunks is worked off by doubling periods up: one more chunk now,
        // then another each time the backlog passes 20k + 1 while it stays at 40 or more.
        const int left = static_cast<int>(m_listPlay.size());
        if (left < kBurstBacklog) m_bBurst = false;
        if ((!m_bBurst && left > kBurstBacklog) || (m_bBurst && left % kBurstPeriod == 1)) {
            MixChunk(stream, len, m_listPlay.front());
            m_listPlay.pop_front();
            m_bBurst = true;
        }
    } catch (...) {
        KIV_LOG(0, "CAudioLivePlayer::FillAudio catch ...!");
    }
}

void CAudioLivePlayer::MixChunk(uint8_t* stream, int len, const std::shared_ptr<CCharBuffer>& chunk) {
    // A chunk that is not exactly one period is consumed silently.
    if (!chunk || !chunk->m_pData || chunk->m_nSize != len) return;
    auto* samples = reinterpret_cast<short*>(chunk->m_pData);
    if (m_spNoiseSuppressor && m_iSampleRate == 16000 && m_iChannels == 1) {
        m_spNoiseSuppressor->getNsData(samples, chunk->m_nSize / 2);
    }
    SDL_mutex* mutex = m_lock_play_pos.load();
    if (mutex) SDL_LockMutex(mutex);
    // The format is named rather than taken from SDL's legacy device, which a player on a
    // device of its own does not use.
    SDL_MixAudioFormat(stream, reinterpret_cast<const Uint8*>(chunk->m_pData), AUDIO_S16SYS,
                       static_cast<Uint32>(chunk->m_nSize), SDL_MIX_MAXVOLUME);
    if (mutex) SDL_UnlockMutex(mutex);

    // The far end is kept only while an echo canceller exists (echo_data_write drops it
    // otherwise), so without one the copy is not made.
    if (!g_bAecCreated.load()) return;
    auto farEnd = std::make_shared<CShortBuffer>(chunk->m_nSize / 2);
    if (farEnd->m_pData) {
        std::memcpy(farEnd->m_pData, chunk->m_pData, static_cast<size_t>(farEnd->m_nCount) * 2);
        // The canceller runs at 16 kHz mono; a chunk of another format says what it is.
        if (m_iSampleRate == 16000 && m_iChannels == 1) {
            echo_data_write(farEnd);
        } else {
            echo_data_write_at(farEnd, m_iSampleRate, m_iChannels);
        }
    }
}

int CAudioLivePlayer::QueueLengthForTest() {
    return static_cast<int>(m_listInput.Size());
}
