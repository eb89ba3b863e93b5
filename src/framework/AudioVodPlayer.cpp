/*
 * Plays queued PCM through a looping DirectSound buffer divided into kSegments equal segments.
 * PushData cuts incoming audio into segments and queues them; run waits for the notifications set
 * at the segment starts and has Refill write one segment, or silence, for each. InitAudioVodPlayer
 * may come before or after StartThread, because run polls m_bInitialised before it touches the
 * buffer. m_mutexQueue keeps the queue and the carried remainder in step, and m_mutexPosition
 * guards the playback position. run releases the DirectSound objects as it leaves, after which a
 * new Init can build them again.
 */
#include "framework/AudioVodPlayer.h"

#include <algorithm>
#include <cstring>

#include "common/KIVLog.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/AVPlay/PlayTimings.h"
#include "platform/Synch.h"

CAudioVodPlayer::CAudioVodPlayer(EndCallback onEnd, std::size_t maxQueued) : m_listQueue(maxQueued) {
    if (onEnd) m_onEnd.Set(std::move(onEnd));
}

// The order matters: run is told to stop and given up to ten seconds to end, and only then are the
// callback, the buffer and the events it uses taken away.
CAudioVodPlayer::~CAudioVodPlayer() {
    CKIVThread::Stop();
    WaitRunEnd(std::chrono::seconds(10));
    m_onEnd.Reset();
    ReleaseDirectSound();
    for (HANDLE& event : m_events) {
        if (event) CloseHandle(event);
        event = nullptr;
    }
    KIV_LOG(1, "CTsFileDecoder::~CAudioRenderSink\n");
}

int CAudioVodPlayer::InitAudioVodPlayer(int sampleRate, int bitsPerSample, int channels, int segmentBytes) {
    std::lock_guard<std::mutex> open(m_mutexOpen);
    if (m_bInitialised) return 0;
    const int blockAlign = bitsPerSample / 8 * channels;
    // 16-bit stereo has a blockAlign of 4, so a segment of 1024 samples is 4096 bytes; a length
    // that is no multiple of 4 would split a sample between segments.
    if (sampleRate <= 0 || blockAlign <= 0 || segmentBytes <= 0 || segmentBytes % blockAlign != 0) return -1;
    m_iSegmentBytes = segmentBytes;

    IDirectSound8* sound = nullptr;
    if (FAILED(DirectSoundCreate8(nullptr, &sound, nullptr))) return -1;
    if (FAILED(sound->SetCooperativeLevel(g_hDetectorWnd.load(), DSSCL_NORMAL))) {
        sound->Release();
        return -2;
    }
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(channels);
    format.nSamplesPerSec = static_cast<DWORD>(sampleRate);
    format.nAvgBytesPerSec = static_cast<DWORD>(sampleRate * blockAlign);
    format.nBlockAlign = static_cast<WORD>(blockAlign);
    format.wBitsPerSample = static_cast<WORD>(bitsPerSample);
    format.cbSize = 0;
    DSBUFFERDESC desc{};
    desc.dwSize = sizeof(DSBUFFERDESC);
    desc.dwFlags = DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2;
    desc.dwBufferBytes = static_cast<DWORD>(kSegments * segmentBytes);
    desc.lpwfxFormat = &format;

    IDirectSoundBuffer* buffer = nullptr;
    if (FAILED(sound->CreateSoundBuffer(&desc, &buffer, nullptr))) {
        sound->Release();
        return -3;
    }
    IDirectSoundBuffer8* buffer8 = nullptr;
    if (FAILED(buffer->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<void**>(&buffer8)))) {
        buffer->Release();
        sound->Release();
        return -4;
    }
    IDirectSoundNotify* notify = nullptr;
    if (FAILED(buffer8->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)))) {
        buffer8->Release();
        buffer->Release();
        sound->Release();
        return -5;
    }
    for (int i = 0; i < kSegments; ++i) {
        // Auto-reset events: each wait that returns one clears it, so one notification leads to
        // one refill. They outlive the buffer and are reused by a later Init.
        if (!m_events[i]) m_events[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_positions[i].dwOffset = static_cast<DWORD>(i * segmentBytes);
        m_positions[i].hEventNotify = m_events[i];
    }
    notify->SetNotificationPositions(kSegments, m_positions);
    notify->Release();
    {
        std::lock_guard<std::mutex> lock(m_mutexQueue);
        m_pDirectSound = sound;
        m_pBuffer = buffer;
        m_pBuffer8 = buffer8;
        m_iBytesPerSecond = sampleRate * blockAlign;
    }
    m_bInitialised = true;  // after everything the render thread reads
    KIV_LOG(1, "Init DirectSound(sample_rate=%d, bits_per_sample=%d, channels =%d, buffer size = %d)\n", sampleRate,
            bitsPerSample, channels, segmentBytes);
    return 0;
}

