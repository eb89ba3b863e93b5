// H.264 Annex B byte streams: where each NAL unit of a buffer begins and ends. Pure: bytes in,
// unit positions out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AnnexBUnit {
    size_t offset = 0;       // of the unit's first byte (its NAL header), after the start code
    size_t size = 0;         // bytes of the unit, start code excluded
    int startCodeSize = 0;   // 3 or 4
    int type = 0;            // NAL unit type, the low five bits of the header

    size_t begin() const { return offset - static_cast<size_t>(startCodeSize); }
};

// The units of a buffer in order. Bytes before the first start code are not a unit; a start
// code with nothing after it is skipped. A zero byte before 00 00 01 counts as a 4-byte start
// code (its trailing zero of the unit before is dropped, as a decoder drops it).
std::vector<AnnexBUnit> SplitAnnexB(const uint8_t* data, size_t size);
