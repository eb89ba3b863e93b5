// SDL's audio set-up, the opening and closing of its devices and its shut-down are not safe to
// run from several threads at once (its subsystem counts, driver table and timer thread are
// shared), yet each live or mirroring player opens its output on its own decoder thread. Every
// user of SDL's audio takes this one lock around those calls; pausing and feeding a device
// already opened need no lock.
#pragma once

#include <mutex>

namespace kivsdl {

// Never destroyed: a player may close its device during the process's exit.
inline std::mutex& AudioSetupMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

}  // namespace kivsdl
