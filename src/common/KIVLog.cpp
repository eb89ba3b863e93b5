#include "common/KIVLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

std::atomic<CKIVLog*> g_pLog{nullptr};
std::atomic<int> g_iLogLevel{2};

namespace {

constexpr const char* kDailyRenamePath = "kiv_logs/kiv_log.txt";
constexpr std::size_t kMaxDirPrefix = 999;

std::atomic<CKIVLog::ClockFn> g_logClock{nullptr};

}  // namespace

CKIVLog& KIVProcessLog() {
    // Deliberately never destroyed: log calls from threads that outlive kiv::UnInit, or that run
    // during process exit, must always find a valid object.
    static CKIVLog* log = new CKIVLog(nullptr, nullptr, g_iLogLevel.load());
    return *log;
}

CKIVLog::CKIVLog(const char* path, const char* mode, int level) : m_szTag{} {
    Open(path, mode, level);
}

CKIVLog::~CKIVLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pFile) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
}

void CKIVLog::Open(const char* path, const char* mode, int level) {
    if (path) CreateDirs(path);
    g_iLogLevel.store(level, std::memory_order_relaxed);
    struct tm today = GetLocalTm();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pFile) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    if (path && mode) OpenLocked(path, mode);
    m_strPath = path ? path : "";
    m_strMode = mode ? mode : "";
    m_tmDay = today;
}

void CKIVLog::OpenLocked(const char* path, const char* /*mode*/) {
    // An existing file under 100 MiB is appended to; a larger one, or none, starts afresh.
    if (FILE* probe = fopen(path, "rb")) {
        if (fseek(probe, 0, SEEK_END) == 0) {
            long size = ftell(probe);
            if (size >= 0 && size < kMaxAppendSize) m_pFile = fopen(path, "ab+");
        }
        fclose(probe);
    }
    if (!m_pFile) m_pFile = fopen(path, "wb+");
}

void CKIVLog::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pFile) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    m_strPath.clear();
}

void CKIVLog::ResetLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pFile) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    if (!m_strPath.empty()) m_pFile = fopen(m_strPath.c_str(), "wb+");
}

bool CKIVLog::FileExists() const {
    struct stat st;
    return stat(m_strPath.c_str(), &st) == 0;
}

void CKIVLog::Write(int level, const char* file, const char* function, int line, const char* format, ...) {
    // Format first, outside the lock, so that writers only queue for the write itself.
    char buffer[kMaxLineSize];
    bool keep = format != nullptr && strlen(format) < kMaxLineSize &&
                g_iLogLevel.load(std::memory_order_relaxed) >= level;
    std::size_t length = 0;
    if (keep) {
        memset(buffer, 0, sizeof(buffer));
        struct tm now = GetLocalTm();
        int header = snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d | %s | %s::%s@%04d | ",
                              now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min,
                              now.tm_sec, m_szTag, file ? file : "", function ? function : "", line);
        if (header < 0 || static_cast<std::size_t>(header) >= sizeof(buffer) ||
            sizeof(buffer) - static_cast<std::size_t>(header) < strlen(format)) {
            keep = false;
        } else {
            va_list args;
            va_start(args, format);
            vsnprintf(buffer + header, sizeof(buffer) - header, format, args);
            va_end(args);
            length = strlen(buffer);
        }
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_strPath.empty()) return;
    RenameLogLocked();
    if (!FileExists()) {
        // The folder or the file was deleted under us: make the folder again and reopen, or the
        // lines would go on into an unlinked file.
        CreateDirs(m_strPath);
        if (m_pFile) fclose(m_pFile);
        m_pFile = fopen(m_strPath.c_str(), "ab+");
    }
    if (!keep) return;
    if (m_pFile) {
        fwrite(buffer, 1, length, m_pFile);
        fwrite("\n", 1, 1, m_pFile);
        fflush(m_pFile);
    } else {
        fwrite(buffer, 1, length, stdout);
        fflush(stdout);
    }
}

void CKIVLog::RenameLogLocked() {
    if (m_strPath != kDailyRenamePath) return;
    struct tm today = GetLocalTm();
    if (today.tm_year == m_tmDay.tm_year && today.tm_mon == m_tmDay.tm_mon && today.tm_mday == m_tmDay.tm_mday)
        return;
    printf("Begin RenameLog...\n");
    if (!m_pFile) return;
    fclose(m_pFile);
    m_pFile = nullptr;

    std::string stem = m_strPath;
    std::string ext;
    std::size_t dot = m_strPath.rfind('.');
    if (dot != std::string::npos) {
        stem = m_strPath.substr(0, dot);
        ext = m_strPath.substr(dot);
    }
    char newName[kMaxLineSize];
    snprintf(newName, sizeof(newName), "%s_%04d_%02d_%02d%s", stem.c_str(), today.tm_year + 1900,
             today.tm_mon + 1, today.tm_mday, ext.c_str());
    // rename() replaces an existing file silently; a dated log that already exists (the clock was
    // set back, or a second process) is kept and this one gets a numbered name beside it.
    struct stat st;
    for (int n = 1; stat(newName, &st) == 0 && n < 1000; ++n) {
        snprintf(newName, sizeof(newName), "%s_%04d_%02d_%02d_%d%s", stem.c_str(), today.tm_year + 1900,
                 today.tm_mon + 1, today.tm_mday, n, ext.c_str());
    }
    if (stat(newName, &st) != 0) rename(m_strPath.c_str(), newName);
    m_pFile = fopen(m_strPath.c_str(), m_strMode.empty() ? "ab+" : m_strMode.c_str());
    printf("RenameLog:%s finished.\n", newName);
    m_tmDay = GetLocalTm();
}

struct tm CKIVLog::GetLocalTm() {
    ClockFn clock = g_logClock.load(std::memory_order_relaxed);
    time_t now = clock ? clock() : time(nullptr);
    // localtime_r already yields normalised fields. mktime would add nothing but a tzset() on
    // every call, which rewrites the C library's zone state while other threads read it.
    static const bool zoneLoaded = (tzset(), true);
    (void)zoneLoaded;
    struct tm local {};
    localtime_r(&now, &local);
    return local;
}

void CKIVLog::SetClockForTest(ClockFn clock) { g_logClock.store(clock, std::memory_order_relaxed); }

void CKIVLog::CreateDirs(const std::string& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/' && path[i] != '\\') continue;
        if (i + 1 > kMaxDirPrefix) break;
        std::string prefix = path.substr(0, i + 1);
        if (access(prefix.c_str(), R_OK | W_OK) != 0) mkdir(prefix.c_str(), 0755);
    }
}
