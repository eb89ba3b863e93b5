/*
 * Answers audio endpoint calls with small COM objects that mostly hold just an endpoint id and
 * look it up in the device registry on each use. Control runs from Enumerator to a Collection or a
 * Device, and from a Device to its PropertyStore, EndpointVolume or SessionManager, which in turn
 * makes a SessionVolume. Volume and mute live in the registry, so separate controls of one
 * endpoint see each other's changes. An object can outlive its endpoint, and its calls then report
 * the loss. Each object is handed out with one reference, which the caller must release.
 */
#include "platform/CoreAudio.h"

#include <string>
#include <vector>

#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/WideText.h"

// Ids of our own; nothing outside this process reads them.
const CLSID CLSID_MMDeviceEnumerator = {0x6B697601, 0x4341, 0x4D4D, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x01}};
const IID IID_IMMDeviceEnumerator = {0x6B697602, 0x4341, 0x4D4D, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x02}};
const IID IID_IMMDeviceCollection = {0x6B697603, 0x4341, 0x4D4D, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x03}};
const IID IID_IMMDevice = {0x6B697604, 0x4341, 0x4D4D, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x04}};
const IID IID_IPropertyStore = {0x6B697605, 0x4341, 0x4D4D, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x05}};
const IID IID_IAudioEndpointVolume = {0x6B697606, 0x4341, 0x4D4D, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x06}};
const IID IID_IAudioSessionManager = {0x6B697607, 0x4341, 0x4D4D, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x07}};
const IID IID_ISimpleAudioVolume = {0x6B697608, 0x4341, 0x4D4D, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x08}};
const PROPERTYKEY PKEY_Device_FriendlyName = {
    {0x6B697609, 0x4341, 0x4D4D, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x09}}, 14};

namespace {

using kivsim::AudioEndpoint;
using kivsim::detail::ComObject;
using kivsim::detail::TakeHResult;
using kivsim::detail::UpdateActiveEndpoint;

// Both ends are allowed. NaN fails both comparisons and so counts as invalid.
bool ValidLevel(float level) { return level >= 0.0f && level <= 1.0f; }

// Runs `fn` on the endpoint while it is active; a control of an endpoint that is gone answers
// that its device is invalidated.
template <class Fn>
HRESULT OnActiveEndpoint(const std::string& id, Fn fn) {
    return UpdateActiveEndpoint(id, fn) ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
}

// Controls the endpoint's own volume and mute, which are kept apart from the sessionVolume that
// SessionVolume changes. The event context passed to the setters is ignored.
class EndpointVolume final : public ComObject<IAudioEndpointVolume> {
public:
    explicit EndpointVolume(std::string id) : ComObject(IID_IAudioEndpointVolume), m_id(std::move(id)) {}

    HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID) override {
        HRESULT hr = TakeHResult("IAudioEndpointVolume::SetMasterVolumeLevelScalar");
        if (FAILED(hr)) return hr;
        // The range is tested before the endpoint, so a level of 1.5 gives E_INVALIDARG even when
        // the device is gone, and the stored volume stays as it was.
        if (!ValidLevel(level)) return E_INVALIDARG;
        return OnActiveEndpoint(m_id, [&](AudioEndpoint& e) { e.volume = level; });
    }
    HRESULT GetMasterVolumeLevelScalar(float* level) override {
        HRESULT hr = TakeHResult("IAudioEndpointVolume::GetMasterVolumeLevelScalar");
        if (FAILED(hr)) return hr;
        if (!level) return E_POINTER;
        // The result is written only inside the lambda. When the endpoint is not active the
        // caller's variable is left alone, so the HRESULT has to be checked before the level is
        // read.
        return OnActiveEndpoint(m_id, [&](AudioEndpoint& e) { *level = e.volume; });
    }
    HRESULT SetMute(BOOL mute, LPCGUID) override {
        HRESULT hr = TakeHResult("IAudioEndpointVolume::SetMute");
        if (FAILED(hr)) return hr;
        // A BOOL may carry any nonzero value: 5 is stored as muted, and GetMute later answers
        // TRUE, not 5.
        return OnActiveEndpoint(m_id, [&](AudioEndpoint& e) { e.mute = mute != FALSE; });
    }
    HRESULT GetMute(BOOL* mute) override {
        HRESULT hr = TakeHResult("IAudioEndpointVolume::GetMute");
        if (FAILED(hr)) return hr;
        if (!mute) return E_POINTER;
        return OnActiveEndpoint(m_id, [&](AudioEndpoint& e) { *mute = e.mute ? TRUE : FALSE; });
    }

private:
    std::string m_id;
};