int CAudioVodPlayer::StartThread(const std::shared_ptr<CAudioVodPlayer>& self) {
    return StartInPool(self);
}

int CAudioVodPlayer::PushData(std::shared_ptr<CKIVDataBuffer> buffer) {
    if (!buffer || !buffer->m_pData || buffer->m_iSize <= 0) return 0;
    const int segment = m_iSegmentBytes;
    std::lock_guard<std::mutex> lock(m_mutexQueue);
    // A buffer of exactly one segment is queued as it is, without a copy, but only while nothing
    // is carried; otherwise it would overtake the older bytes.
    if (m_carry.empty() && buffer->m_iSize == segment) {
        m_listQueue.Push(std::move(buffer));
        return 0;
    }
    // Buffers of another length (the microphone's 10 ms blocks against a segment of 1024
    // samples, or several frames at once) are cut into segments; nothing is dropped.
    const uint8_t* data = buffer->m_pData;
    const int size = buffer->m_iSize;
    // With 4096-byte segments and 1920-byte buffers, two buffers leave 3840 bytes carried; the
    // third gives 256 to complete the segment and its other 1664 start the next one.
    for (int at = 0; at < size;) {
        if (m_carry.empty()) {
            // The time of the first carried byte: 256 bytes into a buffer at 192000 bytes per
            // second adds 1 ms to its timestamp, rounded down.
            m_llCarryTs = buffer->m_llTimestamp +
                          (m_iBytesPerSecond > 0 ? static_cast<int64_t>(at) * 1000 / m_iBytesPerSecond : 0);
        }
        const int take = std::min(size - at, segment - static_cast<int>(m_carry.size()));
        m_carry.insert(m_carry.end(), data + at, data + at + take);
        at += take;
        if (static_cast<int>(m_carry.size()) == segment) {
            auto piece = std::make_shared<CKIVDataBuffer>(segment);
            if (piece->m_pData) {
                std::memcpy(piece->m_pData, m_carry.data(), static_cast<size_t>(segment));
                piece->m_iSize = segment;
                piece->m_llTimestamp = m_llCarryTs;
                m_listQueue.Push(std::move(piece));
            }
            m_carry.clear();
        }
    }
    return 0;
}

int CAudioVodPlayer::GetListSize() {
    return static_cast<int>(m_listQueue.Size());
}

int CAudioVodPlayer::Pause() {
    m_bPaused = true;
    return 0;
}

int CAudioVodPlayer::Resume() {
    m_bPaused = false;
    return 0;
}

int CAudioVodPlayer::Seek(int64_t ms) {
    {
        std::lock_guard<std::mutex> lock(m_mutexQueue);
        // Queue and remainder go together, since old carried bytes would otherwise begin the first
        // segment after the seek.
        m_listQueue.Clear();
        m_carry.clear();
    }
    std::lock_guard<std::mutex> lock(m_mutexPosition);
    m_llPlayPosition = ms;
    return 0;
}

int CAudioVodPlayer::ResetParam(int64_t firstSampleTs, int64_t faultBit) {
    KIV_LOG(1, "first_sample_ts = %ld\n", static_cast<long>(firstSampleTs));
    KIV_LOG(1, "fault_bit = %ld\n", static_cast<long>(faultBit));
    std::lock_guard<std::mutex> lock(m_mutexPosition);
    m_llFirstSampleTs = firstSampleTs;
    m_llCurrentTs = firstSampleTs;
    m_llFaultBit = faultBit <= 10 ? 0 : faultBit;
    return 0;
}

int64_t CAudioVodPlayer::GetPlayPosition() {
    std::lock_guard<std::mutex> lock(m_mutexPosition);
    return m_llPlayPosition;
}

int CAudioVodPlayer::Stop() {
    KIV_LOG(1, "CAudioRenderSink::Stop 1\n");
    CKIVThread::Stop();
    KIV_LOG(1, "CAudioRenderSink::Stop 2\n");
    return 0;
}

// The caller holds m_mutexQueue. Whole segments go out first; a shorter remainder waits for more
// data until m_bLastSegment is set.
std::shared_ptr<CKIVDataBuffer> CAudioVodPlayer::TakeSegmentLocked() {
    if (auto segment = m_listQueue.TryPop()) return std::move(*segment);
    // The stream's last bytes, padded with silence to a whole segment.
    if (m_bLastSegment && !m_carry.empty()) {
        const int size = m_iSegmentBytes;
        auto segment = std::make_shared<CKIVDataBuffer>(size);
        if (segment->m_pData) {
            std::memset(segment->m_pData, kSilenceByte, static_cast<size_t>(size));
            std::memcpy(segment->m_pData, m_carry.data(), m_carry.size());
            segment->m_iSize = size;
            segment->m_llTimestamp = m_llCarryTs;
        }
        m_carry.clear();
        return segment->m_pData ? segment : nullptr;
    }
    return nullptr;
}

