/*
 * Plays fixed-size 16-bit PCM chunks through an SDL device, varying the speed to hold the backlog
 * in check. PushData copies chunks into a ring; SDL's audio thread comes in through AudioCallback
 * and Fill, where GetData picks a speed and DoDataOption assembles one output chunk through Sonic.
 * The ring is shared under m_counterMutex, with write and read counters that grow until ClearCache
 * and are taken modulo the ring size to find a slot. StartPlay readies the ring before it unpauses
 * the device, and StopPlay clears m_bPlaying before closing it.
 */
#include "framework/MiracastRecv/MiracastAudioPlayer.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "platform/SdlAudio.h"

namespace {
constexpr Uint32 kSdlFlags = SDL_INIT_TIMER | SDL_INIT_AUDIO;
// SDL keeps id 1 for SDL_OpenAudio; SDL_OpenAudioDevice gives 2 or more, or 0 on failure.
constexpr SDL_AudioDeviceID kLegacyDevice = 1;
}  // namespace

// Backlog is counted in chunks. Without loss, up to 24 plays at 0.95 so that the queue can build
// up, 25 to 50 at normal speed and more at 1.1. With loss above 1 and a backlog under 100, each
// point of loss takes off 0.02: a loss of 10 gives 0.8, and from 25 on the floor of 0.5 holds. A
// high `lastLoss` keeps the loss rule for one more call after the loss has ended.
float MiracastPlaySpeed(int backlog, int loss, int lastLoss) {
    if (loss > 1 || lastLoss > 1) {
        if (backlog >= 151) return 1.1f;
        if (backlog >= 100) return 0.95f;
        return std::max(0.5f, 1.0f - 0.02f * static_cast<float>(loss));
    }
    if (backlog <= 24) return 0.95f;
    if (backlog <= 50) return 1.0f;
    return 1.1f;
}

CMiracastAudioPlayer::CMiracastAudioPlayer(std::function<int()> lossRatio) {
    if (lossRatio) m_lossRatio.Set(std::move(lossRatio));
}

// The device closes first, since its callback calls m_lossRatio.
CMiracastAudioPlayer::~CMiracastAudioPlayer() {
    StopPlay();
    m_lossRatio.Reset();
}

// While playing, a further call returns 0 and leaves the current format in place, whatever `param`
// says.
int CMiracastAudioPlayer::StartPlay(AudioParam param) {
    if (m_bPlaying) {
        KIV_LOG(1, "CAudioPlayer::Play has started!");
        return 0;
    }
    KIV_LOG(1, "CAudioPlayer::Play start!\n");
    if (initAudioLivePlayer(param) != 0) {
        KIV_LOG(0, "CMiracastAudioPlayer::initAudioLivePlayer failed!");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_counterMutex);
        // The slots outlive a stop and are reused; initAudioLivePlayer empties the ring when the
        // chunk size changes, which makes it be built anew here.
        if (m_ring.empty()) {
            m_ring.reserve(kRingSize);
            for (size_t i = 0; i < kRingSize; ++i) {
                auto chunk = std::make_shared<CKIVDataBuffer>(m_nbufSize);
                if (chunk->m_pData) std::memset(chunk->m_pData, 0, static_cast<size_t>(m_nbufSize));
                m_ring.push_back(std::move(chunk));
            }
        }
    }
    ClearCache();
    m_bPlaying = true;
    // The device was opened paused, so the callback sees a ready ring.
    SDL_PauseAudioDevice(m_deviceId, 0);
    return 0;
}

