// Windows, window classes, per-thread message queues and device-interface notifications. A
// window belongs to the thread that created it; its procedure runs only on that thread: a
// message sent from another thread waits in the owner's queue until the owner takes messages
// (GetMessageW, or its own SendMessageW), and the sender waits for the result meanwhile serving
// messages sent to itself. A thread's windows go when the thread ends.
// Failure injection: "RegisterClassExW", "CreateWindowExW", "RegisterDeviceNotificationW".
//
// Host windows: the library draws into windows the host made, which the registry does not know.
// GetClientRect, IsWindowVisible and ShowWindow take any non-null handle: one the registry has
// never seen becomes a visible window of the default host size (kivsim::SetDefaultHostWindowSize,
// or KIVSIM_WINDOW_SIZE read at kiv::Init), owned by no thread. A destroyed window's handle
// stays invalid.
#pragma once

#include <optional>
#include <string>

#include "platform/WinTypes.h"

using ATOM = WORD;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;

constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_USER = 0x0400;

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
constexpr int WHITE_BRUSH = 0;

inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<UINT_PTR>(id)); }
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDC_ARROW MAKEINTRESOURCEW(32512)

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

struct POINT {
    LONG x;
    LONG y;
};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

// 0 with ERROR_CLASS_ALREADY_EXISTS when the name is taken for the module.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
// Sends WM_CREATE before it returns.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Only on the owning thread (else FALSE, ERROR_ACCESS_DENIED). Messages still waiting to be
// sent to the window return 0 to their senders.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// Filters are not supported: every message of the thread. 0 for WM_QUIT.
BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A null window posts to the calling thread.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
HGDIOBJ GetStockObject(int object);
// The client area from (0, 0); a minimised window's is empty. FALSE for a null handle.
BOOL GetClientRect(HWND window, RECT* rect);
BOOL IsWindowVisible(HWND window);
// SW_HIDE, SW_SHOW, SW_SHOWNORMAL, SW_MINIMIZE, SW_SHOWMINIMIZED, SW_RESTORE; answers whether the
// window was visible before.
BOOL ShowWindow(HWND window, int command);

// ---- device-interface notifications -------------------------------------------------------
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x00000004;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "notification filter layout");

extern const GUID KSCATEGORY_AUDIO;  // {6994AD04-93EF-11D0-A3CC-00A0C9223196}
extern const GUID KSCATEGORY_VIDEO;  // {6994AD05-93EF-11D0-A3CC-00A0C9223196}

// Window recipients only; the filter names one interface class (or all, with the flag).
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);

namespace kivsim {

struct WindowInfo {
    std::string className;
    std::string title;
    DWORD style = 0;
    bool visible = false;
    bool minimized = false;
    int clientWidth = 0;  // the size when restored; GetClientRect reads 0 x 0 while minimised
    int clientHeight = 0;
};

std::optional<WindowInfo> GetWindowInfo(HWND window);

// Host windows, as a host application would make them (owned by no thread, no procedure).
HWND CreateHostWindow(int clientWidth, int clientHeight, bool visible = true);
bool DestroyHostWindow(HWND window);
// The size an unknown handle gets when the library first uses it (640 x 480 by default).
void SetDefaultHostWindowSize(int clientWidth, int clientHeight);
// What the user would do to a window: false when the window does not exist.
bool SetClientSize(HWND window, int clientWidth, int clientHeight);
bool SetWindowVisible(HWND window, bool visible);
bool SetWindowMinimized(HWND window, bool minimized);
// Windows that exist now, and device notifications registered now, in the whole process.
int LiveWindows();
int DeviceNotifications();

namespace detail {
// A window of no thread and no procedure, of a class of the simulation's own (a video
// renderer's, say); DestroyHostWindow ends it. Its style (WS_VISIBLE kept as ShowWindow set it)
// and parent change through the two setters; false for a window that does not exist.
HWND CreateOwnerlessWindow(const char16_t* className, DWORD style, int clientWidth, int clientHeight);
bool SetWindowStyleKeepingVisibility(HWND window, DWORD style);
bool SetWindowParent(HWND window, HWND parent);
// Sends WM_DEVICECHANGE (arrival or removal, a device-interface record of the class) to every
// window registered for the class, one after another; returns when all have been handled.
void BroadcastDeviceInterface(const GUID& category, bool arrival);
}  // namespace detail

}  // namespace kivsim
