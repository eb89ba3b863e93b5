// Builders of every message the RTMP client sends above the chunk layer. Each fills one
// RtmpPacket (the record is reset first) whose body it owns (RtmpPacket::owner); the body goes
// when the record lets go of it. A builder answers false, with no body, only for a name too
// long to encode in AMF0 or a media message without bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtmp/RtmpPacket.h"

class Command {
public:
    virtual ~Command() = default;

    // The chunk streams the client sends its messages on.
    static constexpr int kChunkControl = 2;
    static constexpr int kChunkConnection = 3;
    static constexpr int kChunkVideo = 4;
    static constexpr int kChunkAudio = 5;
    static constexpr int kChunkStream = 8;

    // Transaction ids of the commands; the connection recognises the results by them.
    static constexpr double kTransConnect = 1.0;
    static constexpr double kTransCreateStream = 2.0;

    bool get_ack(RtmpPacket& packet, uint32_t totalBytesRead);
    bool get_ping_response(RtmpPacket& packet, uint32_t timestamp);
    bool get_window_ack_size(RtmpPacket& packet, uint32_t windowSize);
    // "app" names `app` when `useApp` is set and "vod" otherwise; the tcUrl is sent as given.
    bool get_connect(RtmpPacket& packet, const std::string& app, const std::string& tcUrl, int useApp);
    bool get_create_stream(RtmpPacket& packet);
    bool get_publish_stream(RtmpPacket& packet, int streamId, int timestamp, const std::string& stream,
                            const std::string& app);
    bool get_play_stream(RtmpPacket& packet, int streamId, const std::string& stream, bool reset);
    // A media message of `kind` 8 (audio) or any other (video) around the caller's bytes,
    // without a copy: `owner` keeps them alive for as long as the packet holds them.
    bool get_media(RtmpPacket& packet, int timestamp, const uint8_t* data, int length, int streamId, int fmt,
                   int kind, std::shared_ptr<const void> owner);
};
