// Feeds arbitrary audio tag bodies, as a remote publisher may send them, to the live audio
// decoder: the input is a run of bodies, each after a one-byte length. Decoded PCM is dropped.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/CharBuffer.h"
#include "framework/AVPlay/AudioLivePlayer.h"
#include "framework/AVProcessor/AudioDecodeProcessor.h"

namespace {

class NullPlayer : public CAudioLivePlayer {
public:
    int PushPcmData(std::shared_ptr<CCharBuffer>) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    static auto player = std::make_shared<NullPlayer>();
    CAudioDecodeProcessor decoder;
    decoder.SetSink(player);
    decoder.StartProcess();
    for (size_t at = 0; at < size;) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        ++at;
        auto body = std::make_shared<CCharBuffer>(n > 0 ? static_cast<int>(n) : 1);
        if (n > 0) std::memcpy(body->m_pData, data + at, n);
        body->m_nSize = static_cast<int>(n);
        decoder.decodeData(body);
        at += n;
    }
    return 0;
}
