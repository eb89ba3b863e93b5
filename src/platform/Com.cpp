/*
 * Builds simulated COM objects from their class ids and manages the task memory that strings are
 * passed in, counting both while they live. A thread has to call CoInitializeEx before
 * CoCreateInstance builds anything for it; that state is per thread, while the three counters are
 * atomic and shared by the whole process. Task strings, BSTRs and the strings inside variants use
 * one allocator, so they all end in CoTaskMemFree.
 */
#include "platform/Com.h"

#include <cstdlib>
#include <cstring>

#include "platform/CoreAudio.h"
#include "platform/DirectShow.h"
#include "platform/DirectShowEnum.h"
#include "platform/Machine.h"
#include "platform/WideText.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

std::atomic<int> g_liveObjects{0};
std::atomic<int> g_liveAllocations{0};
std::atomic<int> g_initializations{0};

struct ThreadCom {
    int count = 0;
    DWORD mode = 0;
};
thread_local ThreadCom t_com;

// Task memory carries its size in front, so BSTRs can report their length.
struct BlockHeader {
    std::size_t size;
    // Brings the header to 16 bytes where size_t has 8, so the address after it keeps malloc's
    // 16-byte alignment.
    std::size_t pad;
};

}  // namespace

HRESULT CoInitializeEx(void*, DWORD coInit) {
    HRESULT injected = kivsim::detail::TakeHResult("CoInitializeEx");
    if (FAILED(injected)) return injected;
    DWORD mode = coInit & COINIT_APARTMENTTHREADED;
    // A thread set up with COINIT_APARTMENTTHREADED (mode 2) that asks for mode 0 is refused with
    // its count unchanged, so the refused call must not be paired with CoUninitialize. Once the
    // count is back at 0, either mode is accepted.
    if (t_com.count > 0 && t_com.mode != mode) return RPC_E_CHANGED_MODE;
    t_com.mode = mode;
    ++t_com.count;
    g_initializations.fetch_add(1);
    // S_FALSE is a success too and needs its own CoUninitialize.
    return t_com.count == 1 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (t_com.count <= 0) return;
    --t_com.count;
    g_initializations.fetch_sub(1);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    HRESULT injected = kivsim::detail::TakeHResult("CoCreateInstance");
    if (FAILED(injected)) return injected;
    if (t_com.count <= 0) return CO_E_NOTINITIALIZED;
    if (outer) return CLASS_E_NOAGGREGATION;
    // CLSCTX_LOCAL_SERVER alone (0x4 & 0x3 = 0) is turned away, while CLSCTX_ALL (0x17 & 0x3 = 3)
    // passes.
    if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
    IUnknown* made = nullptr;
    if (IsEqualGUID(clsid, CLSID_MMDeviceEnumerator)) made = kivsim::detail::NewMMDeviceEnumerator();
    else if (IsEqualGUID(clsid, CLSID_SystemDeviceEnum)) made = kivsim::detail::NewSystemDeviceEnum();
    else if (IsEqualGUID(clsid, CLSID_FilterGraph)) made = kivsim::detail::NewFilterGraph();
    else if (IsEqualGUID(clsid, CLSID_CaptureGraphBuilder2)) made = kivsim::detail::NewCaptureGraphBuilder();
    else if (IsEqualGUID(clsid, CLSID_SampleGrabber)) made = kivsim::detail::NewSampleGrabber();
    else return REGDB_E_CLASSNOTREG;
    // The new object starts with one reference and a successful query adds the caller's. The
    // Release below then leaves 1; after a failed query it reaches 0 and the object deletes
    // itself.
    HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
}

void* CoTaskMemAlloc(std::size_t size) {
    auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (!block) return nullptr;
    block->size = size;
    g_liveAllocations.fetch_add(1);
    return block + 1;
}

void CoTaskMemFree(void* memory) {
    if (!memory) return;
    g_liveAllocations.fetch_sub(1);
    std::free(static_cast<BlockHeader*>(memory) - 1);
}

void PropVariantInit(PROPVARIANT* value) {
    if (value) std::memset(value, 0, sizeof(*value));
}

HRESULT PropVariantClear(PROPVARIANT* value) {
    if (!value) return E_INVALIDARG;
    if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
    else if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
    // Zeroing sets vt to VT_EMPTY, so clearing the same value twice frees its string only once.
    PropVariantInit(value);
    return S_OK;
}

void VariantInit(VARIANT* value) {
    if (value) std::memset(value, 0, sizeof(*value));
}

HRESULT VariantClear(VARIANT* value) {
    if (!value) return E_INVALIDARG;
    if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
    VariantInit(value);
    return S_OK;
}

BSTR SysAllocString(LPCOLESTR text) {
    if (!text) return nullptr;
    return kivsim::detail::TaskString(text);
}

void SysFreeString(BSTR text) { CoTaskMemFree(text); }

namespace kivsim {

int LiveComObjects() { return g_liveObjects.load(); }
int LiveComAllocations() { return g_liveAllocations.load(); }
int ComInitializations() { return g_initializations.load(); }
int ComInitializationsOfThisThread() { return t_com.count; }

namespace detail {

void CountComObject(int delta) { g_liveObjects.fetch_add(delta); }

LPWSTR TaskString(const WCHAR* text) {
    std::size_t n = WideLength(text);
    // One unit more than the text, for the terminator: "abc" takes 4.
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
    if (!copy) return nullptr;
    if (n) std::memcpy(copy, text, n * sizeof(WCHAR));
    copy[n] = 0;
    return copy;
}

}  // namespace detail

}  // namespace kivsim