// Works like EndpointVolume but on sessionVolume: setting 0.5 here leaves the endpoint's volume
// untouched.
class SessionVolume final : public ComObject<ISimpleAudioVolume> {
public:
    explicit SessionVolume(std::string id) : ComObject(IID_ISimpleAudioVolume), m_id(std::move(id)) {}

    HRESULT SetMasterVolume(float level, LPCGUID) override {
        HRESULT hr = TakeHResult("ISimpleAudioVolume::SetMasterVolume");
        if (FAILED(hr)) return hr;
        if (!ValidLevel(level)) return E_INVALIDARG;
        return OnActiveEndpoint(m_id, [&](AudioEndpoint& e) { e.sessionVolume = level; });
    }
    HRESULT GetMasterVolume(float* level) override {
        HRESULT hr = TakeHResult("ISimpleAudioVolume::GetMasterVolume");
        if (FAILED(hr)) return hr;
        if (!level) return E_POINTER;
        return OnActiveEndpoint(m_id, [&](AudioEndpoint& e) { *level = e.sessionVolume; });
    }

private:
    std::string m_id;
};

class SessionManager final : public ComObject<IAudioSessionManager> {
public:
    explicit SessionManager(std::string id) : ComObject(IID_IAudioSessionManager), m_id(std::move(id)) {}

    // The session GUID and the cross-process flag are ignored, so every control made for one
    // endpoint works on the same sessionVolume.
    HRESULT GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume** volume) override {
        if (!volume) return E_POINTER;
        *volume = nullptr;
        HRESULT hr = TakeHResult("IAudioSessionManager::GetSimpleAudioVolume");
        if (FAILED(hr)) return hr;
        // The empty lambda changes nothing; the call serves as a test that the endpoint is active.
        // It holds no claim on the endpoint, so the new control repeats the test in each of its
        // own calls.
        if (!kivsim::detail::UpdateActiveEndpoint(m_id, [](AudioEndpoint&) {})) return AUDCLNT_E_DEVICE_INVALIDATED;
        *volume = new SessionVolume(m_id);
        return S_OK;
    }

private:
    std::string m_id;
};

// Holds the name as it was when the store was opened; a later change in the registry does not
// reach it. An empty optional stands for an endpoint without a friendly name.
class PropertyStore final : public ComObject<IPropertyStore> {
public:
    explicit PropertyStore(std::optional<std::u16string> name) : ComObject(IID_IPropertyStore), m_name(std::move(name)) {}

    HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
        if (!value) return E_POINTER;
        // Done before the injected failure is taken, so the caller gets an empty value even then.
        // The old contents are overwritten, not freed: a value that still owns a string must go
        // through PropVariantClear first.
        PropVariantInit(value);
        HRESULT hr = TakeHResult("IPropertyStore::GetValue");
        if (FAILED(hr)) return hr;
        if (IsEqualGUID(key.fmtid, PKEY_Device_FriendlyName.fmtid) && key.pid == PKEY_Device_FriendlyName.pid &&
            m_name) {
            // The type tag is what makes PropVariantClear free the string, which belongs to the
            // caller from here on.
            value->vt = VT_LPWSTR;
            value->pwszVal = kivsim::detail::TaskString(m_name->c_str());
        }
        return S_OK;
    }

private:
    std::optional<std::u16string> m_name;
};

// Stays usable after its endpoint has gone, but the methods then answer differently: Activate
// gives AUDCLNT_E_DEVICE_INVALIDATED, OpenPropertyStore E_NOTFOUND and GetState
// DEVICE_STATE_NOTPRESENT, while GetId still returns the stored id.
class Device final : public ComObject<IMMDevice> {
public:
    explicit Device(std::string id) : ComObject(IID_IMMDevice), m_id(std::move(id)) {}

    HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        HRESULT hr = TakeHResult("IMMDevice::Activate");
        if (FAILED(hr)) return hr;
        // Comes before the interface id is looked at, so an inactive endpoint answers invalidated
        // even for an interface that would otherwise give E_NOINTERFACE.
        if (!kivsim::detail::UpdateActiveEndpoint(m_id, [](AudioEndpoint&) {})) return AUDCLNT_E_DEVICE_INVALIDATED;
        // The caller reads the void pointer back as the interface it asked for, so the object is
        // cast to exactly that interface before its type is lost.
        if (IsEqualGUID(iid, IID_IAudioEndpointVolume)) {
            *object = static_cast<IAudioEndpointVolume*>(new EndpointVolume(m_id));
            return S_OK;
        }
        if (IsEqualGUID(iid, IID_IAudioSessionManager)) {
            *object = static_cast<IAudioSessionManager*>(new SessionManager(m_id));
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
        if (!store) return E_POINTER;
        *store = nullptr;
        HRESULT hr = TakeHResult("IMMDevice::OpenPropertyStore");
        if (FAILED(hr)) return hr;
        // Unlike Activate, this asks only that the registry knows the endpoint, not that it is
        // active, so a disabled device can still be named.
        std::optional<AudioEndpoint> e = kivsim::FindAudioEndpoint(m_id);
        if (!e) return E_NOTFOUND;
        std::optional<std::u16string> name;
        if (e->hasFriendlyName) name = AnsiToWide(e->name);
        *store = new PropertyStore(std::move(name));
        return S_OK;
    }
    // The wide text is a temporary that lives until the end of the statement, by which time
    // TaskString has copied it. A failed copy leaves the id null and gives E_OUTOFMEMORY.
    HRESULT GetId(LPWSTR* id) override {
        if (!id) return E_POINTER;
        *id = nullptr;
        HRESULT hr = TakeHResult("IMMDevice::GetId");
        if (FAILED(hr)) return hr;
        *id = kivsim::detail::TaskString(AnsiToWide(m_id).c_str());
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    // Takes no injected failure, and an unknown endpoint is a successful answer, not an error.
    HRESULT GetState(DWORD* state) override {
        if (!state) return E_POINTER;
        std::optional<AudioEndpoint> e = kivsim::FindAudioEndpoint(m_id);
        *state = e ? e->state : DEVICE_STATE_NOTPRESENT;
        return S_OK;
    }

private:
    std::string m_id;
};

// The list of ids is fixed when the collection is made, so the count and the indexes stay stable
// while devices come and go. A listed endpoint may therefore be gone by the time its Device is
// used.
class Collection final : public ComObject<IMMDeviceCollection> {
public:
    explicit Collection(std::vector<std::string> ids) : ComObject(IID_IMMDeviceCollection), m_ids(std::move(ids)) {}

    HRESULT GetCount(UINT* count) override {
        if (!count) return E_POINTER;
        HRESULT hr = TakeHResult("IMMDeviceCollection::GetCount");
        if (FAILED(hr)) return hr;
        *count = static_cast<UINT>(m_ids.size());
        return S_OK;
    }
    HRESULT Item(UINT index, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        HRESULT hr = TakeHResult("IMMDeviceCollection::Item");
        if (FAILED(hr)) return hr;
        // With 3 ids the indexes 0 to 2 are valid and 3 is refused; an empty collection refuses
        // every index. Each accepted call makes a new Device, so asking twice for one index gives
        // two separate objects.
        if (index >= m_ids.size()) return E_INVALIDARG;
        *device = new Device(m_ids[index]);
        return S_OK;
    }

private:
    std::vector<std::string> m_ids;
};

class Enumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    Enumerator() : ComObject(IID_IMMDeviceEnumerator) {}

    HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) override {
        if (!devices) return E_POINTER;
        *devices = nullptr;
        HRESULT hr = TakeHResult("IMMDeviceEnumerator::EnumAudioEndpoints");
        if (FAILED(hr)) return hr;
        // State bits outside the known four are refused: 0x1F leaves 0x10 after the masking. A
        // mask of 0 passes this test, and eAll is a valid flow here.
        if (flow < eRender || flow > eAll || (stateMask & ~DEVICE_STATEMASK_ALL)) return E_INVALIDARG;
        *devices = new Collection(kivsim::detail::EndpointIds(flow, stateMask));
        return S_OK;
    }
    HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        HRESULT hr = TakeHResult("IMMDeviceEnumerator::GetDefaultAudioEndpoint");
        if (FAILED(hr)) return hr;
        // eAll is refused, unlike in EnumAudioEndpoints, because a default endpoint belongs to one
        // direction.
        if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
        std::string id = kivsim::DefaultAudioEndpoint(flow, role);
        // An empty id means there is no default; stopping here keeps a Device without an id from
        // being made.
        if (id.empty()) return E_NOTFOUND;
        *device = new Device(id);
        return S_OK;
    }
};

}  // namespace

namespace kivsim::detail {
// The reference the object is born with goes to CoCreateInstance, which drops it after its query.
IUnknown* NewMMDeviceEnumerator() { return new Enumerator(); }
}  // namespace kivsim::detail
