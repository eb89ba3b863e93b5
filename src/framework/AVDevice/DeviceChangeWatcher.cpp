/*
 * Watches for audio and video devices coming and going, and turns each change into events for the
 * application. MessageLoop records starting device counts, then creates a window whose procedure
 * receives the system's device notifications on the loop's thread. A notification leads through
 * the global watcher pointer to a check, which asks the manager for current counts and lists,
 * compares them with the remembered state and pushes events. One run mutex guards the running and
 * stop flags and serializes checks with Stop, which can be called from another thread.
 */
#include "framework/AVDevice/DeviceChangeWatcher.h"

#include <thread>
#include <vector>

#include "common/KIVLog.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/CallbackEventMgr.h"

using webrtc::CAVDeviceHelper;

// The window procedure is a plain function with no object of its own, so it finds the watcher
// through this pointer and ignores device changes while it is null.
std::atomic<CDeviceChangeWatcher*> g_pDeviceChangeWatcher{nullptr};
std::atomic<HWND> g_hDetectorWnd{nullptr};

namespace {

const char16_t kDetectorClass[] = u"detector_window";
const char16_t kDetectorTitle[] = u"mc";

// Runs on the thread that created the window. WM_QUIT gets here only because Stop sends it
// straight to the window; PostQuitMessage then makes GetMessageW in the loop return 0.
LRESULT DetectorWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_QUIT) {
        PostQuitMessage(0);
        return 0;
    }
    if (message != WM_DEVICECHANGE) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE) return 0;
    auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    // The class GUID exists only in the device-interface form of the broadcast, so the common
    // header's type must be checked before the cast below.
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
    auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    CDeviceChangeWatcher* watcher = g_pDeviceChangeWatcher.load();
    if (!watcher) return 0;
    if (IsEqualGUID(iface->dbcc_classguid, KSCATEGORY_AUDIO)) watcher->CheckAudioDevices();
    else if (IsEqualGUID(iface->dbcc_classguid, KSCATEGORY_VIDEO)) watcher->CheckVideoDevices();
    return 0;
}

// A filter names a single interface class, hence one registration for audio and another for video.
// A failed registration gives a null handle, which Cleanup skips.
HDEVNOTIFY RegisterFor(HWND hwnd, const GUID& category) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = category;
    return RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

bool HasId(const std::vector<tagKIVDEVICE>& list, const std::string& id) {
    for (const tagKIVDEVICE& record : list) {
        if (id == record.id) return true;
    }
    return false;
}

}  // namespace

// The manager operations a check of one device kind uses.
struct CDeviceChangeWatcher::TypeOps {
    // These point to virtual methods, so a call through them still reaches an override in a
    // derived manager.
    int (CAVDeviceHelper::*count)(int&);
    int (CAVDeviceHelper::*list)(std::vector<tagKIVDEVICE>&);
    std::string (CAVDeviceHelper::*getCurr)();
    int (CAVDeviceHelper::*setCurr)(std::string);
};

CDeviceChangeWatcher::CDeviceChangeWatcher(CAVDeviceHelper* manager) : m_pManager(manager) {
    g_hDetectorWnd = nullptr;
    g_pDeviceChangeWatcher = this;
}

// Stop does not wait for MessageLoop to return, and the loop's Cleanup still uses members, so the
// loop's thread must finish before this object goes away.
CDeviceChangeWatcher::~CDeviceChangeWatcher() { Stop(); }

// Expects the counts to differ: 3 after 2 gives kDeviceAdded, while 1 after 2, or an equal count,
// gives kDeviceRemoved.
unsigned CDeviceChangeWatcher::CountEventId(int count, int lastCount) {
    return count > lastCount ? kDeviceAdded : kDeviceRemoved;
}

