// The process-wide log file and the KIV_LOG macro that every source file logs through.
//
// The texts logged are the library's own and stay as they are, typos included: hosts and their
// support tools search logs for them. Some name the desktop platform's calls (a DirectShow step,
// a Direct3D result) that this build makes through its own stand-ins, or not at all.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

class CKIVLog {
public:
    // Opens (or creates) the file at `path`; `mode` is kept for the reopen after a daily rename.
    CKIVLog(const char* path, const char* mode, int level);
    ~CKIVLog();
    CKIVLog(const CKIVLog&) = delete;
    CKIVLog& operator=(const CKIVLog&) = delete;

    void Write(int level, const char* file, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    // Empties the file and goes on writing into it.
    void ResetLog();

    // Closes the file for good: later writes are dropped. Unlike deleting the object, this is
    // safe while other threads may still be inside Write.
    void Close();

    // Opens the file again, as the constructor does, after Close.
    void Open(const char* path, const char* mode, int level);

    static struct tm GetLocalTm();
    static void CreateDirs(const std::string& path);

    // The clock behind GetLocalTm; tests move it across a day change. nullptr restores time().
    using ClockFn = time_t (*)();
    static void SetClockForTest(ClockFn clock);

    static constexpr long kMaxAppendSize = 104857600;  // 100 MiB: a larger file is restarted
    static constexpr std::size_t kMaxLineSize = 2048;  // a line with its zero

private:
    void OpenLocked(const char* path, const char* mode);
    void RenameLogLocked();
    bool FileExists() const;

    char m_szTag[16];
    FILE* m_pFile = nullptr;
    std::mutex m_mutex;
    std::string m_strPath;
    std::string m_strMode;
    struct tm m_tmDay {};
};

// The logger the library writes to; null before kiv::Init and after kiv::UnInit.
extern std::atomic<CKIVLog*> g_pLog;
// Lines of a level above this are not written.
extern std::atomic<int> g_iLogLevel;

// The process-wide logger object behind g_pLog. It is never destroyed while the process runs,
// so a thread that read g_pLog just before kiv::UnInit still finds a valid (closed) object.
CKIVLog& KIVProcessLog();

namespace kivlog {

// Turns a compiler function signature ("int ns::CFoo::Bar(int) const") into the qualified name
// the log shows ("ns::CFoo::Bar"), at compile time.
template <std::size_t N>
struct FunctionName {
    std::array<char, N> text{};
    constexpr const char* c_str() const { return text.data(); }
};

template <std::size_t N>
constexpr FunctionName<N> ExtractFunctionName(const char (&sig)[N]) {
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t len = N - 1;
    // The parameter list opens at the first '(' outside template brackets, unless that '(' is
    // part of the name "operator()".
    std::size_t open = npos;
    int angle = 0;
    for (std::size_t i = 0; i < len; ++i) {
        char c = sig[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (c == '(' && angle == 0) {
            bool isCallOperator = i >= 8 && sig[i - 8] == 'o' && sig[i - 7] == 'p' && sig[i - 6] == 'e' &&
                                  sig[i - 5] == 'r' && sig[i - 4] == 'a' && sig[i - 3] == 't' &&
                                  sig[i - 2] == 'o' && sig[i - 1] == 'r' && i + 1 < len && sig[i + 1] == ')';
            if (isCallOperator) {
                ++i;
                continue;
            }
            open = i;
            break;
        }
    }
    if (open == npos) open = len;
    // The name starts after the last blank outside template brackets (the return type ends there).
    std::size_t start = 0;
    angle = 0;
    for (std::size_t i = open; i > 0; --i) {
        char c = sig[i - 1];
        if (c == '>') {
            ++angle;
        } else if (c == '<' && angle > 0) {
            --angle;
        } else if ((c == ' ' || c == '*' || c == '&') && angle == 0) {
            start = i;
            break;
        }
    }
    FunctionName<N> out{};
    std::size_t k = 0;
    for (std::size_t i = start; i < open; ++i) out.text[k++] = sig[i];
    out.text[k] = '\0';
    return out;
}

}  // namespace kivlog

// The qualified name of the enclosing function, computed once at compile time.
#define KIV_FUNCTION_NAME                                                                        \
    ({                                                                                           \
        static constexpr auto kivFunctionName_ = ::kivlog::ExtractFunctionName(__PRETTY_FUNCTION__); \
        kivFunctionName_.c_str();                                                                \
    })

// KIV_LOG(level, format, ...): level 0 errors, 1 information. Below the level nothing is
// evaluated; the format is checked like printf's.
#define KIV_LOG(level, ...)                                                                       \
    do {                                                                                          \
        if (g_iLogLevel.load(std::memory_order_relaxed) >= (level)) {                             \
            if (CKIVLog* kivLog_ = g_pLog.load(std::memory_order_acquire)) {                      \
                kivLog_->Write((level), __FILE__, KIV_FUNCTION_NAME, __LINE__, __VA_ARGS__);      \
            }                                                                                     \
        }                                                                                         \
    } while (0)

// KIV_LOG with the function name given: for a helper that logs on behalf of the operations that
// share it, so each line still names the operation the caller invoked.
#define KIV_LOG_AS(level, function, ...)                                                          \
    do {                                                                                          \
        if (g_iLogLevel.load(std::memory_order_relaxed) >= (level)) {                             \
            if (CKIVLog* kivLog_ = g_pLog.load(std::memory_order_acquire)) {                      \
                kivLog_->Write((level), __FILE__, (function), __LINE__, __VA_ARGS__);             \
            }                                                                                     \
        }                                                                                         \
    } while (0)
