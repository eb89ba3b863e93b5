// A small COM: IUnknown with reference counts, per-thread CoInitializeEx counting, creation of
// the classes our code creates, task memory, and the variant records that property reads fill.
// Failure injection: "CoInitializeEx", "CoCreateInstance".
#pragma once

#include <atomic>

#include "platform/WinTypes.h"

using VARTYPE = WORD;
using BSTR = WCHAR*;
using LPCOLESTR = const WCHAR*;
using LPCGUID = const GUID*;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr DWORD STGM_READ = 0x0;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_LPWSTR = 31;

extern const IID IID_IUnknown;

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// Releases an interface pointer once and clears it.
template <class T>
void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// Owns one reference to an interface and releases it when reset, refilled or destroyed. The
// calls that hand out a reference (creation, QueryInterface, FindInterface, BindToObject) fill
// Put(), which drops the reference held before.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            Reset();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }
    ~ComPtr() { Reset(); }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** Put() {
        Reset();
        return &m_p;
    }
    // Put() as the untyped out-parameter the creation and query calls take.
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    void Reset() { SafeRelease(m_p); }

private:
    T* m_p = nullptr;
};

HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();
// Needs COM initialised on the calling thread (else CO_E_NOTINITIALIZED); REGDB_E_CLASSNOTREG
// for a class the machine does not offer.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);

void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* memory);

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LPWSTR pwszVal;
        BSTR bstrVal;
        ULONGLONG uhVal;
    };
};
void PropVariantInit(PROPVARIANT* value);
HRESULT PropVariantClear(PROPVARIANT* value);

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        BSTR bstrVal;
        ULONGLONG ullVal;
    };
};
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);

BSTR SysAllocString(LPCOLESTR text);
void SysFreeString(BSTR text);

namespace kivsim {

// COM objects alive now (made by the stand-ins and not yet released to zero).
int LiveComObjects();
// Task-memory blocks and strings handed out and not yet freed.
int LiveComAllocations();
// Successful CoInitializeEx calls not yet balanced by CoUninitialize: in the whole process, and
// on the calling thread.
int ComInitializations();
int ComInitializationsOfThisThread();

namespace detail {

void CountComObject(int delta);

// Base of every simulated COM object: one interface, reference counted, counted while alive.
template <class Interface>
class ComObject : public Interface {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, m_iid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refs.fetch_add(1) + 1; }
    ULONG Release() override {
        ULONG left = m_refs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    explicit ComObject(const IID& iid) : m_iid(iid) { CountComObject(+1); }
    ~ComObject() override { CountComObject(-1); }

private:
    const IID& m_iid;
    std::atomic<ULONG> m_refs{1};
};

// Copies a text into task memory (what GetId and property reads hand out).
LPWSTR TaskString(const WCHAR* text);

}  // namespace detail

}  // namespace kivsim
