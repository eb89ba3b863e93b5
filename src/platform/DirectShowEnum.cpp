#include "platform/DirectShowEnum.h"

#include <string>
#include <vector>

#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/WideText.h"

// Ids of our own; nothing outside this process reads them.
const CLSID CLSID_SystemDeviceEnum = {0x6B697611, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x11}};
const CLSID CLSID_VideoInputDeviceCategory = {
    0x6B697612, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x12}};
const IID IID_ICreateDevEnum = {0x6B697613, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x13}};
const IID IID_IEnumMoniker = {0x6B697614, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x14}};
const IID IID_IMoniker = {0x6B697615, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x15}};
const IID IID_IPropertyBag = {0x6B697616, 0x4453, 0x4556, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x00, 0x16}};

namespace {

using kivsim::Camera;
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
        if (!property || !property->has_value()) return E_FAIL;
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
    explicit Moniker(Camera camera) : ComObject(IID_IMoniker), m_camera(std::move(camera)) {}

    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        HRESULT hr = TakeHResult("IMoniker::BindToStorage");
        if (FAILED(hr)) return hr;
        if (m_camera.bindFails) return E_FAIL;
        if (!IsEqualGUID(iid, IID_IPropertyBag)) return E_NOINTERFACE;
        *object = static_cast<IPropertyBag*>(new PropertyBag(m_camera));
        return S_OK;
    }

private:
    Camera m_camera;
};

class MonikerList final : public ComObject<IEnumMoniker> {
public:
    explicit MonikerList(std::vector<Camera> cameras) : ComObject(IID_IEnumMoniker), m_cameras(std::move(cameras)) {}

    HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
        if (!monikers || (count > 1 && !fetched)) return E_POINTER;
        if (fetched) *fetched = 0;
        HRESULT hr = TakeHResult("IEnumMoniker::Next");
        if (FAILED(hr)) return hr;
        ULONG given = 0;
        while (given < count && m_next < m_cameras.size()) monikers[given++] = new Moniker(m_cameras[m_next++]);
        if (fetched) *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        m_next = 0;
        return S_OK;
    }

private:
    std::vector<Camera> m_cameras;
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
        if (!IsEqualGUID(category, CLSID_VideoInputDeviceCategory)) return S_FALSE;
        std::vector<Camera> cameras = kivsim::Cameras();
        if (cameras.empty()) return S_FALSE;
        *enumerator = new MonikerList(std::move(cameras));
        return S_OK;
    }
};

}  // namespace

namespace kivsim::detail {
IUnknown* NewSystemDeviceEnum() { return new SystemDeviceEnum(); }
}  // namespace kivsim::detail
