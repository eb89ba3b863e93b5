// AMF0 encoding and decoding of the values the RTMP commands and the FLV script data use.
//
// Encoders write through a CByteWriter and return whether everything fitted (a string longer
// than 65535 bytes cannot be encoded at all and fails the writer). Decoders read through a
// CByteReader over bytes that come from a server or a file: each moves it past what it read and
// answers true, or answers false when the bytes run out or do not form a value (the reader's
// position is then of no use: stop there); nothing is read past the reader's end.
#pragma once

#include <cstdint>
#include <string>

#include "common/ByteReader.h"
#include "common/ByteWriter.h"
#include "rtmp/AmfObject.h"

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

    // A u16 length and that many characters (the marker is the caller's); false, with `out`
    // untouched, when the length is above kMaxDecodeStringLength or runs past the end.
    static bool DecodeString(CByteReader& r, std::string& out);
    // An 8-byte big-endian double (the marker is the caller's).
    static bool DecodeNumber(CByteReader& r, double& out);
    // One whole value with its marker, of any AMF0 type, nested values included.
    static bool SkipValue(CByteReader& r);
    // Whether the next byte is `marker` (nothing is read).
    static bool NextIs(const CByteReader& r, uint8_t marker);

private:
    static bool SkipNested(CByteReader& r, int depth);
    static bool SkipProperties(CByteReader& r, int depth);
};