int CMiracastAudioPlayer::initAudioLivePlayer(const AudioParam& param) {
    // Only 16-bit samples pass, as the device format and the speed change work on shorts. The
    // frame length must fit SDL's 16-bit `samples` field.
    const int bytesPerSample = param.iBitsPerSample / 8;
    if (param.iSampleRate <= 0 || param.iChannels <= 0 || param.iChannels > 8 || param.iSamplesPerFrame <= 0 ||
        param.iSamplesPerFrame > 0xFFFF || bytesPerSample != 2) {
        KIV_LOG(0, "CMiracastAudioPlayer bad format %d/%d/%d/%d", param.iSampleRate, param.iBitsPerSample,
                param.iChannels, param.iSamplesPerFrame);
        return -1;
    }
    std::lock_guard<std::mutex> sdl(kivsdl::AudioSetupMutex());
    if (SDL_InitSubSystem(kSdlFlags) != 0) {
        KIV_LOG(0, "Could not initialize SDL - %s\n", SDL_GetError());
        return -1;
    }
    // SDL counts subsystem initialisations, so this flag makes CloseDevice undo exactly the one
    // made here.
    m_bSdlInit = true;
    SDL_AudioSpec wanted;
    SDL_zero(wanted);
    wanted.freq = param.iSampleRate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = static_cast<Uint8>(param.iChannels);
    wanted.silence = 0;
    wanted.samples = static_cast<Uint16>(param.iSamplesPerFrame);
    wanted.callback = &CMiracastAudioPlayer::AudioCallback;
    wanted.userdata = this;
    // For example 1024 stereo samples of 2 bytes make a 4096-byte chunk.
    const int chunk = bytesPerSample * param.iSamplesPerFrame * param.iChannels;
    if (m_nbufSize != 0 && m_nbufSize != chunk) {
        std::lock_guard<std::mutex> lock(m_counterMutex);
        m_ring.clear();  // a new chunk size needs new slots
    }
    m_nbufSize = chunk;
    if (!m_spSonic) m_spSonic = std::make_unique<SonicRead>(param.iSampleRate, param.iChannels, 1.0f);
    // Always a device of our own (never the legacy device 1): closing it at stop cannot take
    // another player's output with it, and the legacy device stays free for the live player.
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
    // With no obtained spec requested and no changes allowed, SDL converts for the hardware itself
    // and the callback keeps the wanted format.
    if (id < 2) {
        KIV_LOG(0, "SDL_OpenAudioDevice fail!\n");
        KIV_LOG(0, "SDL: %s", SDL_GetError());
        if (id == kLegacyDevice) SDL_CloseAudioDevice(id);
        CloseDevice();
        return -1;
    }
    m_deviceId = id;
    KIV_LOG(1, "###CMiracastAudioPlayer::InitAudioLivePlayer SDL ok!");
    return 0;
}

// The caller holds SDL's audio set-up lock.
void CMiracastAudioPlayer::CloseDevice() {
    if (m_deviceId >= 2) SDL_CloseAudioDevice(m_deviceId);
    m_deviceId = 0;
    if (m_bSdlInit) SDL_QuitSubSystem(kSdlFlags);
    m_bSdlInit = false;
}

int CMiracastAudioPlayer::StopPlay() {
    if (!m_bPlaying) {
        KIV_LOG(1, "CAudioPlayer::Stop has stopped!");
        return 0;
    }
    KIV_LOG(1, "CAudioPlayer::Stop start\n");
    // Cleared first: a callback waiting for data leaves, so closing the device can return.
    m_bPlaying = false;
    {
        std::lock_guard<std::mutex> sdl(kivsdl::AudioSetupMutex());
        CloseDevice();
    }
    // The device is closed by now, so no callback is reading the ring while it is wiped.
    ClearCache();
    KIV_LOG(1, "CAudioPlayer::Stop end!");
    return 0;
}

void CMiracastAudioPlayer::ClearCache() {
    {
        std::lock_guard<std::mutex> lock(m_counterMutex);
        for (auto& chunk : m_ring)
            if (chunk && chunk->m_pData) std::memset(chunk->m_pData, 0, static_cast<size_t>(chunk->m_iCapacity));
        m_uWriteCount = 0;
        m_uReadCount = 0;
    }
    KIV_LOG(0, "CMiracastAudioPlayer::ClearCache()");
}

