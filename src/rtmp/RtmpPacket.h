// One RTMP message while it is built, sent, read or queued: the record the whole RTMP client
// passes around. A plain value, all zero when fresh. Its body is a view: `buffer` points at
// `msgLen` bytes, which `owner` keeps alive when the record carries a body of its own (a built
// command, a frame on its way out). A record without an owner borrows its bytes from whoever
// handed it over (the chunk reader's buffer until its next message, a part of a larger body).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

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
    int msgStreamId = 0;  // 0 for connection-level messages
    int timestamp = 0;    // milliseconds, as carried in the header
    int reserved = 0;     // always 0
    const uint8_t* buffer = nullptr;   // the body
    std::shared_ptr<const void> owner;  // keeps `buffer` alive, or empty when it is borrowed

    void SetBody(const uint8_t* data, int length, std::shared_ptr<const void> keeper = nullptr) {
        buffer = data;
        msgLen = length;
        owner = std::move(keeper);
    }
    void ReleaseBody() {
        buffer = nullptr;
        owner.reset();
    }
};
