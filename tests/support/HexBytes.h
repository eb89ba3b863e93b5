// Byte strings for golden-byte tests: Hex("02 00 07") + Str("connect").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kivtest {

using Bytes = std::vector<uint8_t>;

// Bytes from hexadecimal pairs; blanks between them are ignored.
inline Bytes Hex(const std::string& text) {
    // Any character that is not a hex digit is skipped, even inside a pair, and a last digit
    // without a partner is dropped: "02 0" gives one byte.
    Bytes out;
    int nibbles = 0;
    uint8_t value = 0;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        // The first digit moves up four bits to make room for the second: "2f" goes from 2 to 2 *
        // 16 + 15 = 47.
        value = static_cast<uint8_t>(value << 4 | v);
        if (++nibbles == 2) {
            out.push_back(value);
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

inline Bytes Str(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `a` is a copy that is extended and returned, so neither operand changes.
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes ToBytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return Bytes(p, p + size);
}

// "01 02 ff" for failure messages.
inline std::string ToHex(const Bytes& bytes) {
    std::string out;
    // Room for two digits, a blank and the terminating zero.
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x ", b);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace kivtest
