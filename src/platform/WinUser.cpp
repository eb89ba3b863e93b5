#include "platform/WinUser.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Machine.h"
#include "platform/WideText.h"

const GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID KSCATEGORY_VIDEO = {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

namespace {

struct ThreadQueue;

struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;                    // guarded by the sender's queue mutex
    std::shared_ptr<ThreadQueue> sender;  // woken when done
};

struct ThreadQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool alive = true;
};

struct Window {
    WNDPROC proc = nullptr;
    std::u16string className;
    std::u16string title;
    DWORD style = 0;
    int clientWidth = 0;
    int clientHeight = 0;
    bool minimized = false;
    std::shared_ptr<ThreadQueue> owner;  // null for a host window
    HWND parent = nullptr;               // a child window goes with its parent
};

struct WindowClass {
    WNDPROC proc = nullptr;
};

struct Notification {
    HWND hwnd;
    GUID category;
    bool allClasses;
};

struct Desktop {
    std::mutex mutex;
    std::map<UINT_PTR, Window> windows;
    std::map<std::pair<std::u16string, HINSTANCE>, WindowClass> classes;
    std::map<UINT_PTR, Notification> notifications;
    std::set<UINT_PTR> gone;  // destroyed windows: their handles are not taken for host windows again
    UINT_PTR nextWindow = 0x000A0010;
    int hostWidth = 640;
    int hostHeight = 480;
    UINT_PTR nextNotification = 0x00D00010;
    ATOM nextAtom = 0xC000;
};

// Never destroyed: threads that end during process exit still find it.
Desktop& TheDesktop() {
    static Desktop* desktop = new Desktop();
    return *desktop;
}

UINT_PTR Key(HWND hwnd) { return reinterpret_cast<UINT_PTR>(hwnd); }

// A handle the registry gives out that no window holds (host handles may take any value).
UINT_PTR NextFreeKeyLocked(Desktop& d) {
    while (d.windows.count(d.nextWindow) || d.gone.count(d.nextWindow)) d.nextWindow += 2;
    UINT_PTR key = d.nextWindow;
    d.nextWindow += 2;
    return key;
}

// The window of a handle, a host window made for an unknown non-null handle; null for null.
Window* HostWindowLocked(Desktop& d, HWND hwnd) {
    if (!hwnd) return nullptr;
    auto it = d.windows.find(Key(hwnd));
    if (it != d.windows.end()) return &it->second;
    if (d.gone.count(Key(hwnd))) return nullptr;
    Window window;
    window.className = u"kivsim_host";
    window.style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
    window.clientWidth = d.hostWidth;
    window.clientHeight = d.hostHeight;
    return &d.windows.emplace(Key(hwnd), std::move(window)).first->second;
}

void Complete(const std::shared_ptr<SentMessage>& sent, LRESULT result) {
    {
        std::lock_guard<std::mutex> lock(sent->sender->mutex);
        sent->result = result;
        sent->done = true;
    }
    sent->sender->wake.notify_all();
}

void ThreadEnded(const std::shared_ptr<ThreadQueue>& queue);

struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (queue) ThreadEnded(queue);
    }
};
thread_local QueueHolder t_queue;

std::shared_ptr<ThreadQueue> CurrentQueue() {
    if (!t_queue.queue) t_queue.queue = std::make_shared<ThreadQueue>();
    return t_queue.queue;
}

// The procedure of a window of the calling thread, or null.
WNDPROC OwnProc(HWND hwnd) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(Key(hwnd));
    if (it == d.windows.end() || it->second.owner != t_queue.queue) return nullptr;
    return it->second.proc;
}

// The queue of the thread that made the window; null, with the last error set, for none.
std::shared_ptr<ThreadQueue> OwnerOf(HWND hwnd) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(Key(hwnd));
    if (it == d.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return it->second.owner;
}

void Serve(const std::shared_ptr<SentMessage>& sent) {
    WNDPROC proc = OwnProc(sent->hwnd);
    LRESULT result = proc ? proc(sent->hwnd, sent->message, sent->wParam, sent->lParam) : 0;
    Complete(sent, result);
}

