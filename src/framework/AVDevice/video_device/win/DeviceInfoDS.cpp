/*
 * Lists video capture devices through the DirectShow system device enumerator and gives each a
 * zero-based number, a name and a unique id. The constructor joins COM and Init creates the
 * enumerator, so Create returns an object only once both have run. Counting and lookup share one
 * walk, GetDeviceInfo, which rebuilds the category enumerator on each pass, filters unwanted
 * entries and returns how many it listed. The public queries hold the mutex around that walk
 * because it replaces the enumerator kept in the object.
 */
#include "framework/AVDevice/video_device/win/DeviceInfoDS.h"

#include <cstring>

#include "common/KIVLog.h"
#include "platform/WideText.h"

namespace webrtc::videocapturemodule {

namespace {

// Counted in characters without the terminating zero; a longer product id is refused, not cut.
constexpr std::size_t kMaxProductIdLength = 128;
// The tag is searched for with case respected, the adapter name is a prefix compared without case,
// and the recorder must match the whole name exactly.
constexpr char16_t kVfwTag[] = u"(VFW)";
constexpr char16_t kCameraAdapter[] = u"Google Camera Adapter";
constexpr char16_t kScreenRecorder[] = u"screen-capture-recorder";

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Whether `text` begins with `prefix`, ASCII letters compared without case.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    }
    return true;
}

// Reads one property of the bag as text; false when the device lacks it.
bool ReadText(IPropertyBag* bag, const char16_t* name, std::u16string& text) {
    VARIANT value;
    // Gives VariantClear a valid variant to work on even when Read fails and stores nothing.
    VariantInit(&value);
    HRESULT hr = bag->Read(name, &value, nullptr);
    bool ok = SUCCEEDED(hr) && value.vt == VT_BSTR;
    // The text is copied before VariantClear frees the string it came from.
    if (ok) text.assign(value.bstrVal, WideLength(value.bstrVal));
    VariantClear(&value);
    return ok;
}

}  // namespace

DeviceInfoDS* DeviceInfoDS::Create(int32_t) {
    // The caller owns the result. When Init fails the destructor still runs, so COM is left again
    // if this object entered it.
    auto* info = new DeviceInfoDS();
    if (info->Init() != 0) {
        delete info;
        return nullptr;
    }
    return info;
}

DeviceInfoDS::DeviceInfoDS() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        // Another apartment model was chosen on this thread before; it stays ours to leave.
        m_CoUninitializeIsRequired = false;
        if (hr == RPC_E_CHANGED_MODE) {
            KIV_LOG(1,
                    "VideoCaptureWindowsDSInfo::VideoCaptureWindowsDSInfo CoInitializeEx(NULL, "
                    "COINIT_APARTMENTTHREADED) => RPC_E_CHANGED_MODE, error 0x%x",
                    static_cast<unsigned>(hr));
        }
    }
}

DeviceInfoDS::~DeviceInfoDS() {
    // Interface pointers must go before CoUninitialize, which may unload the code behind them.
    // That call balances the constructor's CoInitializeEx, and COM counts those per thread.
    SafeRelease(m_dsMonikerDevEnum);
    SafeRelease(m_dsDevEnum);
    if (m_CoUninitializeIsRequired) CoUninitialize();
}

int32_t DeviceInfoDS::Init() {
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                  IID_ICreateDevEnum, reinterpret_cast<void**>(&m_dsDevEnum));
    if (hr != S_OK) {
        KIV_LOG(1, "Failed to create CLSID_SystemDeviceEnum, error 0x%x", static_cast<unsigned>(hr));
        return -1;
    }
    return 0;
}

uint32_t DeviceInfoDS::NumberOfDevices() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string name;
    std::string id;
    return static_cast<uint32_t>(GetDeviceInfo(0, name, id, nullptr, 0));
}

int32_t DeviceInfoDS::GetDeviceName(int32_t deviceNumber, std::string& deviceName, std::string& deviceUniqueId,
                                    char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int32_t result =
        GetDeviceInfo(deviceNumber, deviceName, deviceUniqueId, productUniqueIdUTF8, productUniqueIdUTF8Length);
    // The walk returns the count, so a number is found when it is below it: with 3 devices, 2 < 3
    // succeeds and 3 < 3 gives -1. The screen capture number passes as -1 < 0.
    return deviceNumber < result ? 0 : -1;
}

