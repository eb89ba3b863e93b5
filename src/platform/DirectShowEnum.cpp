/*
 * Answers device enumeration requests from the simulated machine's registry. SystemDeviceEnum
 * turns the cameras or the active microphones into a list of DeviceEntry records, MonikerList
 * steps through that list, and each Moniker it makes takes a copy of one record. From the moniker
 * a caller reads properties through a PropertyBag or gets the source filter for the entry's key.
 * The list holds records of its own, so an enumerator goes on with the devices found when it was
 * made, and a moniker does not need its enumerator to stay alive.
 */
#include "platform/DirectShowEnum.h"

#include <string>
#include <vector>

#include "platform/DeviceRegistry.h"
#include "platform/DirectShow.h"
#include "platform/Machine.h"
#include "platform/WideText.h"

// Ids of our own; nothing outside this process reads them.
const CLSID CLSID_SystemDeviceEnum = {0x6B697611, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x11}};
const CLSID CLSID_VideoInputDeviceCategory = {
    0x6B697612, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x12}};
const CLSID CLSID_AudioInputDeviceCategory = {
    0x6B697617, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x17}};
const IID IID_ICreateDevEnum = {0x6B697613, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x13}};
const IID IID_IEnumMoniker = {0x6B697614, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x14}};
const IID IID_IMoniker = {0x6B697615, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x15}};
const IID IID_IPropertyBag = {0x6B697616, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x16}};

namespace {

using kivsim::Camera;

// One device of a category: its properties as a camera record, and the key its filter binds.
struct DeviceEntry {
    Camera properties;
    bool audio = false;
    std::string key;  // endpoint id (audio) or device path or name (video)
};

// The name as the audio input category shows it: cut to its first 31 characters.
std::string AudioInputName(const std::string& name) {
    // The cut is counted in UTF-16 units, not in bytes of the narrow string, hence the conversion
    // both ways. A 40-character name loses its last 9, while one of 31 or fewer passes whole.
    std::u16string wide = AnsiToWide(name);
    if (wide.size() > static_cast<size_t>(kAudioInputNameLength)) wide.resize(kAudioInputNameLength);
    return WideToAnsi(wide);
}
using kivsim::detail::ComObject;
using kivsim::detail::TakeHResult;

class PropertyBag final : public ComObject<IPropertyBag> {
public:
    explicit PropertyBag(Camera camera) : ComObject(IID_IPropertyBag), m_camera(std::move(camera)) {}

    HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        if (!name || !value) return E_POINTER;
        HRESULT hr = TakeHResult("IPropertyBag::Read");
        if (FAILED(hr)) return hr;
        std::string key = WideToAnsi(name);
        const std::optional<std::string>* property = nullptr;
        if (key == "Description") property = &m_camera.description;
        else if (key == "FriendlyName") property = &m_camera.friendlyName;
        else if (key == "DevicePath") property = &m_camera.devicePath;
        // An unknown property name and a property the device lacks fail alike, and `value` keeps
        // what it held. A property that is present but empty still succeeds, with an empty string.
        if (!property || !property->has_value()) return E_FAIL;
        // Releases whatever the VARIANT held, so callers must pass an initialised one. The string
        // set below is a fresh allocation that the caller's own VariantClear frees.
        VariantClear(value);
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(AnsiToWide(**property).c_str());
        return S_OK;
    }

private:
    Camera m_camera;
};

