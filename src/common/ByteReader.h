// A bounded big-endian byte reader for bytes that come from outside (servers, files). Every
// read is checked against the bytes that are there: a read past the end reads nothing, leaves
// the output untouched and leaves the reader failed for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class CByteReader {
public:
    CByteReader(const void* data, size_t size) : m_pData(static_cast<const uint8_t*>(data)), m_nSize(size) {}
    CByteReader(const void* begin, const void* end)
        : m_pData(static_cast<const uint8_t*>(begin)),
          m_nSize(end > begin ? static_cast<size_t>(static_cast<const uint8_t*>(end) - m_pData) : 0) {}

    bool get_byte(uint8_t& v) {
        uint64_t x;
        if (!get_be(x, 1)) return false;
        v = static_cast<uint8_t>(x);
        return true;
    }
    bool get_uint16(uint32_t& v) { return get_u32(v, 2); }
    bool get_uint24(uint32_t& v) { return get_u32(v, 3); }
    bool get_uint32(uint32_t& v) { return get_u32(v, 4); }
    bool get_uint32_le(uint32_t& v) {
        if (!Has(4)) return false;
        v = 0;
        for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(m_pData[m_nPos + i]) << (8 * i);
        m_nPos += 4;
        return true;
    }

    bool get_double(double& v) {
        uint64_t bits;
        if (!get_be(bits, 8)) return false;
        std::memcpy(&v, &bits, sizeof v);
        return true;
    }

    // Points `out` at the next n bytes inside the input and moves past them.
    bool get_span(const uint8_t*& out, size_t n) {
        if (!Has(n)) return false;
        out = m_pData + m_nPos;
        m_nPos += n;
        return true;
    }

    bool skip(size_t n) {
        if (!Has(n)) return false;
        m_nPos += n;
        return true;
    }

    bool ok() const { return m_bOk; }
    size_t position() const { return m_nPos; }
    size_t remaining() const { return m_nSize - m_nPos; }
    const uint8_t* current() const { return m_pData + m_nPos; }

private:
    bool Has(size_t n) {
        if (!m_bOk || m_nSize - m_nPos < n) {
            m_bOk = false;
            return false;
        }
        return true;
    }

    bool get_be(uint64_t& v, size_t n) {
        if (!Has(n)) return false;
        v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | m_pData[m_nPos + i];
        m_nPos += n;
        return true;
    }

    bool get_u32(uint32_t& v, size_t n) {
        uint64_t x;
        if (!get_be(x, n)) return false;
        v = static_cast<uint32_t>(x);
        return true;
    }

    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
    bool m_bOk = true;
};
