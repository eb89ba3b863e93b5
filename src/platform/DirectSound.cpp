/*
 * Simulates DirectSound playback in software, with a play cursor moved either by a thread in real
 * time or step by step from outside. DirectSoundCreate8 gives a DirectSound, which creates a
 * SoundBuffer once the cooperative level is set. Lock and Unlock fill the buffer and Play starts
 * its clock; both clocks go through PlayLocked, which returns the bytes passed and collects the
 * events of the positions reached. Real-time bytes go to SDL, manual ones to the registry's
 * string. Where both mutexes are held, the registry's is taken first, so a buffer must not ask for
 * it while holding its own.
 */
#include "platform/DirectSound.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Machine.h"
#include "platform/Synch.h"
#include "platform/SdlAudio.h"

const IID IID_IDirectSound8 = {0xC50A7E93, 0xF395, 0x4834, {0x9E, 0xF6, 0x7F, 0xA9, 0x9D, 0xE5, 0x09, 0x66}};
const IID IID_IDirectSoundBuffer = {0x279AFA85, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
const IID IID_IDirectSoundBuffer8 = {0x6825A449, 0x7524, 0x4D82, {0x92, 0x0F, 0x50, 0xE3, 0x6A, 0xB3, 0xAB, 0x1E}};
const IID IID_IDirectSoundNotify = {0xB0210783, 0x89CD, 0x11D0, {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};

namespace {

class SoundBuffer;

// The buffers alive, the clock new plays use and what the manual clock played.
struct SoundRegistry {
    std::mutex mutex;
    // Plain pointers without a reference: a buffer adds itself when constructed and its destructor
    // takes it out, so membership does not keep it alive.
    std::set<SoundBuffer*> buffers;
    kivsim::SoundClock clock = kivsim::SoundClock::kRealTime;
    std::string played;
};

SoundRegistry& Registry() {
    static SoundRegistry registry;
    return registry;
}

// The output a real-time buffer's bytes go to, so that a person hears them.
class SdlOutput {
public:
    explicit SdlOutput(const WAVEFORMATEX& format) {
        // Opening and closing the output both run under this shared mutex, so buffers that start
        // or stop on different threads do not set up SDL audio at the same time.
        std::lock_guard<std::mutex> sdl(kivsdl::AudioSetupMutex());
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
        m_bInit = true;
        SDL_AudioSpec wanted;
        SDL_zero(wanted);
        wanted.freq = static_cast<int>(format.nSamplesPerSec);
        wanted.format = format.wBitsPerSample == 8 ? AUDIO_U8 : AUDIO_S16SYS;
        wanted.channels = static_cast<Uint8>(format.nChannels);
        wanted.samples = 1024;
        // No callback is given, so the device takes its data from SDL_QueueAudio. If opening
        // fails, m_device stays 0 and Write drops the bytes, while the buffer's clock and
        // notifications carry on as usual.
        m_device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
        // SDL opens a device paused; this starts it.
        if (m_device != 0) SDL_PauseAudioDevice(m_device, 0);
        m_maxQueued = format.nAvgBytesPerSec;  // a second
    }
    ~SdlOutput() {
        std::lock_guard<std::mutex> sdl(kivsdl::AudioSetupMutex());
        if (m_device != 0) SDL_CloseAudioDevice(m_device);
        // SDL counts subsystem inits, so this gives back exactly the one taken by the constructor,
        // and only if it succeeded.
        if (m_bInit) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    void Write(const std::string& bytes) {
        if (m_device == 0 || bytes.empty()) return;
        // The limit is tested before queueing, so the queue can pass one second by at most the
        // block being added. Beyond that, blocks are dropped rather than letting memory and delay
        // grow.
        if (SDL_GetQueuedAudioSize(m_device) > m_maxQueued) return;  // an output that does not drain
        SDL_QueueAudio(m_device, bytes.data(), static_cast<Uint32>(bytes.size()));
    }

private:
    bool m_bInit = false;
    SDL_AudioDeviceID m_device = 0;
    Uint32 m_maxQueued = 0;
};

class SoundBuffer final : public IDirectSoundBuffer8, public IDirectSoundNotify {
public:
    SoundBuffer(const DSBUFFERDESC& desc)
        : m_data(desc.dwBufferBytes, 0), m_format(*desc.lpwfxFormat), m_flags(desc.dwFlags) {
        kivsim::detail::CountComObject(+1);
        SoundRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.buffers.insert(this);
    }
    ~SoundBuffer() {
        // The clock thread uses this object's members, so it must have ended before anything is
        // torn down.
        StopClock();
        {
            SoundRegistry& registry = Registry();
            std::lock_guard<std::mutex> lock(registry.mutex);
            // Functions that walk the registry call into buffers under its mutex. Waiting for that
            // mutex here keeps the members alive until such a walk is over.
            registry.buffers.erase(this);
        }
        kivsim::detail::CountComObject(-1);
    }

    // IUnknown, shared by both interfaces.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        HRESULT hr = kivsim::detail::TakeHResult("IDirectSoundBuffer::QueryInterface");
        if (FAILED(hr)) return hr;
        if (riid == IID_IUnknown || riid == IID_IDirectSoundBuffer || riid == IID_IDirectSoundBuffer8) {
            *object = static_cast<IDirectSoundBuffer8*>(this);
        } else if (riid == IID_IDirectSoundNotify && (m_flags & DSBCAPS_CTRLPOSITIONNOTIFY)) {
            *object = static_cast<IDirectSoundNotify*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // One count serves both interfaces. It starts at 1, which is the reference the creator hands
    // to its caller.
    ULONG AddRef() override { return m_refs.fetch_add(1) + 1; }
    ULONG Release() override {
        ULONG left = m_refs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Both cursors report the same place: bytes are taken from the buffer at the moment the
        // cursor passes them, not ahead of it.
        if (playCursor) *playCursor = m_cursor;
        if (writeCursor) *writeCursor = m_cursor;
        return DS_OK;
    }

    HRESULT Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2, DWORD* bytes2,
                 DWORD) override {
        HRESULT hr = kivsim::detail::TakeHResult("IDirectSoundBuffer::Lock");
        if (FAILED(hr)) return hr;
        if (!part1 || !bytes1) return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> lock(m_mutex);
        const DWORD size = static_cast<DWORD>(m_data.size());
        // A lock may wrap past the end but may not cover more than the whole buffer, so the two
        // parts never overlap.
        if (offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
        if (m_bLost) return DSERR_BUFFERLOST;
        if (m_bLocked) return DSERR_INVALIDCALL;
        // The caller writes into a copy that Unlock puts in place, so the clock never reads
        // bytes that are being written.
        m_lockOffset = offset;
        // The part up to the end of the buffer comes first and the rest wraps to its start. With
        // 1000 bytes, an offset of 800 and 300 bytes asked for, the first part is 200 bytes and
        // the second 100.
        m_lockFirst = std::min(bytes, size - offset);
        // The copy begins with the current contents, so bytes the caller leaves alone go back
        // unchanged.
        m_staging.assign(m_data.begin() + offset, m_data.begin() + offset + m_lockFirst);
        const DWORD second = bytes - m_lockFirst;
        if (second > 0 && (!part2 || !bytes2)) return DSERR_INVALIDPARAM;
        m_staging.insert(m_staging.end(), m_data.begin(), m_data.begin() + second);
        m_bLocked = true;
        *part1 = m_staging.data();
        *bytes1 = m_lockFirst;
        if (part2) *part2 = second > 0 ? m_staging.data() + m_lockFirst : nullptr;
        if (bytes2) *bytes2 = second;
        return DS_OK;
    }

    HRESULT Unlock(void* part1, DWORD bytes1, void* part2, DWORD bytes2) override {
        kivsim::detail::TakeFailure("IDirectSoundBuffer::Unlock");
        std::lock_guard<std::mutex> lock(m_mutex);
        // The pointers must be the ones Lock gave out. The counts may be smaller than what was
        // locked, and then only the leading bytes of each part are put in place. A rejected call
        // leaves the buffer locked.
        if (!m_bLocked || part1 != m_staging.data() || bytes1 > m_lockFirst ||
            bytes2 > m_staging.size() - m_lockFirst || (bytes2 > 0 && part2 != m_staging.data() + m_lockFirst)) {
            return DSERR_INVALIDPARAM;
        }
        std::copy(m_staging.begin(), m_staging.begin() + bytes1, m_data.begin() + m_lockOffset);
        std::copy(m_staging.begin() + m_lockFirst, m_staging.begin() + m_lockFirst + bytes2, m_data.begin());
        m_bLocked = false;
        return DS_OK;
    }

    HRESULT Play(DWORD, DWORD, DWORD flags) override {
        HRESULT hr = kivsim::detail::TakeHResult("IDirectSoundBuffer::Play");
        if (FAILED(hr)) return hr;
        kivsim::SoundClock clock;
        {
            SoundRegistry& registry = Registry();
            std::lock_guard<std::mutex> lock(registry.mutex);
            // Read in a scope of its own, so the registry's mutex is free again before m_mutex is
            // taken.
            clock = registry.clock;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bLost) return DSERR_BUFFERLOST;
        m_bLooping = (flags & DSBPLAY_LOOPING) != 0;
        if (m_bPlaying) return DS_OK;
        m_bPlaying = true;
        // The clock is fixed for this play; a later SetSoundClock affects only buffers started
        // after it.
        m_clock = clock;
        if (clock == kivsim::SoundClock::kRealTime) {
            // StopClock leaves this flag set, and the new thread would end at once if it stayed
            // so. StopClock also moves the old thread out of m_clockThread, which matters because
            // assigning over a joinable std::thread terminates the program.
            m_bClockStop = false;
            m_clockThread = std::thread([this] { RunRealTime(); });
        }
        return DS_OK;
    }

    HRESULT SetCurrentPosition(DWORD position) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (position >= m_data.size()) return DSERR_INVALIDPARAM;
        m_cursor = position;
        return DS_OK;
    }

    HRESULT Stop() override {
        kivsim::detail::TakeFailure("IDirectSoundBuffer::Stop");
        // The cursor stays where it is, so the next Play goes on from there unless
        // SetCurrentPosition moves it.
        StopClock();
        return DS_OK;
    }

    HRESULT Restore() override {
        kivsim::detail::TakeFailure("IDirectSoundBuffer::Restore");
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only lifts the lost state. The contents were zeroed by Lose, so the caller has to write
        // its sound again.
        m_bLost = false;
        return DS_OK;
    }

    HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) override {
        HRESULT hr = kivsim::detail::TakeHResult("IDirectSoundNotify::SetNotificationPositions");
        if (FAILED(hr)) return hr;
        if (count > 0 && !positions) return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bPlaying) return DSERR_INVALIDCALL;
        // The new list replaces the old one whole, and only after every entry has passed the
        // check. A count of 0 removes all positions.
        std::vector<DSBPOSITIONNOTIFY> list(positions, positions + count);
        for (const DSBPOSITIONNOTIFY& p : list) {
            if ((p.dwOffset >= m_data.size() && p.dwOffset != DSBPN_OFFSETSTOP) || !p.hEventNotify) {
                return DSERR_INVALIDPARAM;
            }
        }
        m_notify = std::move(list);
        return DS_OK;
    }

    // Manual clock: plays on to the next notification position. False when not playing.
    bool AdvanceManual(std::string& played) {
        std::vector<HANDLE> signal;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_bPlaying || m_clock != kivsim::SoundClock::kManual) return false;
            const DWORD size = static_cast<DWORD>(m_data.size());
            DWORD step = size;
            for (const DSBPOSITIONNOTIFY& p : m_notify) {
                if (p.dwOffset == DSBPN_OFFSETSTOP) continue;
                // Distance forward to the position, wrapping at the end: in 1000 bytes with the
                // cursor at 900, position 100 is 200 away. A position right at the cursor was
                // reached by the previous step, so it counts as a full lap; a step of 0 would
                // never move on.
                DWORD distance = (p.dwOffset + size - m_cursor) % size;
                if (distance == 0) distance = size;
                step = std::min(step, distance);
            }
            played += PlayLocked(step, signal);
        }
        // Signalled after m_mutex is released, so a woken thread can lock this buffer.
        // AdvanceSoundBuffers still holds the registry's mutex, so a call that needs it, such as
        // Play, waits until the whole advance is done.
        for (HANDLE event : signal) SetEvent(event);
        return true;
    }

    void Lose() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bLost = true;
        // Playing is not stopped: the cursor keeps moving over zeros, while Lock and a new Play
        // report the loss until Restore.
        std::fill(m_data.begin(), m_data.end(), 0);
    }

