// AMF0 encoding and decoding of the values the RTMP commands and the FLV script data use.
//
// Encoders write through a CByteWriter and return whether everything fitted (a string longer
// than 65535 bytes cannot be encoded at all and fails the writer). Decoders read from
// [pos, end), bytes that come from a server or a file: each returns the position after what
// it read, or null when the bytes run out or do not form a value; nothing is read past `end`.
#pragma once

#include <cstdint>
#include <string>

#include "common/ByteWriter.h"
#include "rtmp/AmfObject.h"

class CByteReader;

class AmfCodec {
public:
    virtual ~AmfCodec() = default;

    // Longest string DecodeString accepts: command names and the like are short.
    static constexpr uint32_t kMaxDecodeStringLength = 512;
    // Deepest nesting of objects and arrays SkipValue follows.
    static constexpr int kMaxNesting = 64;

    static bool EncodeString(CByteWriter& w, const std::string& value);   // 02, u16 length, bytes
    static bool EncodeNumber(CByteWriter& w, double value);               // 00, 8-byte double
    static bool EncodeBoolean(CByteWriter& w, bool value);                // 01, 0 or 1
    static bool EncodeUndefined(CByteWriter& w);                          // 06
    static bool EncodeNull(CByteWriter& w);                               // 05
    // 03, each property as name and value, then 00 00 09.
    static bool EncodeObject(CByteWriter& w, const AmfObject& object);
    // A property name: u16 length and the bytes, without a marker.
    static bool EncodeName(CByteWriter& w, const std::string& name);
    // The empty name and the object end marker that close an object or ECMA array.
    static bool EncodeObjectEnd(CByteWriter& w);

    // A u16 length and that many characters (the marker is the caller's); null when the length
    // is above kMaxDecodeStringLength or runs past `end`.
    static const uint8_t* DecodeString(const uint8_t* pos, const uint8_t* end, std::string& out);
    // An 8-byte big-endian double (the marker is the caller's).
    static const uint8_t* DecodeNumber(const uint8_t* pos, const uint8_t* end, double& out);
    // One whole value with its marker, of any AMF0 type, nested values included.
    static const uint8_t* SkipValue(const uint8_t* pos, const uint8_t* end);

private:
    static bool SkipValue(CByteReader& r, int depth);
    static bool SkipProperties(CByteReader& r, int depth);
};
