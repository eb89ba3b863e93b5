/*
 * Converts between UTF-16 and narrow text by way of a wstring that holds one code point per
 * element, which needs a wchar_t wide enough for code points above 0xFFFF.
 */
#include "platform/WideText.h"

#include "common/KIVUtility.h"

std::string WideToAnsi(std::u16string_view text) {
    std::wstring points;
    points.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // For 0xD83D 0xDE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // increment skips the low half already used.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        points += static_cast<wchar_t>(unit);
    }
    return KIVUtility::UnicodeToAnsi(points);
}

std::u16string AnsiToWide(std::string_view text) {
    std::wstring points = KIVUtility::AnsiToUnicode(std::string(text));
    std::u16string out;
    out.reserve(points.size());
    for (wchar_t wc : points) {
        char32_t cp = static_cast<char32_t>(wc);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

void CopyWide(WCHAR* buffer, std::size_t capacity, std::u16string_view text) {
    if (!buffer || capacity == 0) return;
    std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    // For "a" plus a surrogate pair and a capacity of 3, n starts at 2, ends on the high half and
    // drops to 1.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    for (std::size_t i = 0; i < n; ++i) buffer[i] = text[i];
    buffer[n] = 0;
}

std::size_t WideLength(const WCHAR* text) {
    std::size_t n = 0;
    while (text && text[n]) ++n;
    return n;
}