int CDeviceChangeWatcher::MessageLoop(HINSTANCE instance) {
    {
        std::lock_guard<std::mutex> lock(m_mutexRun);
        if (m_bStopRequested) return 0;
    }
    // If the call leaves -1 in place, the first check takes its own count as the baseline and
    // reports no count change.
    int count = -1;
    m_pManager->GetMicCount(count);
    {
        std::lock_guard<std::mutex> lock(m_mic.countLock);
        m_mic.lastCount = count;
    }
    count = -1;
    m_pManager->GetSpeakerCount(count);
    {
        std::lock_guard<std::mutex> lock(m_speaker.countLock);
        m_speaker.lastCount = count;
    }
    count = -1;
    m_pManager->GetCameraCount(count);
    {
        std::lock_guard<std::mutex> lock(m_camera.countLock);
        m_camera.lastCount = count;
    }

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(WNDCLASSEXW);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = DetectorWndProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = kDetectorClass;
    wc.hIconSm = nullptr;
    RegisterClassExW(&wc);  // a class left by an earlier start serves again

    HWND hwnd = CreateWindowExW(0, kDetectorClass, kDetectorTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (!hwnd) return -1;
    g_hDetectorWnd = hwnd;
    m_hAudioNotify = RegisterFor(hwnd, KSCATEGORY_AUDIO);
    m_hVideoNotify = RegisterFor(hwnd, KSCATEGORY_VIDEO);
    {
        // The stop flag is tested and the window published under one lock, so either Stop sees the
        // window or this code sees the request.
        std::lock_guard<std::mutex> lock(m_mutexRun);
        if (m_bStopRequested) {
            // Stopped while the window was being made: Stop saw no window to end.
            Cleanup(hwnd);
            return 0;
        }
        m_hWnd = hwnd;
        m_bRun = true;
    }

    MSG msg;
    // Testing for more than 0 ends the loop on WM_QUIT (0) and also on an error (-1).
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    Cleanup(hwnd);
    return 0;
}

// Must run on the thread that made the window, since DestroyWindow fails from any other.
void CDeviceChangeWatcher::Cleanup(HWND hwnd) {
    if (m_hAudioNotify) UnregisterDeviceNotification(m_hAudioNotify);
    if (m_hVideoNotify) UnregisterDeviceNotification(m_hVideoNotify);
    m_hAudioNotify = nullptr;
    m_hVideoNotify = nullptr;
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    HWND expected = hwnd;
    g_hDetectorWnd.compare_exchange_strong(expected, nullptr);
}

int CDeviceChangeWatcher::Stop() {
    // The handle is copied out so the lock is free before sending: SendMessageW waits for the
    // loop's thread, which may itself be waiting for this lock in a check.
    HWND hwnd = nullptr;
    {
        // Waits for a check in progress; later checks return at once.
        std::lock_guard<std::mutex> lock(m_mutexRun);
        m_bRun = false;
        m_bStopRequested = true;
        hwnd = m_hWnd;
        m_hWnd = nullptr;
    }
    // The window procedure posts the quit message on the loop's own thread, which then
    // destroys the window and its notifications.
    if (hwnd && IsWindow(hwnd)) SendMessageW(hwnd, WM_QUIT, 0, 0);
    CDeviceChangeWatcher* self = this;
    g_pDeviceChangeWatcher.compare_exchange_strong(self, nullptr);
    return 0;
}

int CDeviceChangeWatcher::CheckAudioDevices() {
    std::lock_guard<std::mutex> lock(m_mutexRun);
    if (!m_bRun) return -1;
    // The pause runs on the window's thread with the run lock held, so Stop can be delayed by this
    // long plus the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(DeviceTimings::Get().settleDelayMs));
    static const TypeOps kMic{&CAVDeviceHelper::GetMicCount, &CAVDeviceHelper::GetMicList,
                              &CAVDeviceHelper::GetCurrMicDeviceId, &CAVDeviceHelper::SetCurrMicDeviceId};
    static const TypeOps kSpeaker{&CAVDeviceHelper::GetSpeakerCount, &CAVDeviceHelper::GetSpeakerList,
                                  &CAVDeviceHelper::GetCurrSpeakerDeviceId, &CAVDeviceHelper::SetCurrSpeakerDeviceId};
    // The notification does not say whether a microphone or a speaker changed, so both are
    // compared.
    CheckType(kiv::kDeviceMic, kMic, m_mic);
    CheckType(kiv::kDeviceSpeaker, kSpeaker, m_speaker);
    return 0;
}

int CDeviceChangeWatcher::CheckVideoDevices() {
    std::lock_guard<std::mutex> lock(m_mutexRun);
    if (!m_bRun) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(DeviceTimings::Get().settleDelayMs));
    static const TypeOps kCamera{&CAVDeviceHelper::GetCameraCount, &CAVDeviceHelper::GetCameraList,
                                 &CAVDeviceHelper::GetCurrCameraDeviceId, &CAVDeviceHelper::SetCurrCameraDeviceId};
    CheckType(kiv::kDeviceCamera, kCamera, m_camera);
    return 0;
}

// Called with the run lock held, which also protects lastDefaultId. Going from 2 devices to 1 with
// the current one gone pushes kCurrentDeviceRemoved, then kDeviceRemoved, and stores 1.
void CDeviceChangeWatcher::CheckType(kiv::enumDeviceType type, const TypeOps& ops, TypeState& state) {
    CAVDeviceHelper& manager = *m_pManager;
    int n = -1;
    (manager.*ops.count)(n);
    if (n == 0) (manager.*ops.setCurr)("");

    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(state.countLock);
        if (state.lastCount == -1) {
            state.lastCount = n;
        } else if (n != state.lastCount) {
            if (n < state.lastCount) {
                std::string current = (manager.*ops.getCurr)();
                std::vector<tagKIVDEVICE> list;
                (manager.*ops.list)(list);
                if (!HasId(list, current)) {
                    KIV_PUSH_EVENT(kDeviceCbPtrType, type, 0, kCurrentDeviceRemoved);
                    (manager.*ops.setCurr)("");
                }
            }
            KIV_PUSH_EVENT(kDeviceCbPtrType, type, 0, static_cast<int>(CountEventId(n, state.lastCount)));
            state.lastCount = n;
            changed = true;
        }
    }
    // After a count change the default device is not compared; that waits for a later check that
    // finds the count unchanged.
    if (changed) return;

    std::vector<tagKIVDEVICE> list;
    (manager.*ops.list)(list);
    for (const tagKIVDEVICE& record : list) {
        if (record.isDefault != 1) continue;
        // The first default seen is only remembered, because there is nothing earlier to compare
        // it with.
        if (state.lastDefaultId.empty()) {
            state.lastDefaultId = record.id;
        } else if (state.lastDefaultId != record.id) {
            KIV_PUSH_EVENT(kDeviceCbPtrType, type, 0, kDefaultDeviceChanged);
            state.lastDefaultId = record.id;
        }
        break;
    }
}
