// DirectSound 8 as the renderer uses it: the device object, its cooperative level, a looping
// secondary buffer with position notifications, Lock/Unlock, the play cursor and lost buffers.
//
// The play cursor follows one of two clocks (kivsim::SetSoundClock), chosen when a buffer
// starts playing:
// - real time (the default): the cursor moves at the buffer's byte rate and what it passes is
//   sent on to SDL2's default output, so a person hears it;
// - manual, for tests: the cursor moves only when kivsim::AdvanceSoundBuffers says, one
//   notification segment at a time, and every byte it passes is recorded.
// Failure injection: "DirectSoundCreate8", "IDirectSound8::SetCooperativeLevel",
// "IDirectSound8::CreateSoundBuffer", "IDirectSoundBuffer::QueryInterface",
// "IDirectSoundBuffer::Lock", "IDirectSoundBuffer::Play", "IDirectSoundNotify::SetNotificationPositions".
// Calls counted (kivsim::CallCount) besides those: "IDirectSoundBuffer::Unlock",
// "IDirectSoundBuffer::Restore", "IDirectSoundBuffer::Stop".
#pragma once

#include <cstdint>
#include <string>

#include "platform/Com.h"
#include "platform/DirectShow.h"  // WAVEFORMATEX, WAVE_FORMAT_PCM
#include "platform/WinUser.h"

constexpr HRESULT DS_OK = S_OK;
constexpr HRESULT DSERR_INVALIDPARAM = E_INVALIDARG;
constexpr HRESULT DSERR_INVALIDCALL = MakeHResult(0x88780032u);
constexpr HRESULT DSERR_PRIOLEVELNEEDED = MakeHResult(0x88780046u);
constexpr HRESULT DSERR_NODRIVER = MakeHResult(0x88780078u);
constexpr HRESULT DSERR_BUFFERLOST = MakeHResult(0x88780096u);

constexpr DWORD DSSCL_NORMAL = 0x1;
constexpr DWORD DSBCAPS_CTRLVOLUME = 0x80;
constexpr DWORD DSBCAPS_CTRLPOSITIONNOTIFY = 0x100;
constexpr DWORD DSBCAPS_GLOBALFOCUS = 0x8000;
constexpr DWORD DSBCAPS_GETCURRENTPOSITION2 = 0x10000;
constexpr DWORD DSBPLAY_LOOPING = 0x1;
constexpr DWORD DSBSIZE_MIN = 4;
constexpr DWORD DSBSIZE_MAX = 0x0FFFFFFF;
constexpr DWORD DSBPN_OFFSETSTOP = 0xFFFFFFFFu;

using LPWAVEFORMATEX = WAVEFORMATEX*;

struct DSBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    LPWAVEFORMATEX lpwfxFormat;
    GUID guid3DAlgorithm;
};
static_assert(sizeof(DSBUFFERDESC) == 40, "DSBUFFERDESC layout");

struct DSBPOSITIONNOTIFY {
    DWORD dwOffset;
    HANDLE hEventNotify;
};

extern const IID IID_IDirectSound8;        // {C50A7E93-F395-4834-9EF6-7FA99DE50966}
extern const IID IID_IDirectSoundBuffer;   // {279AFA85-4981-11CE-A521-0020AF0BE560}
extern const IID IID_IDirectSoundBuffer8;  // {6825A449-7524-4D82-920F-50E36AB3AB1E}
extern const IID IID_IDirectSoundNotify;   // {B0210783-89CD-11D0-AF08-00A0C925CD16}

struct IDirectSoundBuffer : IUnknown {
    virtual HRESULT GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) = 0;
    virtual HRESULT Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2, DWORD* bytes2,
                         DWORD flags) = 0;
    virtual HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
    virtual HRESULT SetCurrentPosition(DWORD position) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Unlock(void* part1, DWORD bytes1, void* part2, DWORD bytes2) = 0;
    virtual HRESULT Restore() = 0;
};
struct IDirectSoundBuffer8 : IDirectSoundBuffer {};
using LPDIRECTSOUNDBUFFER = IDirectSoundBuffer*;

struct IDirectSoundNotify : IUnknown {
    virtual HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) = 0;
};

struct IDirectSound8 : IUnknown {
    virtual HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, LPDIRECTSOUNDBUFFER* buffer, IUnknown* outer) = 0;
    // DSERR_INVALIDPARAM for a window that does not exist.
    virtual HRESULT SetCooperativeLevel(HWND window, DWORD level) = 0;
};

// The default device only (a null or any GUID).
HRESULT DirectSoundCreate8(LPCGUID device, IDirectSound8** sound, IUnknown* outer);

namespace kivsim {

enum class SoundClock { kRealTime, kManual };
// The clock of buffers that start playing from now on.
void SetSoundClock(SoundClock clock);
// Manual clock: every playing buffer plays on to its next notification position and signals
// it. The number of buffers that moved.
int AdvanceSoundBuffers();
// Manual clock: the bytes played so far, in the order played, and forgetting them.
std::string PlayedSound();
void ClearPlayedSound();
// Every existing buffer is lost (its memory gone) until restored.
void LoseSoundBuffers();
// Sound buffers alive now.
int LiveSoundBuffers();

}  // namespace kivsim