private:
    // Moves the cursor `bytes` on; the bytes it passed, and the events of the notification
    // positions it reached.
    std::string PlayLocked(DWORD bytes, std::vector<HANDLE>& signal) {
        const DWORD size = static_cast<DWORD>(m_data.size());
        std::string out;
        out.reserve(bytes);
        for (DWORD done = 0; done < bytes;) {
            // A run ends at the buffer's end at the latest, so a step that wraps takes two. From
            // 900 in 1000 bytes, a step of 200 plays 900 to 999 and then 0 to 99.
            const DWORD run = std::min(bytes - done, size - m_cursor);
            out.append(reinterpret_cast<const char*>(m_data.data()) + m_cursor, run);
            for (const DSBPOSITIONNOTIFY& p : m_notify) {
                if (p.dwOffset == DSBPN_OFFSETSTOP) continue;
                // The run covers distances from 1 to `run`, so its end belongs to it and its start
                // does not. In that example position 0 is 100 away and fires in the first run; in
                // the second it is a full lap away and does not fire twice.
                DWORD reached = (p.dwOffset + size - m_cursor) % size;
                if (reached == 0) reached = size;
                if (reached <= run) signal.push_back(p.hEventNotify);
            }
            m_cursor = (m_cursor + run) % size;
            done += run;
        }
        return out;
    }

    void RunRealTime() {
        // The SdlOutput lives inside this call, so its closing SDL calls are over before the
        // thread's SDL data is freed below.
        RunRealTimeClock();
        SDL_TLSCleanup();  // what SDL kept for this thread (its error text)
    }

    void RunRealTimeClock() {
        WAVEFORMATEX format;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            format = m_format;
        }
        SdlOutput output(format);
        const auto start = std::chrono::steady_clock::now();
        const DWORD align = std::max<DWORD>(1, format.nBlockAlign);
        uint64_t played = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_bClockStop) {
            // The wait only sets the pace, and StopClock can cut it short. An early or late wake
            // does no harm, since the amount due is computed from the time elapsed.
            m_cvClock.wait_for(lock, std::chrono::milliseconds(5));
            if (m_bClockStop) break;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Counting from the start of the play rather than per wake keeps rounding and late
            // wakes from adding up. At 176400 bytes a second, 5 ms make 882 bytes, cut to 880 for
            // 4-byte frames; the remainder falls into the next round.
            uint64_t due = static_cast<uint64_t>(seconds * format.nAvgBytesPerSec);
            due -= due % align;
            if (due <= played) continue;
            // After a long stall at most one buffer's worth is played. `played` still jumps to
            // `due`, so the time beyond that is skipped instead of being caught up in a burst.
            const DWORD step = static_cast<DWORD>(std::min<uint64_t>(due - played, m_data.size()));
            played = due;
            std::vector<HANDLE> signal;
            std::string bytes = PlayLocked(step, signal);
            // Events and output are handled without the mutex, so a thread woken by a notification
            // can refill the buffer right away and a slow output does not block it.
            lock.unlock();
            for (HANDLE event : signal) SetEvent(event);
            output.Write(bytes);
            lock.lock();
        }
    }

    void StopClock() {
        std::thread clock;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bPlaying = false;
            m_bClockStop = true;
            // Moving the thread out under the mutex means that only one caller joins it, even if
            // two stop the buffer at once.
            clock = std::move(m_clockThread);
        }
        m_cvClock.notify_all();
        // Joined with m_mutex free, because the clock thread needs that mutex to see the stop
        // flag. After this, no event comes from that clock.
        if (clock.joinable()) clock.join();
    }

    std::atomic<ULONG> m_refs{1};
    std::mutex m_mutex;
    std::vector<uint8_t> m_data;
    WAVEFORMATEX m_format;
    DWORD m_flags;
    std::vector<DSBPOSITIONNOTIFY> m_notify;
    DWORD m_cursor = 0;
    bool m_bPlaying = false;
    bool m_bLooping = false;
    bool m_bLost = false;
    bool m_bLocked = false;
    // Holds both parts of the current lock one after the other; m_lockFirst is where the second
    // begins.
    std::vector<uint8_t> m_staging;
    DWORD m_lockOffset = 0;
    DWORD m_lockFirst = 0;
    kivsim::SoundClock m_clock = kivsim::SoundClock::kRealTime;
    std::thread m_clockThread;
    std::condition_variable m_cvClock;
    bool m_bClockStop = false;
};

