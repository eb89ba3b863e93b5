// A bounded big-endian byte writer for the wire and file formats (FLV tags, AMF0 values, RTMP
// chunks). Each structure is written top-down in the order of its format:
//
//     CByteWriter w(buf, size);
//     w.put_byte(type).put_uint24(bodySize).put_uint24(ts & 0xFFFFFF).put_byte(ts >> 24);
//
// A write that does not fit in the buffer writes nothing and leaves the writer failed for good,
// so a builder checks ok() once at the end instead of after every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class CByteWriter {
public:
    CByteWriter(void* data, size_t capacity) : m_pData(static_cast<uint8_t*>(data)), m_nCapacity(capacity) {}

    CByteWriter& put_byte(uint8_t v) { return put_be(v, 1, false); }
    CByteWriter& put_uint16(uint32_t v, bool littleEndian = false) { return put_be(v, 2, littleEndian); }
    CByteWriter& put_uint24(uint32_t v, bool littleEndian = false) { return put_be(v, 3, littleEndian); }
    CByteWriter& put_uint32(uint32_t v, bool littleEndian = false) { return put_be(v, 4, littleEndian); }

    // An IEEE 754 double in 8 bytes, big-endian.
    CByteWriter& put_double(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return put_be(bits, 8, false);
    }

    CByteWriter& put_bytes(const void* src, size_t n) {
        if (!Reserve(n)) return *this;
        if (n) std::memcpy(m_pData + m_nPos, src, n);
        m_nPos += n;
        return *this;
    }

    // Overwrites 8 bytes at an earlier position with a double (for values patched later).
    bool patch_double(size_t pos, double v) {
        if (pos > m_nPos || m_nPos - pos < 8) return false;
        CByteWriter at(m_pData + pos, 8);
        return at.put_double(v).ok();
    }

    // Marks the writer failed, for a value that cannot be encoded at all.
    void fail() { m_bOk = false; }

    bool ok() const { return m_bOk; }
    size_t position() const { return m_nPos; }
    uint8_t* data() const { return m_pData; }
    uint8_t* current() const { return m_pData + m_nPos; }

private:
    bool Reserve(size_t n) {
        if (!m_bOk || m_nCapacity - m_nPos < n) {
            m_bOk = false;
            return false;
        }
        return true;
    }

    CByteWriter& put_be(uint64_t v, size_t n, bool littleEndian) {
        if (!Reserve(n)) return *this;
        for (size_t i = 0; i < n; ++i) {
            size_t shift = littleEndian ? i : n - 1 - i;
            m_pData[m_nPos + i] = static_cast<uint8_t>(v >> (8 * shift));
        }
        m_nPos += n;
        return *this;
    }

    uint8_t* m_pData;
    size_t m_nCapacity;
    size_t m_nPos = 0;
    bool m_bOk = true;
};
