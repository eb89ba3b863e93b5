// The mirroring command frame on TCP, both directions:
//   "vuza" | L (u32 BE: bytes after this field) | J (u32 BE: JSON length) | JSON text | payload
// with 3 < L <= 1048576 and 0 < J <= L - 4. The reader is fed the bytes of one connection as they
// arrive and hands out whole frames; it keeps a partial frame until the rest comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace miracast {

constexpr char kFrameMagic[4] = {'v', 'u', 'z', 'a'};
constexpr uint32_t kMaxFrameLength = 1048576;
constexpr size_t kFrameHeadSize = 8;

// One received command: the JSON object with its checked keys, and the payload behind it.
struct MiracastCommand {
    Json::Value json;
    std::string usrId;
    int iCmdValue = 0;
    std::string payload;
};

enum class FrameResult {
    kNeedMore,      // no whole frame buffered yet
    kFrame,         // `out` holds the next command
    kSkippedMagic,  // four bytes that were not the magic were dropped; the connection stays
    // The rest are malformed frames: the connection is dropped.
    kBadLength,     // L outside 4 .. 1048576
    kBadJsonLength, // J = 0 or J > L - 4
    kNoUsrId,       // no usrId (or the text is no JSON object)
    kBadUsrId,      // usrId not a non-empty string
    kNoCmdValue,    // no iCmdValue, or not an int
};

bool IsFatal(FrameResult result);

class CMiracastFrameReader {
public:
    void Append(const void* data, size_t size);
    FrameResult Next(MiracastCommand& out);
    // Bytes of an unfinished frame are waiting.
    bool HasPartial() const { return m_nPos < m_buffer.size(); }
    size_t Buffered() const { return m_buffer.size() - m_nPos; }
    void Clear();

private:
    void Consume(size_t n);

    std::vector<uint8_t> m_buffer;
    size_t m_nPos = 0;
};

// The frame of a command the receiver sends: styled JSON, no payload. Empty for a null value.
std::string BuildMiracastFrame(const Json::Value& json);

// Parses a JSON object; false for anything else (bad text, another type, nesting too deep).
bool ParseJsonObject(const char* text, size_t size, Json::Value& out);

// Typed reads of an object's keys: false when the value is no object, the key is absent or the
// value has another type (an int must fit in 32 bits). A bad value counts as a missing key.
bool JsonGetInt(const Json::Value& obj, const char* key, int& out);
bool JsonGetString(const Json::Value& obj, const char* key, std::string& out);
bool JsonHas(const Json::Value& obj, const char* key);

}  // namespace miracast
