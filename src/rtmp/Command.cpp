/*
 * Fills RtmpPacket records with the control messages, AMF0 commands and media messages a client
 * sends. Control and command builders share one helper, which sets the header, lets a small lambda
 * encode the body into a new buffer and attaches that buffer only if everything fitted. Media
 * messages need no buffer of their own and point at the caller's bytes. Nothing is sent here and
 * no call depends on an earlier one, so the order in which messages go out is up to the
 * connection.
 */
#include "rtmp/Command.h"

#include <memory>
#include <vector>

#include "common/ByteWriter.h"
#include "common/KIVLog.h"
#include "rtmp/AmfCodec.h"
#include "rtmp/AmfObject.h"

namespace {

// Room for the fixed parts of the command bodies; the variable names are added on top, so a
// long application or stream name gets a larger body instead of overrunning it.
constexpr size_t kConnectBodySize = 512;
// The createStream body has no variable part: 15 bytes for the name, 9 for the transaction number
// and 1 for null, 25 in all.
constexpr size_t kCreateStreamBodySize = 128;
// The fixed part of a publish body takes 26 bytes in AMF0, so the two names added to the capacity
// always find room.
constexpr size_t kPublishBodySize = 256;
// A play body takes 20 bytes besides the stream name, or 40 with the three reset arguments.
constexpr size_t kPlayBodySize = 128;

// The header fields every builder sets.
void SetHeader(RtmpPacket& packet, int chunkId, int msgType, int streamId, int timestamp) {
    // Assigning a fresh record lets go of a body the packet still held, so a reused packet carries
    // nothing over from its last message.
    packet = RtmpPacket{};
    packet.chunkId = chunkId;
    packet.msgType = msgType;
    packet.msgStreamId = streamId;
    packet.timestamp = timestamp;
}

// The body is written by `write` into a buffer of `capacity` bytes and handed to the packet
// only when everything fitted.
template <class Write>
bool Build(RtmpPacket& packet, int chunkId, int msgType, int streamId, int timestamp, size_t capacity,
           Write write) {
    SetHeader(packet, chunkId, msgType, streamId, timestamp);
    // Shared ownership lets the bytes outlive this function: the packet holds the other reference
    // until its body is released.
    auto body = std::make_shared<std::vector<uint8_t>>(capacity);
    CByteWriter w(body->data(), capacity);
    write(w);
    // On this path the packet has its header but no body, and SendPacket turns such a packet down.
    if (!w.ok()) return false;
    // The address is taken before `body` is moved, because the order in which call arguments are
    // evaluated is not fixed. The length passed on is what was written, not the capacity: 25 bytes
    // for createStream, not 128.
    const uint8_t* data = body->data();
    packet.SetBody(data, static_cast<int>(w.position()), std::move(body));
    return true;
}

}  // namespace

bool Command::get_ack(RtmpPacket& packet, uint32_t totalBytesRead) {
    // The value is the running total, not the bytes since the last acknowledgement. Being 32 bits
    // wide, it starts again from 0 after 4294967295.
    return Build(packet, kChunkControl, kRtmpAcknowledgement, 0, 0, 4,
                 [&](CByteWriter& w) { w.put_uint32(totalBytesRead); });
}

bool Command::get_ping_response(RtmpPacket& packet, uint32_t timestamp) {
    constexpr uint16_t kPingResponse = 7;
    // Two bytes of event type and four of the echoed timestamp fill the capacity of 6 exactly.
    return Build(packet, kChunkControl, kRtmpUserControl, 0, 0, 6,
                 [&](CByteWriter& w) { w.put_uint16(kPingResponse).put_uint32(timestamp); });
}

bool Command::get_window_ack_size(RtmpPacket& packet, uint32_t windowSize) {
    return Build(packet, kChunkControl, kRtmpWindowAckSize, 0, 0, 4,
                 [&](CByteWriter& w) { w.put_uint32(windowSize); });
}

