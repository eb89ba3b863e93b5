/*
 * Checks that simulated windows keep the threading rules of real ones: a message runs on the
 * thread that owns the window, and a sender on another thread waits for its answer. WindowThread
 * supplies a window on a thread of its own, which either serves messages or stays idle until
 * released. TestProc records what arrives in globals that the tests read afterwards, so the
 * fixture clears the counters before each test. Device changes in the registry take the same path
 * and reach the windows registered for their category. After each test no window or notification
 * may be left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/WinUser.h"
#include "support/TestSupport.h"

namespace {

// Numbers from WM_USER up are free for a window class's own messages, so the default handling
// gives this one no meaning.
constexpr UINT kPing = WM_USER + 1;

// Both counters are atomic because the window's thread raises them while the test thread reads
// them.
std::atomic<int> g_pings{0};
std::atomic<int> g_deviceChanges{0};
std::thread::id g_procThread;
GUID g_lastCategory{};

LRESULT TestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kPing:
            g_procThread = std::this_thread::get_id();
            ++g_pings;
            // Doubling the argument shows that the answer came from this procedure: 21 has to come
            // back as 42.
            return static_cast<LRESULT>(wParam * 2);
        // A WM_QUIT that is sent comes here directly and does not end the GetMessageW loop.
        // Posting a real quit message does.
        case WM_QUIT: PostQuitMessage(0); return 0;
        case WM_DEVICECHANGE:
            // The record can be read as a device interface without checking its type, because the
            // windows here register for that type alone.
            g_lastCategory = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam)->dbcc_classguid;
            ++g_deviceChanges;
            return 0;
        default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// A thread that owns one window and serves its messages until it receives WM_QUIT.
class WindowThread {
public:
    // Returns once the window exists. With serve false the thread never takes a message, and with
    // a category the window is also registered for that kind of device change. The thread starts
    // in the body, after the members it uses have been initialised.
    explicit WindowThread(bool serve = true, const GUID* category = nullptr) {
        std::promise<HWND> made;
        auto madeFuture = made.get_future();
        m_thread = std::thread([this, serve, category, &made] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = TestProc;
            wc.lpszClassName = u"test_window";
            // The result is ignored because a second WindowThread in the same test finds the class
            // already registered, and can use it.
            RegisterClassExW(&wc);
            HWND hwnd = CreateWindowExW(0, u"test_window", u"test", 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                        CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
            if (category) {
                DEV_BROADCAST_DEVICEINTERFACE_W filter{};
                filter.dbcc_size = sizeof(filter);
                filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
                filter.dbcc_classguid = *category;
                m_notify = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            }
            // The handle is published after the registration, so device changes made once the
            // constructor has returned already reach the window.
            made.set_value(hwnd);
            if (!serve) {
                // The idle thread ends without destroying its window; the end of the thread takes
                // care of it.
                m_release.get_future().wait();
                return;
            }
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            // Cleaning up happens on this thread because a window can be destroyed only by its
            // owner.
            if (m_notify) UnregisterDeviceNotification(m_notify);
            DestroyWindow(hwnd);
        });
        m_hwnd = madeFuture.get();
    }
    // A serving thread is ended by the WM_QUIT. An idle one must have been released beforehand and
    // its window be gone, since a send to it would wait for an answer that does not come.
    ~WindowThread() {
        if (IsWindow(m_hwnd)) SendMessageW(m_hwnd, WM_QUIT, 0, 0);
        Release();
        m_thread.join();
    }
    void Release() {
        // A promise can be fulfilled only once and throws the second time. The exchange lets the
        // destructor call this again after a test already has.
        if (!m_released.exchange(true)) m_release.set_value();
    }
    HWND hwnd() const { return m_hwnd; }

private:
    std::thread m_thread;
    HWND m_hwnd = nullptr;
    HDEVNOTIFY m_notify = nullptr;
    std::promise<void> m_release;
    std::atomic<bool> m_released{false};
};

class WinUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        g_pings = 0;
        g_deviceChanges = 0;
    }
    // WindowThread objects are locals of the test body, so their threads have been joined by the
    // time these counts are read.
    void TearDown() override {
        EXPECT_EQ(kivsim::LiveWindows(), 0);
        EXPECT_EQ(kivsim::DeviceNotifications(), 0);
    }
};

TEST_F(WinUserTest, SentMessageRunsOnTheOwnerThreadBeforeSendReturns) {
    WindowThread owner;
    EXPECT_EQ(SendMessageW(owner.hwnd(), kPing, 21, 0), 42);
    EXPECT_EQ(g_pings.load(), 1);
    EXPECT_NE(g_procThread, std::this_thread::get_id());
    auto info = kivsim::GetWindowInfo(owner.hwnd());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->className, "test_window");
    EXPECT_FALSE(info->visible);
    // Only the owner may destroy it.
    EXPECT_FALSE(DestroyWindow(owner.hwnd()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Posting returns without waiting for the window, unlike sending, so the second ping has to be
    // awaited.
    EXPECT_TRUE(PostMessageW(owner.hwnd(), kPing, 1, 0));
    EXPECT_TRUE(kivtest::WaitUntil([] { return g_pings.load() == 2; }));
}

TEST_F(WinUserTest, ThreadEndAnswersWaitingSenders) {
    WindowThread idle(false);  // never takes a message
    // The send blocks, so it needs a thread of its own. With launch::async it starts at once; a
    // deferred call would not report a timeout below.
    auto answer = std::async(std::launch::async, [&] { return SendMessageW(idle.hwnd(), kPing, 5, 0); });
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    idle.Release();  // the thread ends with the message still waiting
    // Zero means that the procedure never ran, as it would have answered 10.
    EXPECT_EQ(answer.get(), 0);
    EXPECT_EQ(g_pings.load(), 0);
    EXPECT_TRUE(kivtest::WaitUntil([] { return kivsim::LiveWindows() == 0; }));
    // Once the window is gone a send fails immediately instead of waiting.
    EXPECT_EQ(SendMessageW(idle.hwnd(), kPing, 5, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WinUserTest, DeviceChangesReachWindowsOfTheirClassOnly) {
    WindowThread audio(true, &KSCATEGORY_AUDIO);
    WindowThread video(true, &KSCATEGORY_VIDEO);
    EXPECT_EQ(kivsim::DeviceNotifications(), 2);

    kivsim::PlugAudioEndpoint(kivsim::MakeMicrophone("Second", 2));  // returns after the window ran
    // Two windows are registered but the count is 1: only the audio window was told.
    EXPECT_EQ(g_deviceChanges.load(), 1);
    EXPECT_TRUE(IsEqualGUID(g_lastCategory, KSCATEGORY_AUDIO));
    kivsim::UnplugCamera(kivsim::Cameras().front().friendlyName.value());
    EXPECT_EQ(g_deviceChanges.load(), 2);
    EXPECT_TRUE(IsEqualGUID(g_lastCategory, KSCATEGORY_VIDEO));
    // A change can also be announced by itself, without altering the registry's list of cameras.
    kivsim::NotifyDeviceInterface(KSCATEGORY_VIDEO, true);
    EXPECT_EQ(g_deviceChanges.load(), 3);
}

TEST_F(WinUserTest, ClassesAndBadArguments) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = TestProc;
    wc.lpszClassName = u"once";
    EXPECT_NE(RegisterClassExW(&wc), 0);
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_EQ(CreateWindowExW(0, u"unknown", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    kivsim::InjectFailure("CreateWindowExW", 0);
    // The class is registered, so this null comes from the injected failure alone. The same call
    // succeeds right after it.
    EXPECT_EQ(CreateWindowExW(0, u"once", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    HWND hwnd = CreateWindowExW(0, u"once", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = 12;  // too small
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    // On its own thread a sent message runs at once.
    EXPECT_EQ(SendMessageW(hwnd, kPing, 4, 0), 8);
    // This window belongs to the test thread, which therefore has to destroy it before TearDown
    // counts the windows.
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_FALSE(IsWindow(hwnd));
}

}  // namespace