// Serves the messages sent to this thread until `until` holds; the lock is held on return.
template <class Until>
void ServeSent(ThreadQueue& queue, std::unique_lock<std::mutex>& lock, Until until) {
    while (!until()) {
        if (!queue.sent.empty()) {
            std::shared_ptr<SentMessage> sent = queue.sent.front();
            queue.sent.pop_front();
            lock.unlock();
            Serve(sent);
            lock.lock();
            continue;
        }
        queue.wake.wait(lock);
    }
}

// Removes the sent messages for `hwnd` (all, for null) from a queue and answers them with 0.
void ReleaseSent(ThreadQueue& queue, HWND hwnd) {
    std::vector<std::shared_ptr<SentMessage>> released;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        for (auto it = queue.sent.begin(); it != queue.sent.end();) {
            if (!hwnd || (*it)->hwnd == hwnd) {
                released.push_back(*it);
                it = queue.sent.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& sent : released) Complete(sent, 0);
}

void ForgetWindowLocked(Desktop& d, UINT_PTR key) {
    d.windows.erase(key);
    d.gone.insert(key);
    for (auto it = d.notifications.begin(); it != d.notifications.end();) {
        if (Key(it->second.hwnd) == key) it = d.notifications.erase(it);
        else ++it;
    }
}

void ThreadEnded(const std::shared_ptr<ThreadQueue>& queue) {
    {
        Desktop& d = TheDesktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        std::vector<UINT_PTR> owned;
        for (const auto& [key, window] : d.windows) {
            if (window.owner == queue) owned.push_back(key);
        }
        for (UINT_PTR key : owned) ForgetWindowLocked(d, key);
    }
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->alive = false;
    }
    ReleaseSent(*queue, nullptr);
}

