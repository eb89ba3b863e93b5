// The DirectShow device enumeration our capture code makes: the system device enumerator, the
// video and audio input categories' monikers and their property bags ("Description",
// "FriendlyName", "DevicePath"), as a view over the device registry. The audio input category
// lists the active microphones of the Core Audio view, in the same order, each under its
// friendly name cut to 31 characters as the wave layer names it; a moniker binds to the
// device's source filter (DirectShow.h).
// Failure injection: "ICreateDevEnum::CreateClassEnumerator", "IEnumMoniker::Next",
// "IMoniker::BindToStorage", "IMoniker::BindToObject", "IPropertyBag::Read".
#pragma once

#include "platform/Com.h"

struct IBindCtx;
struct IErrorLog;

extern const CLSID CLSID_SystemDeviceEnum;
extern const CLSID CLSID_VideoInputDeviceCategory;
extern const CLSID CLSID_AudioInputDeviceCategory;
extern const IID IID_ICreateDevEnum;
extern const IID IID_IEnumMoniker;
extern const IID IID_IMoniker;
extern const IID IID_IPropertyBag;

struct IPropertyBag : IUnknown {
    // VT_BSTR into a VARIANT the caller clears; E_FAIL for a property the device lacks.
    virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
};

struct IMoniker : IUnknown {
    virtual HRESULT BindToStorage(IBindCtx* context, IMoniker* left, REFIID iid, void** object) = 0;
    // The device's filter (IID_IBaseFilter).
    virtual HRESULT BindToObject(IBindCtx* context, IMoniker* left, REFIID iid, void** object) = 0;
};

struct IEnumMoniker : IUnknown {
    virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
    virtual HRESULT Reset() = 0;
};

struct ICreateDevEnum : IUnknown {
    // S_FALSE and no enumerator when the category has no device.
    virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD flags) = 0;
};

// How many characters of a microphone's name its audio input moniker shows.
constexpr int kAudioInputNameLength = 31;

namespace kivsim::detail {
IUnknown* NewSystemDeviceEnum();
}
