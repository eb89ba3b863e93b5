/*
 * Converts between UTF-8 and wide strings one code point at a time, and builds on that to give the
 * running program's path and folder in wide form. The narrow side is UTF-8 whatever the locale,
 * despite the names. Malformed text yields U+FFFD in place of an error, while a path that cannot
 * be had yields an empty string.
 */
#include "common/KIVUtility.h"

#include <unistd.h>

#include <climits>

namespace KIVUtility {

namespace {

constexpr std::size_t kMaxExePath = 520;  // wide characters, as the module path buffer allows

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // For U+20AC the three bytes are E2 (0x20AC >> 12 is 2), 82 (the middle six bits are 2)
        // and AC (the low six bits are 0x2C).
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string UnicodeToAnsi(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) AppendUtf8(out, static_cast<char32_t>(wc));
    return out;
}

std::wstring AnsiToUnicode(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            len = 0;  // a stray continuation or invalid lead byte
        }
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool valid = len > 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        if (!valid) {
            out += static_cast<wchar_t>(0xFFFD);
            // Only the lead byte is skipped, so the next byte is decoded afresh: E2 41 gives
            // U+FFFD and then 'A'.
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(cp);
        i += len;
    }
    return out;
}

std::wstring GetExePath() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the count n.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return L"";
    std::wstring path = AnsiToUnicode(std::string(buf, static_cast<std::size_t>(n)));
    // Counted after decoding: 520 characters pass, while 521 give an empty string, not a shortened
    // path.
    if (path.size() > kMaxExePath) return L"";
    return path;
}

std::wstring GetExeDir() {
    std::wstring path = GetExePath();
    std::size_t slash = path.rfind(L'/');
    if (path.empty() || slash == std::wstring::npos) return L"";
    return path.substr(0, slash + 1);
}

}  // namespace KIVUtility
