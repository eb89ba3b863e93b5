// The command set of the mirroring protocol, the mirroring event codes, and the parsers of the
// commands whose keys carry more than a number. Everything here reads what any host on the
// network may have sent: every key is type-checked and every payload read is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

class CKIVDataBuffer;

namespace miracast {

enum enumMiracastCmd {
    kSTATUS_MIRACAST_PUBLISH_REQUEST = 1,
    kSTATUS_MIRACAST_PUBLISH_ACCEPT = 2,
    kSTATUS_MIRACAST_PUBLISH_STOP = 4,
    kSTATUS_MIRACAST_PAUSE = 5,
    kSTATUS_MIRACAST_RESUME = 6,
    kSTATUS_MIRACAST_STUDENT_ROLE = 7,
    kSTATUS_MIRACAST_HEARTBEAT = 9,
    kSTATUS_MIRACAST_RETRANSMIT_DATA = 10,
    kSTATUS_MIRACAST_PLAYER_START = 12,
    kSTATUS_MIRACAST_PLAYER_STOP = 13,
    kSTATUS_MIRACAST_PUBLISH_REFUSED = 14,
    kSTATUS_MIRACAST_PUBLISH_REGISTER = 17,
    kSTATUS_MIRACAST_RETRANSMIT_REQUEST = 108,
};

// Event codes beyond the command numbers (which double as event codes 3 to 6).
enum enumMiracastEvent {
    kSTATUS_MIRACAST_PUBLISH_START = 3,
    kSTATUS_MIRACAST_OLD_PAD = 16,
    kSTATUS_MIRACAST_SELECT_ERROR = 100,
    kSTATUS_MIRACAST_PUBLISH_CONN_ERROR = 101,
    kSTATUS_MIRACAST_SEND_FAILED = 102,
    kSTATUS_MIRACAST_VIDEO_TIMEOUT = 103,
    kSTATUS_MIRACAST_AUDIO_PLAYER_FAILED = 200,
    kSTATUS_MIRACAST_DISPLAY_FAILED = 201,
    kSTATUS_MIRACAST_NETWORK_CONGESTED = 202,
    kSTATUS_MIRACAST_NETWORK_CHANGED = 203,
    kSTATUS_MIRACAST_LOST_PACKET_RATIO = 204,
};

// A connection of the command server, named by an identity that no later connection gets: the
// system hands a closed connection's socket number to the next one at once, so a number kept
// for later could reach a stranger. kNone names no connection.
enum class ConnId : uint64_t { kNone = 0 };

// Media types of commands 10 and 108.
constexpr int kMediaTypeAudio = 8;
constexpr int kMediaTypeVideo = 9;

// The text of an event about someone: a styled JSON object whose only key is usrId.
std::string UsrIdText(const std::string& usrId);
// A command object the receiver sends: usrId and iCmdValue.
Json::Value MakeCommand(int cmd, const std::string& usrId);

// Command 1.
struct PublishRequest {
    int iSampleRate = 0;
    int iChannel = 0;
    bool bHasPadGeneration = false;
    int iPadGeneration = 0;
};
enum class PublishRequestResult { kOk, kOldPad, kMissingAudio, kBadAudio };
// The audio parameters must be a rate of the ADTS table and 1 or 2 channels: they size the
// decoder's output and the player's chunks.
PublishRequestResult ParsePublishRequest(const Json::Value& json, PublishRequest& out);

// Commands 5 and 6: `para` is the text of an object holding the int `status`.
enum class PauseResult { kOk, kNoPara, kEmptyPara, kNoStatus };
PauseResult ParsePauseStatus(const Json::Value& json, int& status);

// Command 10: retransmitted packets.
struct RetransmitData {
    int iMT = 0;
    int iStartSeq = 0;
    bool bFailed = false;  // iRawlen 0: the pad cannot retransmit from iStartSeq on
    std::vector<std::shared_ptr<CKIVDataBuffer>> packets;  // m_iSeq set; video fields for iMT 9
};
enum class RetransmitResult { kOk, kMissingKeys, kMissingVideoKeys, kBadMediaType, kBadPayload };
// Reads only inside `payload`: iRawlen must equal its size, every record must fit in what is left
// and be 1 .. 1048576 bytes, and the sequence numbers must not pass INT_MAX. A malformed payload
// yields kBadPayload and no packets.
RetransmitResult ParseRetransmitData(const Json::Value& json, const uint8_t* payload, size_t size,
                                     RetransmitData& out);

}  // namespace miracast
