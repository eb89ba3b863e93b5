// One RTMP message while it is built, sent, read or queued: the record the whole RTMP client
// passes around. A plain value, all zero when fresh; whoever holds it owns `buffer`.
#pragma once

#include <cstdint>

// RTMP message type ids this client sends or handles.
enum RtmpMessageType {
    kRtmpSetChunkSize = 1,
    kRtmpAbort = 2,
    kRtmpAcknowledgement = 3,
    kRtmpUserControl = 4,
    kRtmpWindowAckSize = 5,
    kRtmpSetPeerBandwidth = 6,
    kRtmpAudio = 8,
    kRtmpVideo = 9,
    kRtmpAmf3Command = 17,
    kRtmpDataInfo = 18,
    kRtmpAmf0Command = 20,
    kRtmpAggregate = 22,
};

struct RtmpPacket {
    int chunkId = 0;      // chunk stream id (2..63 for everything this client sends)
    int fmt = 0;          // chunk header type 0..3 of the first chunk
    int msgType = 0;      // RtmpMessageType
    int msgLen = 0;       // body length in bytes
    int capacity = 0;     // capacity of the pooled body block (queued received media only)
    int msgStreamId = 0;  // 0 for connection-level messages
    int timestamp = 0;    // milliseconds, as carried in the header
    int reserved = 0;     // always 0
    uint8_t* buffer = nullptr;  // body, allocated with array new
    uint8_t* cursor = nullptr;  // read position while a body is reassembled
};
