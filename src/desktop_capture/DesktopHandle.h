// A desktop of the window station: the input desktop (the one the user sees, which a locked
// workstation switches) or the desktop assigned to a thread.
#pragma once

#include <memory>
#include <string>

#include "platform/Screen.h"

namespace webrtc {

class DesktopHandle {
public:
    ~DesktopHandle();
    DesktopHandle(const DesktopHandle&) = delete;
    DesktopHandle& operator=(const DesktopHandle&) = delete;

    static std::unique_ptr<DesktopHandle> GetInputDesktop();
    static std::unique_ptr<DesktopHandle> GetThreadDesktop();

    bool GetName(std::u16string* desktop_name_out) const;
    // Both names can be read and are equal.
    bool IsSame(const DesktopHandle& other) const;
    bool SetThreadDesktop() const;

private:
    DesktopHandle(HDESK desktop, bool own) : desktop_(desktop), own_(own) {}

    HDESK const desktop_;
    const bool own_;
};

// The desktop a thread works on for the scope's life; the thread's initial desktop comes back at
// the end.
class ThreadDesktopScope {
public:
    ThreadDesktopScope();
    ~ThreadDesktopScope();
    ThreadDesktopScope(const ThreadDesktopScope&) = delete;
    ThreadDesktopScope& operator=(const ThreadDesktopScope&) = delete;

    bool IsSame(const DesktopHandle& desktop) const;
    // Reverts first; false (and `desktop` dropped) when the thread cannot be moved to it.
    bool SetThreadDesktop(std::unique_ptr<DesktopHandle> desktop);
    void Revert();

private:
    std::unique_ptr<DesktopHandle> assigned_;
    std::unique_ptr<DesktopHandle> initial_;
};

}  // namespace webrtc