bool PostTo(const std::shared_ptr<ThreadQueue>& queue, const MSG& msg) {
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (!queue->alive) return false;
        queue->posted.push_back(msg);
    }
    queue->wake.notify_all();
    return true;
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    if (kivsim::detail::TakeFailure("RegisterClassExW")) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    if (!windowClass || windowClass->cbSize != sizeof(WNDCLASSEXW) || !windowClass->lpszClassName ||
        !windowClass->lpfnWndProc) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto key = std::make_pair(std::u16string(windowClass->lpszClassName), windowClass->hInstance);
    if (d.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    d.classes[key] = WindowClass{windowClass->lpfnWndProc};
    return d.nextAtom++;
}

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR windowName, DWORD style, int, int, int width, int height,
                     HWND parent, HMENU, HINSTANCE instance, LPVOID) {
    if (kivsim::detail::TakeFailure("CreateWindowExW") || !className) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    HWND hwnd = nullptr;
    WNDPROC proc = nullptr;
    {
        Desktop& d = TheDesktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        auto cls = d.classes.find(std::make_pair(std::u16string(className), instance));
        if (cls == d.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        Window window;
        window.proc = proc = cls->second.proc;
        window.className = className;
        window.title = windowName ? windowName : u"";
        window.style = style;
        window.clientWidth = width == CW_USEDEFAULT ? 640 : (width > 0 ? width : 0);
        window.clientHeight = height == CW_USEDEFAULT || width == CW_USEDEFAULT ? 480 : (height > 0 ? height : 0);
        window.owner = CurrentQueue();
        window.parent = parent;
        hwnd = reinterpret_cast<HWND>(NextFreeKeyLocked(d));
        d.windows[Key(hwnd)] = std::move(window);
    }
    if (proc(hwnd, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    return hwnd;
}

BOOL DestroyWindow(HWND window) {
    WNDPROC proc = OwnProc(window);
    if (!proc) {
        SetLastError(IsWindow(window) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::vector<HWND> children;
    {
        Desktop& d = TheDesktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        for (const auto& [key, w] : d.windows)
            if (w.parent == window) children.push_back(reinterpret_cast<HWND>(key));
    }
    for (HWND child : children) DestroyWindow(child);
    proc(window, WM_DESTROY, 0, 0);
    proc(window, WM_NCDESTROY, 0, 0);
    {
        Desktop& d = TheDesktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        ForgetWindowLocked(d, Key(window));
    }
    ReleaseSent(*CurrentQueue(), window);
    return TRUE;
}

BOOL IsWindow(HWND window) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.windows.count(Key(window)) ? TRUE : FALSE;
}

BOOL GetMessageW(MSG* msg, HWND, UINT, UINT) {
    if (!msg) return -1;
    std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    std::unique_lock<std::mutex> lock(queue->mutex);
    ServeSent(*queue, lock, [&] { return !queue->posted.empty(); });
    *msg = queue->posted.front();
    queue->posted.pop_front();
    return msg->message == WM_QUIT ? 0 : 1;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg || !msg->hwnd) return 0;
    WNDPROC proc = OwnProc(msg->hwnd);
    return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<ThreadQueue> owner = OwnerOf(window);
    if (!owner) return 0;
    std::shared_ptr<ThreadQueue> self = CurrentQueue();
    if (owner == self) {
        WNDPROC proc = OwnProc(window);
        return proc ? proc(window, message, wParam, lParam) : 0;
    }
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = window;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->sender = self;
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        if (!owner->alive) return 0;
        owner->sent.push_back(sent);
    }
    owner->wake.notify_all();
    std::unique_lock<std::mutex> lock(self->mutex);
    ServeSent(*self, lock, [&] { return sent->done; });
    return sent->result;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<ThreadQueue> owner = window ? OwnerOf(window) : CurrentQueue();
    if (!owner) return FALSE;
    MSG msg{};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return PostTo(owner, msg) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) {
    MSG msg{};
    msg.message = WM_QUIT;
    msg.wParam = static_cast<WPARAM>(exitCode);
    PostTo(CurrentQueue(), msg);
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

HICON LoadIconW(HINSTANCE, LPCWSTR name) {
    return reinterpret_cast<HICON>(0x00010000 + reinterpret_cast<UINT_PTR>(name));
}
HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) {
    return reinterpret_cast<HCURSOR>(0x00020000 + reinterpret_cast<UINT_PTR>(name));
}
HGDIOBJ GetStockObject(int object) { return reinterpret_cast<HGDIOBJ>(static_cast<UINT_PTR>(0x00900010 + object)); }

BOOL GetClientRect(HWND window, RECT* rect) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    Window* w = HostWindowLocked(d, window);
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = RECT{0, 0, w->minimized ? 0 : w->clientWidth, w->minimized ? 0 : w->clientHeight};
    return TRUE;
}

BOOL IsWindowVisible(HWND window) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    Window* w = HostWindowLocked(d, window);
    return w && (w->style & WS_VISIBLE) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND window, int command) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    Window* w = HostWindowLocked(d, window);
    if (!w) return FALSE;
    const BOOL wasVisible = (w->style & WS_VISIBLE) ? TRUE : FALSE;
    switch (command) {
        case SW_HIDE: w->style &= ~WS_VISIBLE; break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
            w->style |= WS_VISIBLE;
            w->minimized = true;
            break;
        case SW_RESTORE:
        case SW_SHOWNORMAL:
            w->style |= WS_VISIBLE;
            w->minimized = false;
            break;
        default: w->style |= WS_VISIBLE; break;
    }
    return wasVisible;
}

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    if (kivsim::detail::TakeFailure("RegisterDeviceNotificationW")) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    auto* header = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    if (!header || (flags & 0x3) != DEVICE_NOTIFY_WINDOW_HANDLE || header->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    HWND hwnd = static_cast<HWND>(recipient);
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.windows.count(Key(hwnd))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    UINT_PTR handle = d.nextNotification;
    d.nextNotification += 4;
    d.notifications[handle] =
        Notification{hwnd, header->dbcc_classguid, (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0};
    return reinterpret_cast<HDEVNOTIFY>(handle);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.notifications.erase(reinterpret_cast<UINT_PTR>(notification)) ? TRUE : FALSE;
}

namespace kivsim {

std::optional<WindowInfo> GetWindowInfo(HWND window) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(Key(window));
    if (it == d.windows.end()) return std::nullopt;
    WindowInfo info;
    info.className = WideToAnsi(it->second.className);
    info.title = WideToAnsi(it->second.title);
    info.style = it->second.style;
    info.visible = (it->second.style & WS_VISIBLE) != 0;
    info.minimized = it->second.minimized;
    info.clientWidth = it->second.clientWidth;
    info.clientHeight = it->second.clientHeight;
    return info;
}

HWND CreateHostWindow(int clientWidth, int clientHeight, bool visible) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    Window window;
    window.className = u"kivsim_host";
    window.style = WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0);
    window.clientWidth = clientWidth > 0 ? clientWidth : 0;
    window.clientHeight = clientHeight > 0 ? clientHeight : 0;
    UINT_PTR key = NextFreeKeyLocked(d);
    d.windows[key] = std::move(window);
    return reinterpret_cast<HWND>(key);
}