void CAudioVodPlayer::Refill(DWORD& writeOffset, bool& endPosted) {
    const DWORD segment = static_cast<DWORD>(m_iSegmentBytes.load());
    void* part1 = nullptr;
    void* part2 = nullptr;
    DWORD bytes1 = 0, bytes2 = 0;
    HRESULT hr = m_pBuffer8->Lock(writeOffset, segment, &part1, &bytes1, &part2, &bytes2, 0);
    // A lost buffer is restored and locked once more. If that fails too, writeOffset stays put and
    // the next notification tries the same segment.
    if (hr == DSERR_BUFFERLOST) {
        m_pBuffer8->Restore();
        hr = m_pBuffer8->Lock(writeOffset, segment, &part1, &bytes1, &part2, &bytes2, 0);
    }
    if (FAILED(hr)) return;
    // Wraps to 0 after the last segment, and moves on for silence as well as for sound.
    writeOffset = (writeOffset + bytes1 + bytes2) % (kSegments * segment);

    auto fill = [&](const uint8_t* from) {
        if (from) {
            std::memcpy(part1, from, bytes1);
            // A locked range that crosses the end of the buffer comes back in two parts, the
            // second at the buffer's start.
            if (part2) std::memcpy(part2, from + bytes1, bytes2);
        } else {
            std::memset(part1, kSilenceByte, bytes1);
            if (part2) std::memset(part2, kSilenceByte, bytes2);
        }
    };
    if (m_bPaused) {
        // The buffer keeps looping during a pause, so silence must overwrite the old sound; the
        // queue is not touched and Resume goes on with its next segment.
        fill(nullptr);
    } else {
        std::shared_ptr<CKIVDataBuffer> next;
        {
            std::lock_guard<std::mutex> lock(m_mutexQueue);
            next = TakeSegmentLocked();
        }
        if (next && next->m_pData && next->m_iSize >= static_cast<int>(bytes1 + bytes2)) {
            fill(next->m_pData);
            // Without video the audio sets the position: the timestamp of the segment just
            // written, which is heard a little later.
            if (!m_bHasVideo) {
                std::lock_guard<std::mutex> lock(m_mutexPosition);
                m_llCurrentTs = next->m_llTimestamp;
                m_llPlayPosition = next->m_llTimestamp;
            }
        } else {
            // No full segment was available; endPosted limits the report to one per run.
            if (m_bLastSegment && !endPosted) {
                endPosted = true;
                m_onEnd(m_iPlayId.load(), 0);
            }
            fill(nullptr);
        }
    }
    m_pBuffer8->Unlock(part1, bytes1, part2, bytes2);
}

void CAudioVodPlayer::run() {
    while (!IsStop() && !m_bInitialised) Sleep(PlayTimings::Get().vodOpenPollMs);
    if (IsStop()) return;

    DWORD writeOffset = static_cast<DWORD>(m_iSegmentBytes.load());  // one segment ahead of the cursor
    m_pBuffer8->SetCurrentPosition(0);
    m_pBuffer8->Play(0, 0, DSBPLAY_LOOPING);
    bool endPosted = false;
    // Makes the first pass refill without waiting. A timeout or a failed wait gives a value beyond
    // the segment indexes, so those passes write nothing.
    DWORD lastWait = WAIT_OBJECT_0;
    while (!IsStop()) {
        // Every notification, whatever its index, refills the next segment in order.
        if (lastWait < WAIT_OBJECT_0 + kSegments) Refill(writeOffset, endPosted);
        // Bounded, so that a buffer that never plays cannot hold Stop up.
        const PlayTimings timings = PlayTimings::Get();
        lastWait = WaitForMultipleObjects(kSegments, m_events, FALSE, static_cast<DWORD>(timings.vodNotifyWaitMs));
        // Without this pause a wait that keeps failing would spin the loop at full speed.
        if (lastWait == WAIT_FAILED) Sleep(timings.vodWaitFailedSleepMs);
    }
    m_pBuffer8->Stop();
    ReleaseDirectSound();
}

void CAudioVodPlayer::ReleaseDirectSound() {
    std::lock_guard<std::mutex> lock(m_mutexQueue);
    // The flag is cleared along with the objects, so a later Init builds everything anew.
    m_bInitialised = false;
    SafeRelease(m_pBuffer8);
    SafeRelease(m_pBuffer);
    SafeRelease(m_pNotify);
    SafeRelease(m_pDirectSound);
}
