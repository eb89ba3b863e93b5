// The DirectShow device enumeration our camera code makes: the system device enumerator, the
// video input category's monikers and their property bags ("Description", "FriendlyName",
// "DevicePath"), as a view over the device registry.
// Failure injection: "ICreateDevEnum::CreateClassEnumerator", "IEnumMoniker::Next",
// "IMoniker::BindToStorage", "IPropertyBag::Read".
#pragma once

#include "platform/Com.h"

struct IBindCtx;
struct IErrorLog;

extern const CLSID CLSID_SystemDeviceEnum;
extern const CLSID CLSID_VideoInputDeviceCategory;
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
};

struct IEnumMoniker : IUnknown {
    virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
    virtual HRESULT Reset() = 0;
};

struct ICreateDevEnum : IUnknown {
    // S_FALSE and no enumerator when the category has no device.
    virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD flags) = 0;
};

namespace kivsim::detail {
IUnknown* NewSystemDeviceEnum();
}
