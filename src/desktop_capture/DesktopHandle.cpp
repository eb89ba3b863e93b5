/*
 * Wraps Windows desktop handles and moves the calling thread between desktops. A handle remembers
 * whether it must be closed: the input desktop is opened here, while the thread's desktop is
 * merely borrowed. The scope records the thread's desktop when it is built, keeps the assigned one
 * alive while the thread uses it, and goes back before closing it.
 */
#include "desktop_capture/DesktopHandle.h"

#include <cstdio>
#include <vector>

namespace webrtc {

DesktopHandle::~DesktopHandle() {
    if (own_ && !CloseDesktop(desktop_))
        std::printf("Failed to close the owned desktop handle: %u\n", static_cast<unsigned>(GetLastError()));
}

std::unique_ptr<DesktopHandle> DesktopHandle::GetInputDesktop() {
    // Failure is not logged here; the caller just gets null.
    HDESK desktop = OpenInputDesktop(0, FALSE, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
    if (!desktop) return nullptr;
    return std::unique_ptr<DesktopHandle>(new DesktopHandle(desktop, true));
}

std::unique_ptr<DesktopHandle> DesktopHandle::GetThreadDesktop() {
    HDESK desktop = ::GetThreadDesktop(GetCurrentThreadId());
    if (!desktop) {
        std::printf("Failed to retrieve the handle of the desktop assigned to the current thread: %u\n",
                    static_cast<unsigned>(GetLastError()));
        return nullptr;
    }
    return std::unique_ptr<DesktopHandle>(new DesktopHandle(desktop, false));
}

bool DesktopHandle::GetName(std::u16string* desktop_name_out) const {
    // The first call only learns the size; any other answer than "buffer too small" is a failure.
    DWORD length = 0;
    if (GetUserObjectInformationW(desktop_, UOI_NAME, nullptr, 0, &length) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        std::printf("Failed to query the desktop name: %u\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    // `length` is in bytes, and the extra element guarantees a terminating zero. "Default" needs
    // 16 bytes with its terminator, so the buffer gets 9 elements.
    std::vector<WCHAR> buffer(length / sizeof(WCHAR) + 1, 0);
    if (!GetUserObjectInformationW(desktop_, UOI_NAME, buffer.data(), length, &length)) {
        std::printf("Failed to query the desktop name: %u\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    desktop_name_out->assign(buffer.data());
    return true;
}

// Compares names because two handles to one desktop can have different values.
bool DesktopHandle::IsSame(const DesktopHandle& other) const {
    std::u16string name;
    if (!GetName(&name)) return false;
    std::u16string other_name;
    if (!other.GetName(&other_name)) return false;
    return name == other_name;
}

bool DesktopHandle::SetThreadDesktop() const {
    // The leading :: picks the Windows function; without it the name would resolve to this method.
    // Windows refuses the switch while the thread has windows or hooks on its current desktop.
    if (!::SetThreadDesktop(desktop_)) {
        std::printf("Failed to assign the desktop to the current thread: %u\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    return true;
}

ThreadDesktopScope::ThreadDesktopScope() : initial_(DesktopHandle::GetThreadDesktop()) {}

ThreadDesktopScope::~ThreadDesktopScope() { Revert(); }

bool ThreadDesktopScope::IsSame(const DesktopHandle& desktop) const {
    if (assigned_) return assigned_->IsSame(desktop);
    return initial_ && initial_->IsSame(desktop);
}

bool ThreadDesktopScope::SetThreadDesktop(std::unique_ptr<DesktopHandle> desktop) {
    // After this the thread is compared with its initial desktop, so a request for that one needs
    // no switch and `desktop` is simply closed. `desktop` must not be null.
    Revert();
    if (initial_ && initial_->IsSame(*desktop)) return true;
    if (!desktop->SetThreadDesktop()) return false;
    assigned_ = std::move(desktop);
    return true;
}

void ThreadDesktopScope::Revert() {
    if (assigned_) {
        // The thread has to leave the assigned desktop before reset() closes it, since
        // CloseDesktop fails on a handle that a thread is using.
        if (initial_) initial_->SetThreadDesktop();
        assigned_.reset();
    }
}

}  // namespace webrtc
