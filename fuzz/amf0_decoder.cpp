// Feeds arbitrary bytes to the AMF0 decoder the way a command from a server is read: the
// command name, then value after value until the bytes end or stop forming values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtmp/AmfCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* end = data + size;

    std::string name;
    double number = 0;
    if (size > 0) AmfCodec::DecodeString(data + 1, end, name);
    AmfCodec::DecodeNumber(data, end, number);

    const uint8_t* pos = data;
    while (pos && pos < end) pos = AmfCodec::SkipValue(pos, end);
    return 0;
}