namespace detail {

HWND CreateOwnerlessWindow(const char16_t* className, DWORD style, int clientWidth, int clientHeight) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    Window window;
    window.className = className ? className : u"";
    window.style = style;
    window.clientWidth = clientWidth > 0 ? clientWidth : 0;
    window.clientHeight = clientHeight > 0 ? clientHeight : 0;
    UINT_PTR key = NextFreeKeyLocked(d);
    d.windows[key] = std::move(window);
    return reinterpret_cast<HWND>(key);
}

bool SetWindowStyleKeepingVisibility(HWND window, DWORD style) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(Key(window));
    if (it == d.windows.end()) return false;
    it->second.style = (style & ~WS_VISIBLE) | (it->second.style & WS_VISIBLE);
    return true;
}

bool SetWindowParent(HWND window, HWND parent) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(Key(window));
    if (it == d.windows.end()) return false;
    it->second.parent = parent;
    return true;
}

}  // namespace detail

bool DestroyHostWindow(HWND window) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(Key(window));
    if (it == d.windows.end() || it->second.owner) return false;
    ForgetWindowLocked(d, Key(window));
    return true;
}

void SetDefaultHostWindowSize(int clientWidth, int clientHeight) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.hostWidth = clientWidth > 0 ? clientWidth : 640;
    d.hostHeight = clientHeight > 0 ? clientHeight : 480;
}

namespace {

template <class Change>
bool ChangeWindow(HWND window, Change change) {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(Key(window));
    if (it == d.windows.end()) return false;
    change(it->second);
    return true;
}

}  // namespace

bool SetClientSize(HWND window, int clientWidth, int clientHeight) {
    return ChangeWindow(window, [&](Window& w) {
        w.clientWidth = clientWidth > 0 ? clientWidth : 0;
        w.clientHeight = clientHeight > 0 ? clientHeight : 0;
    });
}

bool SetWindowVisible(HWND window, bool visible) {
    return ChangeWindow(window, [&](Window& w) { w.style = visible ? (w.style | WS_VISIBLE) : (w.style & ~WS_VISIBLE); });
}

bool SetWindowMinimized(HWND window, bool minimized) {
    return ChangeWindow(window, [&](Window& w) { w.minimized = minimized; });
}

int LiveWindows() {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    return static_cast<int>(d.windows.size());
}

int DeviceNotifications() {
    Desktop& d = TheDesktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    return static_cast<int>(d.notifications.size());
}

namespace detail {

void BroadcastDeviceInterface(const GUID& category, bool arrival) {
    std::vector<HWND> recipients;
    {
        Desktop& d = TheDesktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        for (const auto& [handle, n] : d.notifications) {
            if (n.allClasses || IsEqualGUID(n.category, category)) recipients.push_back(n.hwnd);
        }
    }
    DEV_BROADCAST_DEVICEINTERFACE_W record{};
    record.dbcc_size = sizeof(record);
    record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record.dbcc_classguid = category;
    for (HWND hwnd : recipients) {
        SendMessageW(hwnd, WM_DEVICECHANGE, arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                     reinterpret_cast<LPARAM>(&record));
    }
}

}  // namespace detail

}  // namespace kivsim