class Moniker final : public ComObject<IMoniker> {
public:
    explicit Moniker(DeviceEntry device)
        : ComObject(IID_IMoniker), m_camera(std::move(device.properties)), m_audio(device.audio),
          m_key(std::move(device.key)) {}

    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        HRESULT hr = TakeHResult("IMoniker::BindToStorage");
        if (FAILED(hr)) return hr;
        // A device marked this way is still listed by the enumerator; the failure shows only when
        // its moniker is bound, here or in BindToObject.
        if (m_camera.bindFails) return E_FAIL;
        if (!IsEqualGUID(iid, IID_IPropertyBag)) return E_NOINTERFACE;
        *object = static_cast<IPropertyBag*>(new PropertyBag(m_camera));
        return S_OK;
    }

    // The category that produced the entry decides the kind of filter: m_audio picks the factory,
    // and m_key tells that factory which device to open.
    HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        HRESULT hr = TakeHResult("IMoniker::BindToObject");
        if (FAILED(hr)) return hr;
        if (m_camera.bindFails) return E_FAIL;
        if (!IsEqualGUID(iid, IID_IBaseFilter)) return E_NOINTERFACE;
        *object = m_audio ? kivsim::detail::NewAudioSourceFilter(m_key) : kivsim::detail::NewVideoSourceFilter(m_key);
        return S_OK;
    }

private:
    Camera m_camera;
    bool m_audio = false;
    std::string m_key;
};

class MonikerList final : public ComObject<IEnumMoniker> {
public:
    explicit MonikerList(std::vector<DeviceEntry> cameras)
        : ComObject(IID_IEnumMoniker), m_cameras(std::move(cameras)) {}

    HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
        // `fetched` may be left out only when at most one moniker is asked for, since a larger
        // request could not tell how many slots were filled.
        if (!monikers || (count > 1 && !fetched)) return E_POINTER;
        if (fetched) *fetched = 0;
        HRESULT hr = TakeHResult("IEnumMoniker::Next");
        if (FAILED(hr)) return hr;
        ULONG given = 0;
        while (given < count && m_next < m_cameras.size()) monikers[given++] = new Moniker(m_cameras[m_next++]);
        if (fetched) *fetched = given;
        // With three devices and a count of 2, the first call gives two monikers and S_OK, the
        // second gives one and S_FALSE. S_FALSE can therefore still carry monikers to release, and
        // slots beyond `given` are left untouched.
        return given == count ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        m_next = 0;
        return S_OK;
    }

private:
    std::vector<DeviceEntry> m_cameras;
    std::size_t m_next = 0;
};

class SystemDeviceEnum final : public ComObject<ICreateDevEnum> {
public:
    SystemDeviceEnum() : ComObject(IID_ICreateDevEnum) {}

    HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD) override {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        HRESULT hr = TakeHResult("ICreateDevEnum::CreateClassEnumerator");
        if (FAILED(hr)) return hr;
        std::vector<DeviceEntry> devices;
        if (IsEqualGUID(category, CLSID_VideoInputDeviceCategory)) {
            for (Camera& camera : kivsim::Cameras()) {
                // The key falls back from device path to friendly name to description, then to an
                // empty string. It has to be worked out before the next line moves the camera
                // record away.
                std::string key = camera.devicePath.value_or(camera.friendlyName.value_or(camera.description.value_or("")));
                devices.push_back({std::move(camera), false, std::move(key)});
            }
        } else if (IsEqualGUID(category, CLSID_AudioInputDeviceCategory)) {
            for (const kivsim::AudioEndpoint& e : kivsim::AudioEndpoints()) {
                if (e.flow != eCapture || e.state != DEVICE_STATE_ACTIVE) continue;
                DeviceEntry device;
                // Only the friendly name is filled in here; description and device path are left
                // as the record's defaults.
                device.properties.friendlyName = AudioInputName(e.name);
                device.audio = true;
                // The full endpoint id is the key, so two microphones whose names agree in their
                // first 31 characters still bind to their own filters.
                device.key = e.id;
                devices.push_back(std::move(device));
            }
        }
        // A category that is not one of the two above ends here as well. S_FALSE counts as success
        // for SUCCEEDED, so callers must test the result for S_OK or the pointer for null.
        if (devices.empty()) return S_FALSE;
        *enumerator = new MonikerList(std::move(devices));
        return S_OK;
    }
};

}  // namespace

namespace kivsim::detail {
IUnknown* NewSystemDeviceEnum() { return new SystemDeviceEnum(); }
}  // namespace kivsim::detail
