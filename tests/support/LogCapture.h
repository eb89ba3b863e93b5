// Points the library's logger at a fresh file for the life of the object, so a test can read
// what was logged.
#pragma once

#include <string>

#include "support/TestSupport.h"

namespace kivtest {

class LogCapture {
public:
    explicit LogCapture(int level = 2);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far.
    std::string Text() const;
    // Lines written so far that contain `needle`.
    int Count(const std::string& needle) const;

private:
    TempDir m_dir;
    std::string m_path;
};

}  // namespace kivtest
