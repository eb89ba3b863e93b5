// Feeds arbitrary bytes from a server to the RTMP client's receive path without a socket: the
// chunk reader reassembles them (in pieces whose size the first input byte picks, so that
// every partial header and body is met), and each whole message goes where the connection
// would send it: commands through the AMF0 decoder, media and aggregates to a play stream's
// queue.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/ByteReader.h"
#include "rtmp/AmfCodec.h"
#include "rtmp/ChunkCodec.h"
#include "rtmp/NetConnection.h"
#include "rtmp/NetStream.h"

namespace {

void Dispatch(NetStream& stream, RtmpPacket& message) {
    if (message.msgType == kRtmpAmf0Command || message.msgType == kRtmpDataInfo) {
        CByteReader r(message.buffer, static_cast<size_t>(message.msgLen));
        std::string name;
        if (AmfCodec::NextIs(r, kAmfString) && r.skip(1)) AmfCodec::DecodeString(r, name);
        while (r.remaining() > 0 && AmfCodec::SkipValue(r)) {
        }
    }
    stream.HandleMessage(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One connection for the stream's back pointer; the stream never sends while it receives.
    static const std::shared_ptr<NetConnection> connection = std::make_shared<NetConnection>(nullptr, nullptr);
    if (size == 0) return 0;
    const size_t piece = 1 + data[0];
    std::span<const uint8_t> input(data + 1, size - 1);

    NetStream stream(connection.get());
    CChunkReader reader;
    RtmpPacket message;
    while (!input.empty()) {
        std::span<const uint8_t> chunk = input.first(std::min(piece, input.size()));
        const size_t offered = chunk.size();
        CChunkReader::Result result = CChunkReader::kMessage;
        while (result == CChunkReader::kMessage) {
            result = reader.Feed(chunk, message);
            if (result == CChunkReader::kMessage) Dispatch(stream, message);
            if (chunk.empty()) break;
        }
        if (result == CChunkReader::kError) break;
        input = input.subspan(offered - chunk.size());
    }
    stream.Close();
    return 0;
}
