/*
 * Opens the process log on a file in a temporary folder, publishes it through g_pLog, and reads
 * the file back for searches.
 */
#include "support/LogCapture.h"

#include <sstream>

#include "common/KIVLog.h"

namespace kivtest {

LogCapture::LogCapture(int level) : m_path(m_dir.File("kiv_log.txt")) {
    CKIVLog& log = KIVProcessLog();
    log.Open(m_path.c_str(), "wb+", level);
    g_pLog.store(&log, std::memory_order_release);
}

LogCapture::~LogCapture() {
    // The pointer is withdrawn before the close, so code that loads g_pLog afterwards finds null.
    if (CKIVLog* log = g_pLog.exchange(nullptr, std::memory_order_acq_rel)) log->Close();
}

std::string LogCapture::Text() const { return ReadFile(m_path); }

int LogCapture::Count(const std::string& needle) const {
    std::istringstream in(Text());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace kivtest
