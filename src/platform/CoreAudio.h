// The MMDevice calls our audio code makes: endpoint enumeration, endpoint properties, endpoint
// volume and the process's session volume, as views over the device registry.
// Failure injection: "IMMDeviceEnumerator::EnumAudioEndpoints",
// "IMMDeviceEnumerator::GetDefaultAudioEndpoint", "IMMDeviceCollection::GetCount",
// "IMMDeviceCollection::Item", "IMMDevice::Activate", "IMMDevice::OpenPropertyStore",
// "IMMDevice::GetId", "IPropertyStore::GetValue", "IAudioSessionManager::GetSimpleAudioVolume",
// "IAudioEndpointVolume::SetMasterVolumeLevelScalar", "IAudioEndpointVolume::GetMasterVolumeLevelScalar",
// "IAudioEndpointVolume::SetMute", "IAudioEndpointVolume::GetMute",
// "ISimpleAudioVolume::SetMasterVolume", "ISimpleAudioVolume::GetMasterVolume".
#pragma once

#include "platform/Com.h"

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
extern const PROPERTYKEY PKEY_Device_FriendlyName;

extern const CLSID CLSID_MMDeviceEnumerator;
extern const IID IID_IMMDeviceEnumerator;
extern const IID IID_IMMDeviceCollection;
extern const IID IID_IMMDevice;
extern const IID IID_IPropertyStore;
extern const IID IID_IAudioEndpointVolume;
extern const IID IID_IAudioSessionManager;
extern const IID IID_ISimpleAudioVolume;

struct IPropertyStore : IUnknown {
    // A missing property gives S_OK with VT_EMPTY.
    virtual HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) = 0;
};

struct IMMDevice : IUnknown {
    // IID_IAudioEndpointVolume or IID_IAudioSessionManager; AUDCLNT_E_DEVICE_INVALIDATED once
    // the endpoint is no longer active.
    virtual HRESULT Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** object) = 0;
    virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
    // The endpoint id in task memory (free with CoTaskMemFree).
    virtual HRESULT GetId(LPWSTR* id) = 0;
    virtual HRESULT GetState(DWORD* state) = 0;
};

struct IMMDeviceCollection : IUnknown {
    virtual HRESULT GetCount(UINT* count) = 0;
    virtual HRESULT Item(UINT index, IMMDevice** device) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
    // A snapshot of the endpoints of the flow whose state is in the mask.
    virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) = 0;
    // E_NOTFOUND when the flow has no default endpoint for the role.
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
};

struct IAudioEndpointVolume : IUnknown {
    virtual HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID context) = 0;
    virtual HRESULT GetMasterVolumeLevelScalar(float* level) = 0;
    virtual HRESULT SetMute(BOOL mute, LPCGUID context) = 0;
    virtual HRESULT GetMute(BOOL* mute) = 0;
};

struct ISimpleAudioVolume : IUnknown {
    virtual HRESULT SetMasterVolume(float level, LPCGUID context) = 0;
    virtual HRESULT GetMasterVolume(float* level) = 0;
};

struct IAudioSessionManager : IUnknown {
    // The volume of this process's default session on the endpoint.
    virtual HRESULT GetSimpleAudioVolume(LPCGUID sessionGuid, DWORD crossProcess, ISimpleAudioVolume** volume) = 0;
};

namespace kivsim::detail {
IUnknown* NewMMDeviceEnumerator();
}