class DirectSound final : public kivsim::detail::ComObject<IDirectSound8> {
public:
    DirectSound() : ComObject(IID_IDirectSound8) {}

    HRESULT SetCooperativeLevel(HWND window, DWORD level) override {
        HRESULT hr = kivsim::detail::TakeHResult("IDirectSound8::SetCooperativeLevel");
        if (FAILED(hr)) return hr;
        if (!window || !IsWindow(window) || level == 0) return DSERR_INVALIDPARAM;
        m_bCooperative = true;
        return DS_OK;
    }

    HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, LPDIRECTSOUNDBUFFER* buffer, IUnknown* outer) override {
        HRESULT hr = kivsim::detail::TakeHResult("IDirectSound8::CreateSoundBuffer");
        if (FAILED(hr)) return hr;
        if (!buffer) return DSERR_INVALIDPARAM;
        *buffer = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // A successful SetCooperativeLevel must come first; until then no buffer is created,
        // whatever the description says.
        if (!m_bCooperative) return DSERR_PRIOLEVELNEEDED;
        if (!desc || desc->dwSize != sizeof(DSBUFFERDESC) || !desc->lpwfxFormat) return DSERR_INVALIDPARAM;
        const WAVEFORMATEX& f = *desc->lpwfxFormat;
        // The derived fields must agree with the basic ones: 16-bit stereo at 44100 Hz needs a
        // block of 2 * 16 / 8 = 4 bytes and 176400 bytes a second. The clock relies on these
        // values for its pace and its frame alignment.
        const bool pcm = f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
                         f.nChannels >= 1 && f.nChannels <= 8 && f.nSamplesPerSec >= 100 &&
                         f.nSamplesPerSec <= 200000 && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
                         f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
        // The size must be a whole number of frames, so the wrap never splits one. Testing `pcm`
        // first also keeps a zero block size away from the division.
        if (!pcm || desc->dwBufferBytes < DSBSIZE_MIN || desc->dwBufferBytes > DSBSIZE_MAX ||
            desc->dwBufferBytes % f.nBlockAlign != 0) {
            return DSERR_INVALIDPARAM;
        }
        *buffer = new SoundBuffer(*desc);
        return DS_OK;
    }