// Takes no lock itself: the callers already hold m_mutex, and std::mutex cannot be locked twice by
// one thread.
int32_t DeviceInfoDS::GetDeviceInfo(int32_t deviceNumber, std::string& deviceName, std::string& deviceUniqueId,
                                    char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length) {
    if (deviceNumber == -1) {
        deviceName = kScreenCaptureName;
        deviceUniqueId = kScreenCaptureName;
        return 0;
    }
    SafeRelease(m_dsMonikerDevEnum);
    if (!m_dsDevEnum) return 0;
    HRESULT hr = m_dsDevEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &m_dsMonikerDevEnum, 0);
    // An empty category yields S_FALSE, a success code without an enumerator, so testing FAILED
    // here would let a null pointer through.
    if (hr != S_OK) {
        SafeRelease(m_dsMonikerDevEnum);
        return 0;
    }
    m_dsMonikerDevEnum->Reset();
    ULONG fetched = 0;
    IMoniker* moniker = nullptr;
    int32_t index = 0;
    while (m_dsMonikerDevEnum->Next(1, &moniker, &fetched) == S_OK) {
        IPropertyBag* bag = nullptr;
        hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag));
        // A device that cannot be bound takes no number, so later devices move up by one.
        if (FAILED(hr)) {
            SafeRelease(moniker);
            continue;
        }
        std::u16string name;
        bool named = ReadText(bag, u"Description", name) || ReadText(bag, u"FriendlyName", name);
        bool skip = !named;
        if (named && name.find(kVfwTag) != std::u16string::npos &&
            StartsWithNoCase(name, kCameraAdapter)) {
            skip = true;  // the VFW face of a virtual adapter that is listed under its own name too
        }
        if (!skip && name == kScreenRecorder) {
            KIV_LOG(1, "Ignore screen - capture - recorder");
            skip = true;
        }
        if (!skip) {
            // The walk goes on after the match because the return value must be the full count.
            if (index == deviceNumber) {
                deviceName = WideToAnsi(name);
                std::u16string path;
                if (!ReadText(bag, u"DevicePath", path)) {
                    // Without a path the name doubles as the id, and the product id buffer is not
                    // touched.
                    deviceUniqueId = deviceName;
                    KIV_LOG(1, "Failed to get deviceUniqueIdUTF8 using deviceNameUTF8\n");
                } else {
                    deviceUniqueId = WideToAnsi(path);
                    if (deviceUniqueId.empty()) {
                        KIV_LOG(1, "Failed to convert device name to Ansi. %d\n", static_cast<int>(GetLastError()));
                        // This return bypasses the releases at the end of the loop body, so both
                        // pointers are released here.
                        SafeRelease(bag);
                        SafeRelease(moniker);
                        return -1;
                    }
                    if (productUniqueIdUTF8 && productUniqueIdUTF8Length > 0)
                        GetProductId(deviceUniqueId.c_str(), productUniqueIdUTF8, productUniqueIdUTF8Length);
                }
            }
            ++index;
        }
        SafeRelease(bag);
        SafeRelease(moniker);
    }
    return index;
}

void DeviceInfoDS::GetProductId(const char* devicePath, char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length) {
    if (!productUniqueIdUTF8 || productUniqueIdUTF8Length == 0) return;
    *productUniqueIdUTF8 = '\0';
    const char* start = devicePath ? std::strstr(devicePath, "\\\\?\\") : nullptr;
    const char* first = start ? std::strchr(start, '&') : nullptr;
    const char* second = first ? std::strchr(first + 1, '&') : nullptr;
    if (start && first && second) {
        std::size_t length = static_cast<std::size_t>(second - (start + 4));
        if (second > start + 4 && length <= kMaxProductIdLength && length < productUniqueIdUTF8Length) {
            std::memcpy(productUniqueIdUTF8, start + 4, length);
            productUniqueIdUTF8[length] = '\0';
            return;
        }
    }
    KIV_LOG(1, "Failed to get the product Id");
}

}  // namespace webrtc::videocapturemodule
