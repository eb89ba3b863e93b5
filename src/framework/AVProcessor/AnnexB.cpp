/*
 * Walks the buffer from start code to start code and records the bytes between as one unit, the
 * last one running to the end of the buffer.
 */
#include "framework/AVProcessor/AnnexB.h"

std::vector<AnnexBUnit> SplitAnnexB(const uint8_t* data, size_t size) {
    std::vector<AnnexBUnit> units;
    if (!data) return units;
    // Positions of the first byte after each start code, and the start code's length.
    auto nextStart = [&](size_t from, size_t& codeAt, int& codeSize) {
        for (size_t i = from; i + 3 <= size; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                const bool four = i > from && data[i - 1] == 0;
                codeAt = four ? i - 1 : i;
                codeSize = four ? 4 : 3;
                return true;
            }
        }
        return false;
    };
    size_t codeAt = 0;
    int codeSize = 0;
    if (!nextStart(0, codeAt, codeSize)) return units;
    while (true) {
        const size_t unitAt = codeAt + static_cast<size_t>(codeSize);
        size_t nextAt = size;
        int nextSize = 0;
        const bool more = nextStart(unitAt, nextAt, nextSize);
        if (nextAt > unitAt) {
            // 00 00 00 01 67 AA 00 00 01 68 gives two units: offset 4, size 2, start code 4, type
            // 7, then offset 9, size 1, start code 3, type 8.
            units.push_back({unitAt, nextAt - unitAt, codeSize, data[unitAt] & 0x1F});
        }
        if (!more) break;
        codeAt = nextAt;
        codeSize = nextSize;
    }
    return units;
}