private:
    std::atomic<bool> m_bCooperative{false};
};

}  // namespace

// The device GUID is ignored, so every caller gets the same kind of object, and sound goes to
// SDL's default output.
HRESULT DirectSoundCreate8(LPCGUID, IDirectSound8** sound, IUnknown* outer) {
    if (!sound) return DSERR_INVALIDPARAM;
    *sound = nullptr;
    HRESULT hr = kivsim::detail::TakeHResult("DirectSoundCreate8");
    if (FAILED(hr)) return hr;
    if (outer) return CLASS_E_NOAGGREGATION;
    *sound = new DirectSound();
    return DS_OK;
}

namespace kivsim {

void SetSoundClock(SoundClock clock) {
    SoundRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.clock = clock;
}

int AdvanceSoundBuffers() {
    SoundRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    int moved = 0;
    // Each buffer moves to its own next notification position, or one full lap if it has none, and
    // the result counts those that moved. Their bytes are appended one buffer after another, not
    // mixed.
    for (SoundBuffer* buffer : registry.buffers) moved += buffer->AdvanceManual(registry.played);
    return moved;
}

std::string PlayedSound() {
    SoundRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Returns a copy, and the record keeps growing until ClearPlayedSound. Real-time plays leave
    // nothing in it.
    return registry.played;
}

void ClearPlayedSound() {
    SoundRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.played.clear();
}

void LoseSoundBuffers() {
    SoundRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (SoundBuffer* buffer : registry.buffers) buffer->Lose();
}

int LiveSoundBuffers() {
    SoundRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return static_cast<int>(registry.buffers.size());
}

}  // namespace kivsim
