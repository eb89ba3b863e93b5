// AMF0 values written by hand for tests, apart from the library's own encoder: what a scripted
// peer sends, and the golden bytes a test expects. Byte strings are std::string; Str() of
// support/HexBytes.h turns one into Bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kivtest::amf {

// `v` as `bytes` big-endian bytes.
inline std::string Be(uint64_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// A property name (and the body of a string): a 16-bit length, then the bytes.
inline std::string Name(const std::string& s) { return Be(s.size(), 2) + s; }

inline std::string String(const std::string& s) { return "\x02" + Name(s); }

inline std::string Number(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return std::string(1, '\0') + Be(bits, 8);
}

inline std::string Bool(bool v) { return std::string("\x01") + (v ? '\1' : '\0'); }

inline std::string Null() { return "\x05"; }

inline std::string ObjectEnd() { return std::string("\0\0\x09", 3); }

// An object from name/value pairs in their order; the values are already AMF0-encoded.
inline std::string Object(const std::vector<std::pair<std::string, std::string>>& props) {
    std::string s = "\x03";
    for (const auto& [name, value] : props) s += Name(name) + value;
    return s + ObjectEnd();
}

}  // namespace kivtest::amf
