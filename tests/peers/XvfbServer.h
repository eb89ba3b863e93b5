// An X server of our own for the tests that capture a real screen: Xvfb on a display number
// nothing else uses, ended with the object.
#pragma once

#include <unistd.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>

#include "support/TestSupport.h"

// Start tries up to twenty display numbers and returns true only once a client can connect, so
// display() is meant for use after that. A process that cannot be started ends the search at once.
class XvfbServer {
public:
    static constexpr int kWidth = 320, kHeight = 240;

    bool Start(kivtest::TempDir& dir) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Process 1000 starts at 100 + 7000 % 800 = 700, then tries 713.
            const int number = 100 + (getpid() * 7 + attempt * 13) % 800;
            // X servers hold this lock file while they own the number.
            if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) continue;
            display_ = ":" + std::to_string(number);
            server_ = std::make_unique<kivtest::Process>();
            if (!server_->Start({"Xvfb", display_, "-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                                 "-nolisten", "tcp", "-noreset"},
                                dir.File("xvfb.log")))
                return false;
            if (kivtest::WaitUntil([&] { return !server_->Running() || Connectable(); }, std::chrono::seconds(15)) &&
                server_->Running())
                return true;
            server_.reset();
        }
        return false;
    }
    const std::string& display() const { return display_; }

private:
    bool Connectable() const {
        xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
        const bool ok = c && !xcb_connection_has_error(c);
        // xcb_connect returns an object even on failure, which must be released too.
        if (c) xcb_disconnect(c);
        return ok;
    }
    std::string display_;
    std::unique_ptr<kivtest::Process> server_;
};
