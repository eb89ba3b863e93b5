/*
 * Turns values into AMF0 bytes through a writer and reads or steps over them through a reader,
 * holding no state of its own. The encoders build on each other: a string is a marker plus a name,
 * and an object is a run of names and values with an end mark. On the way in, strings and numbers
 * are decoded after the caller has consumed the marker, while skipping consumes the marker itself.
 * Skipping recurses between single values and property lists, with a depth count that bounds the
 * stack.
 */
#include "rtmp/AmfCodec.h"

#include <cstring>

#include "common/ByteReader.h"
#include "common/KIVLog.h"

// The length field has 16 bits, so 65536 bytes no longer fit. Failing the writer, not just
// returning false, lets EncodeObject ignore this result and still report the failure at its end.
bool AmfCodec::EncodeName(CByteWriter& w, const std::string& name) {
    if (name.size() > 0xFFFF) {
        w.fail();
        return false;
    }
    return w.put_uint16(static_cast<uint32_t>(name.size())).put_bytes(name.data(), name.size()).ok();
}

// The marker goes out before the length is checked, so after a failure the writer may hold part of
// a value and its content must be dropped.
bool AmfCodec::EncodeString(CByteWriter& w, const std::string& value) {
    w.put_byte(kAmfString);
    return EncodeName(w, value);
}

bool AmfCodec::EncodeNumber(CByteWriter& w, double value) {
    return w.put_byte(kAmfNumber).put_double(value).ok();
}

bool AmfCodec::EncodeBoolean(CByteWriter& w, bool value) {
    return w.put_byte(kAmfBoolean).put_byte(value ? 1 : 0).ok();
}

bool AmfCodec::EncodeUndefined(CByteWriter& w) { return w.put_byte(kAmfUndefined).ok(); }

bool AmfCodec::EncodeNull(CByteWriter& w) { return w.put_byte(kAmfNull).ok(); }

bool AmfCodec::EncodeObjectEnd(CByteWriter& w) { return w.put_uint16(0).put_byte(kAmfObjectEnd).ok(); }

// Results inside the loop are not checked; the final ok() answers for all the writes. An object
// with the one property "a" set to true becomes 03, 00 01 61, 01 01, 00 00 09.
bool AmfCodec::EncodeObject(CByteWriter& w, const AmfObject& object) {
    w.put_byte(kAmfObject);
    for (int i = 0; i < object.GetPropertyCount(); ++i) {
        const AmfProperty& p = object.GetProperty(i);
        EncodeName(w, p.name);
        switch (p.type) {
            case kAmfNumber: {
                double v = 0;
                // The stored bytes are in host order, so they are copied back into a double and
                // put_double does the conversion. A value of another size is encoded as 0.
                if (p.value.size() == sizeof v) std::memcpy(&v, p.value.data(), sizeof v);
                EncodeNumber(w, v);
                break;
            }
            case kAmfBoolean:
                EncodeBoolean(w, !p.value.empty() && p.value[0] != 0);
                break;
            case kAmfString:
                EncodeString(w, std::string(p.value.begin(), p.value.end()));
                break;
            case kAmfUndefined:
                EncodeUndefined(w);
                break;
            case kAmfNull:
                EncodeNull(w);
                break;
            default:  // a type without an encoding contributes its name only
                break;
        }
    }
    return EncodeObjectEnd(w);
}

bool AmfCodec::DecodeString(CByteReader& r, std::string& out) {
    uint32_t len = 0;
    if (!r.get_uint16(len)) return false;
    if (len > kMaxDecodeStringLength) {
        KIV_LOG(0, "DecodeString len:%d is too large, exception", static_cast<int>(len));
        return false;
    }
    const uint8_t* chars = nullptr;
    // The span points into the reader's bytes without copying; the assign below makes the string
    // independent of that buffer.
    if (!r.get_span(chars, len)) return false;
    out.assign(reinterpret_cast<const char*>(chars), len);
    return true;
}

bool AmfCodec::DecodeNumber(CByteReader& r, double& out) {
    // Read into a local first, so `out` keeps its value when the bytes run out.
    double v = 0;
    if (!r.get_double(v)) return false;
    out = v;
    return true;
}

bool AmfCodec::SkipValue(CByteReader& r) { return SkipNested(r, 0); }

bool AmfCodec::NextIs(const CByteReader& r, uint8_t marker) {
    // The remaining count is tested before the byte is read, since at the end of the input
    // current() has no byte to give.
    return r.ok() && r.remaining() > 0 && *r.current() == marker;
}

// Name/value pairs up to the empty name followed by the object end marker.
bool AmfCodec::SkipProperties(CByteReader& r, int depth) {
    for (;;) {
        uint32_t nameLen = 0;
        if (!r.get_uint16(nameLen)) return false;
        // An empty name ends the list only when the end marker follows. 00 00 09 closes it, while
        // 00 00 05 is a null stored under an empty name and is skipped like any other property.
        if (nameLen == 0 && r.remaining() > 0 && *r.current() == kAmfObjectEnd) return r.skip(1);
        // The depth is passed on unchanged because the caller has already added one for this
        // object.
        if (!r.skip(nameLen) || !SkipNested(r, depth)) return false;
    }
}

bool AmfCodec::SkipNested(CByteReader& r, int depth) {
    // Depths 0 to 63 are followed and 64 is refused. Without the limit, input made of nested array
    // headers could recurse until the stack ran out.
    if (depth >= kMaxNesting) return false;
    uint8_t marker = 0;
    if (!r.get_byte(marker)) return false;
    uint32_t n = 0;
    switch (marker) {
        case kAmfNumber:
            return r.skip(8);
        case kAmfBoolean:
            return r.skip(1);
        case kAmfString:
            return r.get_uint16(n) && r.skip(n);
        case kAmfObject:
            return SkipProperties(r, depth + 1);
        case kAmfNull:
        case kAmfUndefined:
        case kAmfUnsupported:
            return true;
        case kAmfReference:
            return r.skip(2);
        case kAmfEcmaArray:  // the count is advisory: the properties run to the end marker
            return r.skip(4) && SkipProperties(r, depth + 1);
        case kAmfStrictArray:
            if (!r.get_uint32(n)) return false;
            // Every value takes at least one byte, so a count beyond the input fails quickly.
            for (uint32_t i = 0; i < n; ++i) {
                if (!SkipNested(r, depth + 1)) return false;
            }
            return true;
        case kAmfDate:
            // A date is an 8-byte double followed by a 2-byte time zone.
            return r.skip(8 + 2);
        case kAmfLongString:
        case kAmfXmlDocument:
            return r.get_uint32(n) && r.skip(n);
        case kAmfTypedObject:
            // A typed object carries its class name ahead of the properties.
            return r.get_uint16(n) && r.skip(n) && SkipProperties(r, depth + 1);
        default:  // movie clip, record set, AMF3 switch, object end out of place, unknown
            return false;
    }
}
