// Feeds arbitrary bytes to the AMF0 decoder the way a command from a server is read: the
// command name, then value after value until the bytes end or stop forming values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ByteReader.h"
#include "rtmp/AmfCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string name;
    double number = 0;
    CByteReader command(data, size);
    if (command.skip(1)) AmfCodec::DecodeString(command, name);
    CByteReader plain(data, size);
    AmfCodec::DecodeNumber(plain, number);

    CByteReader values(data, size);
    while (values.remaining() > 0 && AmfCodec::SkipValue(values)) {
    }
    return 0;
}
