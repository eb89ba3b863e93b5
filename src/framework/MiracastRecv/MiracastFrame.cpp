/*
 * Turns the bytes of one connection into commands and a JSON value into the bytes of a frame.
 * Append collects what a read delivered, and the caller then repeats Next until it answers
 * kNeedMore or a fatal result, since one read can carry several frames. Both work on m_buffer and
 * m_nPos, where bytes before m_nPos are spent. No call takes a lock, so a reader needs one thread
 * or a lock of its owner.
 */
#include "framework/MiracastRecv/MiracastFrame.h"

#include <cstring>
#include <memory>

#include <json/reader.h>

#include "common/ByteReader.h"
#include "common/ByteWriter.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"

namespace miracast {

// Names the harmless results, so a value added to the enum later counts as fatal until it is
// listed here.
bool IsFatal(FrameResult result) {
    return result != FrameResult::kNeedMore && result != FrameResult::kFrame && result != FrameResult::kSkippedMagic;
}

void CMiracastFrameReader::Append(const void* data, size_t size) {
    if (!size) return;
    // Drop what was consumed before growing, so a connection holds at most one frame and a read.
    if (m_nPos > 0 && m_nPos >= m_buffer.size() / 2) {
        // The erase moves the unread tail, so it waits until half is spent: with 1000 bytes
        // buffered, m_nPos 400 only appends, while 500 moves the last 500 down.
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_nPos));
        m_nPos = 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m_buffer.insert(m_buffer.end(), p, p + size);
}

void CMiracastFrameReader::Clear() {
    m_buffer.clear();
    m_nPos = 0;
}

void CMiracastFrameReader::Consume(size_t n) {
    m_nPos += n;
    if (m_nPos >= m_buffer.size()) Clear();
}

FrameResult CMiracastFrameReader::Next(MiracastCommand& out) {
    CByteReader head(m_buffer.data() + m_nPos, m_buffer.size() - m_nPos);
    const uint8_t* magic = nullptr;
    if (!head.get_span(magic, 4)) return FrameResult::kNeedMore;
    if (std::memcmp(magic, kFrameMagic, 4) != 0) {
        Consume(4);
        return FrameResult::kSkippedMagic;
    }
    uint32_t frameLen = 0;
    if (!head.get_uint32(frameLen)) return FrameResult::kNeedMore;
    // Checked before waiting for the body, so a huge announced length is refused at once. The
    // lower bound of 4 guarantees that the JSON length field can be read below.
    if (frameLen <= 3 || frameLen > kMaxFrameLength) {
        KIV_LOG(0, "--Error--iFrameLen:%u", frameLen);
        return FrameResult::kBadLength;
    }
    const uint8_t* body = nullptr;
    // Until the whole frame is there nothing is consumed, so the next call starts again at the
    // magic.
    if (!head.get_span(body, frameLen)) return FrameResult::kNeedMore;
    Consume(kFrameHeadSize + frameLen);

    CByteReader reader(body, frameLen);
    uint32_t jsonLen = 0;
    reader.get_uint32(jsonLen);
    if (jsonLen == 0) {
        KIV_LOG(0, "----iJsonLen <= 0");
        return FrameResult::kBadJsonLength;
    }
    const uint8_t* text = nullptr;
    if (jsonLen > frameLen - 4 || !reader.get_span(text, jsonLen)) {
        KIV_LOG(0, "----iJsonLen:%u > iFrameLen:%u - 4", jsonLen, frameLen);
        return FrameResult::kBadJsonLength;
    }
    Json::Value json;
    if (!ParseJsonObject(reinterpret_cast<const char*>(text), jsonLen, json) || !JsonHas(json, "usrId")) {
        KIV_LOG(1, "Json hasn't member:usrId!");
        return FrameResult::kNoUsrId;
    }
    std::string usrId;
    if (!JsonGetString(json, "usrId", usrId) || usrId.empty()) {
        KIV_LOG(0, "usrId failed!");
        return FrameResult::kBadUsrId;
    }
    int cmd = 0;
    if (!JsonGetInt(json, "iCmdValue", cmd)) {
        KIV_LOG(1, "Json hasn't member:iCmdValue!");
        return FrameResult::kNoCmdValue;
    }
    // The output is written only after every check has passed; a failed call leaves the caller's
    // command as it was.
    out.json = std::move(json);
    out.usrId = std::move(usrId);
    out.iCmdValue = cmd;
    // What follows the JSON is the payload: L = 100 and J = 60 leave 100 - 4 - 60 = 36 bytes.
    out.payload.assign(reinterpret_cast<const char*>(reader.current()), reader.remaining());
    return FrameResult::kFrame;
}

std::string BuildMiracastFrame(const Json::Value& json) {
    if (json.isNull()) return std::string();
    const std::string text = JsonToString(json);
    if (text.size() + 4 > kMaxFrameLength) return std::string();
    // A text of 100 bytes gives L = 104 and a frame of 8 + 4 + 100 = 112 bytes.
    std::string frame(kFrameHeadSize + 4 + text.size(), '\0');
    CByteWriter w(frame.data(), frame.size());
    w.put_bytes(kFrameMagic, 4)
        .put_uint32(static_cast<uint32_t>(text.size() + 4))
        .put_uint32(static_cast<uint32_t>(text.size()))
        .put_bytes(text.data(), text.size());
    return w.ok() ? frame : std::string();
}

bool ParseJsonObject(const char* text, size_t size, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 64;  // deep nesting from a peer must not exhaust the stack
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    // JsonCpp throws when nesting passes stackLimit instead of returning false, so the catch gives
    // both failures one result.
    try {
        if (!reader->parse(text, text + size, &value, nullptr)) return false;
    } catch (const std::exception&) {
        return false;
    }
    if (!value.isObject()) return false;
    out = std::move(value);
    return true;
}

bool JsonHas(const Json::Value& obj, const char* key) { return obj.isObject() && obj.isMember(key); }

bool JsonGetInt(const Json::Value& obj, const char* key, int& out) {
    if (!JsonHas(obj, key)) return false;
    const Json::Value& v = obj[key];
    // JsonCpp's isInt goes by value: 5 and 5.0 pass, 5.5 and 3000000000 do not.
    if (!v.isInt() || v.isBool()) return false;
    out = v.asInt();
    return true;
}

bool JsonGetString(const Json::Value& obj, const char* key, std::string& out) {
    if (!JsonHas(obj, key)) return false;
    const Json::Value& v = obj[key];
    if (!v.isString()) return false;
    out = v.asString();
    return true;
}

}  // namespace miracast