// Returns the backlog as it was before this chunk, 0 for an empty buffer, or -1 when the chunk
// does not fit the ring. The samples are copied, so the caller's buffer is not kept.
int CMiracastAudioPlayer::PushData(std::shared_ptr<CKIVDataBuffer> buffer) {
    if (!buffer || !buffer->m_pData || buffer->m_iSize <= 0) return 0;
    std::lock_guard<std::mutex> lock(m_counterMutex);
    // The minimum keeps the unsigned difference at 0 instead of wrapping should the read count be
    // ahead.
    const uint64_t backlog = m_uWriteCount - std::min<uint64_t>(m_uReadCount, m_uWriteCount);
    if (backlog > kBacklogWarn) KIV_LOG(1, "----Audio----Audio play size:%d is too large!", static_cast<int>(backlog));
    if (buffer->m_iSize != m_nbufSize || m_ring.empty()) {
        KIV_LOG(1, "---Exception---CMiracastAudioPlayer::PushData spBuffer->m_iSize:%d != m_nbufSize:%d", buffer->m_iSize,
                m_nbufSize);
        return -1;
    }
    CKIVDataBuffer& slot = *m_ring[m_uWriteCount % kRingSize];
    if (!slot.m_pData) return -1;
    std::memcpy(slot.m_pData, buffer->m_pData, static_cast<size_t>(m_nbufSize));
    slot.m_iSize = m_nbufSize;
    slot.m_llTimestamp = buffer->m_llTimestamp;
    ++m_uWriteCount;
    return static_cast<int>(backlog);
}

void CMiracastAudioPlayer::AudioCallback(void* user, uint8_t* stream, int len) {
    if (!user) return;
    // An exception must not travel through SDL's C code, so it ends here.
    try {
        static_cast<CMiracastAudioPlayer*>(user)->Fill(stream, len);
    } catch (...) {
        KIV_LOG(0, "fill_audio_live catch ...!");
    }
}

void CMiracastAudioPlayer::Fill(uint8_t* stream, int len) {
    if (!m_bPlaying) return;
    // Silence goes in first because the mix below adds to what the stream holds, and the early
    // returns then play silence.
    std::memset(stream, 0, static_cast<size_t>(len));
    std::shared_ptr<CKIVDataBuffer> chunk;
    GetData(chunk);
    if (!chunk) {
        SDL_Delay(1);
        return;
    }
    if (!chunk->m_pData || chunk->m_iSize != m_nbufSize) return;
    chunk->m_iAvgAmplitude = KIVUtility::GetAverageAmplitude(reinterpret_cast<short*>(chunk->m_pData), chunk->m_iSize / 2);
    // Only within the chunk, whatever length the device asks for.
    const int n = std::min(len, chunk->m_iSize);
    SDL_MixAudioFormat(stream, chunk->m_pData, AUDIO_S16SYS, static_cast<Uint32>(n), SDL_MIX_MAXVOLUME);
}

// The return value is 0 in every case; an empty `out` is what tells Fill that there is nothing to
// play.
int CMiracastAudioPlayer::GetData(std::shared_ptr<CKIVDataBuffer>& out) {
    uint64_t w = 0;
    {
        std::lock_guard<std::mutex> lock(m_counterMutex);
        w = m_uWriteCount;
    }
    if (w == 0) return 0;
    const uint64_t last = w - 1;
    const uint64_t r = m_uReadCount;
    if (r > w) {
        KIV_LOG(0, "---------------------!!!(%llu, %llu)\n", static_cast<unsigned long long>(r),
                static_cast<unsigned long long>(last));
        return 0;
    }
    // The newest chunk waits for another one to arrive.
    if (r >= last) return 0;
    // With 10 written and 4 read, `last` is 9 and the backlog 5. The cap keeps the value within
    // int.
    const int backlog = static_cast<int>(std::min<uint64_t>(last - r, 1u << 30));
    const int loss = m_lossRatio.Call();
    const float speed = MiracastPlaySpeed(backlog, loss, m_iLastLossRatio);
    m_fSpeed = speed;
    if (m_spSonic) m_spSonic->SetSpeed(speed);
    DoDataOption(out);
    // Stored after use, so the next callback sees it as the previous loss.
    m_iLastLossRatio = loss;
    return 0;
}