bool Command::get_connect(RtmpPacket& packet, const std::string& app, const std::string& tcUrl, int useApp) {
    AmfObject object;
    object.AddString("app", useApp ? app : std::string("vod"));
    object.AddString("flashVer", "WIN 11,1,102,58");
    object.AddString("swfUrl", "app:/rtmpdownload.swf");
    object.AddString("tcUrl", tcUrl);
    object.AddBool("fpad", false);
    object.AddNumber("capabilities", 239);
    object.AddNumber("audioCodecs", 3575);
    object.AddNumber("videoCodecs", 252);
    object.AddNumber("videoFunction", 239);
    object.AddUndefined("pageUrl");
    // 0 asks the server to talk AMF0, the encoding the connection's decoder reads.
    object.AddNumber("objectEncoding", 0);
    return Build(packet, kChunkConnection, kRtmpAmf0Command, 0, 0, kConnectBodySize + app.size() + tcUrl.size(),
                 [&](CByteWriter& w) {
                     AmfCodec::EncodeString(w, "connect");
                     // OnResult in the connection compares the answer's transaction number with
                     // this one, so both sides must change together.
                     AmfCodec::EncodeNumber(w, kTransConnect);
                     AmfCodec::EncodeObject(w, object);
                 });
}

bool Command::get_create_stream(RtmpPacket& packet) {
    return Build(packet, kChunkConnection, kRtmpAmf0Command, 0, 0, kCreateStreamBodySize, [&](CByteWriter& w) {
        AmfCodec::EncodeString(w, "createStream");
        AmfCodec::EncodeNumber(w, kTransCreateStream);
        AmfCodec::EncodeNull(w);
    });
}

// The application name goes where the publishing type would be; servers accept it as "live".
bool Command::get_publish_stream(RtmpPacket& packet, int streamId, int timestamp, const std::string& stream,
                                 const std::string& app) {
    // `streamId` is the id the server gave in its createStream result, so this command can only
    // follow that answer.
    return Build(packet, kChunkStream, kRtmpAmf0Command, streamId, timestamp,
                 kPublishBodySize + stream.size() + app.size(), [&](CByteWriter& w) {
                     AmfCodec::EncodeString(w, "publish");
                     // Transaction 0 asks for no _result; the server's verdict arrives as an
                     // onStatus message instead.
                     AmfCodec::EncodeNumber(w, 0.0);
                     AmfCodec::EncodeNull(w);
                     AmfCodec::EncodeString(w, stream);
                     AmfCodec::EncodeString(w, app);
                 });
}

bool Command::get_play_stream(RtmpPacket& packet, int streamId, const std::string& stream, bool reset) {
    if (reset) KIV_LOG(1, "rtmp play reset stream.");
    return Build(packet, kChunkStream, kRtmpAmf0Command, streamId, 0, kPlayBodySize + stream.size(),
                 [&](CByteWriter& w) {
                     AmfCodec::EncodeString(w, "play");
                     AmfCodec::EncodeNumber(w, 0.0);
                     AmfCodec::EncodeNull(w);
                     AmfCodec::EncodeString(w, stream);
                     // The optional arguments are positional: to send the reset flag, start and
                     // duration must be written before it. Without `reset` the command ends at the
                     // stream name.
                     if (reset) {
                         AmfCodec::EncodeNumber(w, -2.0);  // start: live or recorded
                         AmfCodec::EncodeNumber(w, -1.0);  // duration: to the end
                         AmfCodec::EncodeBoolean(w, true);
                     }
                 });
}

bool Command::get_media(RtmpPacket& packet, int timestamp, const uint8_t* data, int length, int streamId, int fmt,
                        int kind, std::shared_ptr<const void> owner) {
    // Refused before the record is touched, so the packet keeps its former contents. A length of 0
    // passes even with a null pointer.
    if (length < 0 || (length > 0 && !data)) return false;
    const bool audio = kind == kRtmpAudio;
    SetHeader(packet, audio ? kChunkAudio : kChunkVideo, audio ? kRtmpAudio : kRtmpVideo, streamId, timestamp);
    // Set after SetHeader, which resets the whole record and would wipe an earlier value.
    packet.fmt = fmt;
    packet.SetBody(data, length, std::move(owner));
    return true;
}
