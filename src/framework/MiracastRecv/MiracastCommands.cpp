/*
 * Turns the JSON keys and binary payload of received mirroring commands into plain structs, and
 * builds the small JSON objects that name a user. Each parser checks that its keys exist before it
 * judges their values, and answers with a result code. The output can be relied on after kOk;
 * after another code some fields may already be overwritten. Retransmitted packets are copied out,
 * so they do not depend on the payload's lifetime.
 */
#include "framework/MiracastRecv/MiracastCommands.h"

#include <climits>
#include <cstring>

#include "common/ByteReader.h"
#include "common/KIVDataBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/MiracastRecv/MiracastFrame.h"

namespace miracast {

namespace {
// Caps one packet at 1 MiB, which also keeps the casts from uint32_t to int in CopyPacket in
// range.
constexpr uint32_t kMaxPacketLength = 1048576;

bool IsAdtsRate(int rate) {
    for (int r : KIVUtility::kAdtsSampleRates)
        if (r == rate) return true;
    return false;
}

// The packet owns its copy of the bytes. A null m_pData after construction means there is no
// storage, and the caller gets nullptr instead of a packet.
std::shared_ptr<CKIVDataBuffer> CopyPacket(const uint8_t* data, uint32_t size, int seq) {
    auto packet = std::make_shared<CKIVDataBuffer>(static_cast<int>(size));
    if (!packet->m_pData) return nullptr;
    std::memcpy(packet->m_pData, data, size);
    packet->m_iSize = static_cast<int>(size);
    packet->m_iSeq = seq;
    return packet;
}
}  // namespace

std::string UsrIdText(const std::string& usrId) {
    Json::Value v(Json::objectValue);
    v["usrId"] = usrId;
    return JsonToString(v);
}

Json::Value MakeCommand(int cmd, const std::string& usrId) {
    Json::Value v(Json::objectValue);
    v["iCmdValue"] = cmd;
    v["usrId"] = usrId;
    return v;
}

PublishRequestResult ParsePublishRequest(const Json::Value& json, PublishRequest& out) {
    // The presence of this key settles the answer before the audio keys are looked at, so such a
    // pad is not reported as missing audio.
    if (JsonHas(json, "serverIp")) return PublishRequestResult::kOldPad;
    // This key is optional: its absence clears the flag but does not fail the request.
    out.bHasPadGeneration = JsonGetInt(json, "iPadGeneration", out.iPadGeneration);
    if (!JsonGetInt(json, "iSampleRate", out.iSampleRate) || !JsonGetInt(json, "iChannel", out.iChannel))
        return PublishRequestResult::kMissingAudio;
    if (!IsAdtsRate(out.iSampleRate) || out.iChannel < 1 || out.iChannel > 2) return PublishRequestResult::kBadAudio;
    return PublishRequestResult::kOk;
}

PauseResult ParsePauseStatus(const Json::Value& json, int& status) {
    if (!JsonHas(json, "para")) return PauseResult::kNoPara;
    std::string para;
    if (!JsonGetString(json, "para", para)) return PauseResult::kNoPara;
    if (para.empty()) return PauseResult::kEmptyPara;
    Json::Value inner;
    // The value is JSON text inside JSON, so it needs a second parse: para holding {"status":1}
    // gives status 1. Text that is no object and an object without the int share one code.
    if (!ParseJsonObject(para.data(), para.size(), inner) || !JsonGetInt(inner, "status", status))
        return PauseResult::kNoStatus;
    return PauseResult::kOk;
}

RetransmitResult ParseRetransmitData(const Json::Value& json, const uint8_t* payload, size_t size,
                                     RetransmitData& out) {
    int packetNum = 0, rawLen = 0;
    if (!JsonGetInt(json, "iMT", out.iMT) || !JsonGetInt(json, "iStartSeq", out.iStartSeq) ||
        !JsonGetInt(json, "iPacketNum", packetNum) || !JsonGetInt(json, "iRawlen", rawLen))
        return RetransmitResult::kMissingKeys;
    // Clearing comes after the key check: kMissingKeys leaves the caller's packets as they were,
    // while later failures return an empty list.
    out.packets.clear();
    out.bFailed = false;
    if (out.iMT != kMediaTypeAudio && out.iMT != kMediaTypeVideo) return RetransmitResult::kBadMediaType;
    if (rawLen == 0) {
        out.bFailed = true;
        return RetransmitResult::kOk;
    }
    // The sign is tested first, because -1 cast to size_t would become a huge value.
    if (rawLen < 0 || static_cast<size_t>(rawLen) != size || out.iStartSeq < 0) return RetransmitResult::kBadPayload;

    // For video the whole payload is one packet, and iPacketNum is stored as its packet count
    // instead of counting records.
    if (out.iMT == kMediaTypeVideo) {
        int ft = 0, pos = 0, ts = 0;
        if (!JsonGetInt(json, "iFT", ft) || !JsonGetInt(json, "iPos", pos) || !JsonGetInt(json, "ts", ts))
            return RetransmitResult::kMissingVideoKeys;
        if (size > kMaxPacketLength) return RetransmitResult::kBadPayload;
        auto packet = CopyPacket(payload, static_cast<uint32_t>(size), out.iStartSeq);
        if (!packet) return RetransmitResult::kBadPayload;
        packet->m_iFrameType = ft;
        packet->m_iPacketCount = packetNum;
        packet->m_iPacketPos = pos;
        packet->m_llTimestamp = ts;
        out.packets.push_back(std::move(packet));
        return RetransmitResult::kOk;
    }

    // Audio: iPacketNum records of (u32 BE length, bytes), exactly filling the payload.
    if (packetNum <= 0 || static_cast<size_t>(packetNum) > size / 4 ||
        static_cast<long long>(out.iStartSeq) + packetNum - 1 > INT_MAX)
        return RetransmitResult::kBadPayload;
    CByteReader reader(payload, size);
    // Two records of 3 and 5 bytes fill 4+3+4+5 = 16 bytes; with iStartSeq 10 they become packets
    // 10 and 11.
    for (int k = 0; k < packetNum; ++k) {
        uint32_t len = 0;
        const uint8_t* bytes = nullptr;
        if (!reader.get_uint32(len) || len == 0 || len > kMaxPacketLength || !reader.get_span(bytes, len)) {
            KIV_LOG(0, "--Error--iPacketLen:%u", len);
            out.packets.clear();
            return RetransmitResult::kBadPayload;
        }
        auto packet = CopyPacket(bytes, len, out.iStartSeq + k);
        if (!packet) {
            out.packets.clear();
            return RetransmitResult::kBadPayload;
        }
        out.packets.push_back(std::move(packet));
    }
    // Bytes left over mean the record count and the payload disagree, so the packets already read
    // are discarded too.
    if (reader.remaining() != 0) {
        KIV_LOG(0, "--Exception---Recv audio retransmit packet iStartSeq:%d, iEndSeq:%d! iPos:%zu != iRawlen:%d",
                out.iStartSeq, out.iStartSeq + packetNum - 1, reader.position(), rawLen);
        out.packets.clear();
        return RetransmitResult::kBadPayload;
    }
    return RetransmitResult::kOk;
}

}  // namespace miracast