// Builds exactly one chunk: first from what the previous call left over, then from ring chunks
// passed through Sonic, whose output may be shorter or longer than its input. With 4096-byte
// chunks and 4300 bytes from Sonic, 4096 are played and 204 kept; the next call then needs 3892
// more.
void CMiracastAudioPlayer::DoDataOption(std::shared_ptr<CKIVDataBuffer>& out) {
    const int chunkSize = m_nbufSize;
    out = std::make_shared<CKIVDataBuffer>(chunkSize);
    if (!out->m_pData) {
        out.reset();
        return;
    }
    std::memset(out->m_pData, 0, static_cast<size_t>(chunkSize));
    out->m_iSize = chunkSize;
    int filled = 0;
    if (m_spLeftover && m_spLeftover->m_pData && m_spLeftover->m_iSize > 0) {
        CKIVDataBuffer& left = *m_spLeftover;
        // Slow speeds stretch a chunk so far that the remainder can fill a whole one; it is served
        // alone, and the ring is left untouched.
        if (left.m_iSize >= chunkSize) {
            std::memcpy(out->m_pData, left.m_pData, static_cast<size_t>(chunkSize));
            std::memmove(left.m_pData, left.m_pData + chunkSize, static_cast<size_t>(left.m_iSize - chunkSize));
            left.m_iSize -= chunkSize;
            out->m_llTimestamp = m_llLastTimestamp;
            return;
        }
        std::memcpy(out->m_pData, left.m_pData, static_cast<size_t>(left.m_iSize));
        filled = left.m_iSize;
    }
    m_spLeftover.reset();
    while (filled < chunkSize) {
        if (!m_bPlaying) return;  // a stop is closing the device
        std::shared_ptr<CKIVDataBuffer> taken;
        {
            // The slot is copied out under the lock so that PushData can reuse it, while the
            // slower Sonic step runs unlocked.
            std::lock_guard<std::mutex> lock(m_counterMutex);
            const uint64_t r = m_uReadCount;
            if (m_uWriteCount > r && !m_ring.empty()) {
                const CKIVDataBuffer& slot = *m_ring[r % kRingSize];
                taken = std::make_shared<CKIVDataBuffer>(chunkSize);
                if (taken->m_pData && slot.m_pData) std::memcpy(taken->m_pData, slot.m_pData, static_cast<size_t>(chunkSize));
                taken->m_iSize = chunkSize;
                taken->m_llTimestamp = slot.m_llTimestamp;
                m_uReadCount = r + 1;
            }
        }
        // The ring ran dry in mid-chunk: retry every millisecond until a push or a stop.
        if (!taken) {
            SDL_Delay(1);
            continue;
        }
        m_llLastTimestamp = taken->m_llTimestamp;
        out->m_llTimestamp = m_llLastTimestamp;
        const int n = m_spSonic ? m_spSonic->Process(taken) : taken->m_iSize;
        // Sonic may hold input back and give nothing yet, in which case the next ring chunk is fed
        // to it.
        if (n <= 0 || !taken || !taken->m_pData) continue;
        if (filled + n > chunkSize) {
            const int fit = chunkSize - filled;
            std::memcpy(out->m_pData + filled, taken->m_pData, static_cast<size_t>(fit));
            // The rest moves to the front because the next call reads the leftover from its start;
            // the ranges can overlap, hence memmove.
            std::memmove(taken->m_pData, taken->m_pData + fit, static_cast<size_t>(n - fit));
            taken->m_iSize = n - fit;
            m_spLeftover = std::move(taken);
            return;
        }
        std::memcpy(out->m_pData + filled, taken->m_pData, static_cast<size_t>(n));
        filled += n;
    }
}
