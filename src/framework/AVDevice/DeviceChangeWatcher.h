// Tells the host when microphones, speakers or cameras come and go and when the system's
// default device changes: a hidden window receives the device-interface notifications for
// audio and video devices; each one is followed by a short settling pause, a fresh count and
// list through the device manager, and device events to the event dispatcher.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "kiv/kiv.h"
#include "platform/WinUser.h"

namespace webrtc {
class CAVDeviceHelper;
}

// Device event codes.
enum enumDeviceEvent {
    kDeviceRemoved = 10001,
    kDeviceAdded = 10002,
    kDefaultDeviceChanged = 10003,
    kCurrentDeviceRemoved = 10004,
};

class CDeviceChangeWatcher {
public:
    explicit CDeviceChangeWatcher(webrtc::CAVDeviceHelper* manager);
    ~CDeviceChangeWatcher();
    CDeviceChangeWatcher(const CDeviceChangeWatcher&) = delete;
    CDeviceChangeWatcher& operator=(const CDeviceChangeWatcher&) = delete;

    // Creates the window and serves its messages until Stop; -1 when the window cannot be made.
    // Runs on the device manager's thread; the window is destroyed there when the loop ends.
    int MessageLoop(HINSTANCE instance);
    // Ends the loop, also one that has not started yet; any thread, any number of times.
    int Stop();

    // -1 when the watcher is not running, else 0. Called by the window procedure.
    int CheckAudioDevices();
    int CheckVideoDevices();

    static unsigned CountEventId(int count, int lastCount);

private:
    struct TypeState {
        int lastCount = -1;
        std::mutex countLock;
        std::string lastDefaultId;
    };
    struct TypeOps;

    void CheckType(kiv::enumDeviceType type, const TypeOps& ops, TypeState& state);
    void Cleanup(HWND hwnd);

    webrtc::CAVDeviceHelper* m_pManager;
    TypeState m_mic;
    TypeState m_speaker;
    TypeState m_camera;
    HDEVNOTIFY m_hAudioNotify = nullptr;  // touched only by the loop's thread
    HDEVNOTIFY m_hVideoNotify = nullptr;
    std::mutex m_mutexRun;                // held for the whole of each check
    bool m_bRun = false;
    bool m_bStopRequested = false;
    HWND m_hWnd = nullptr;                // the window while the loop serves it
};

// The watcher the window procedure serves, and its hidden window (null before the window
// exists and after the watcher stopped).
extern std::atomic<CDeviceChangeWatcher*> g_pDeviceChangeWatcher;
extern std::atomic<HWND> g_hDetectorWnd;
