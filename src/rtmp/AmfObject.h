// The ordered property list of an AMF0 object (the connect command object).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// AMF0 type markers.
enum AmfMarker : uint8_t {
    kAmfNumber = 0x00,
    kAmfBoolean = 0x01,
    kAmfString = 0x02,
    kAmfObject = 0x03,
    kAmfMovieClip = 0x04,
    kAmfNull = 0x05,
    kAmfUndefined = 0x06,
    kAmfReference = 0x07,
    kAmfEcmaArray = 0x08,
    kAmfObjectEnd = 0x09,
    kAmfStrictArray = 0x0A,
    kAmfDate = 0x0B,
    kAmfLongString = 0x0C,
    kAmfUnsupported = 0x0D,
    kAmfRecordSet = 0x0E,
    kAmfXmlDocument = 0x0F,
    kAmfTypedObject = 0x10,
    kAmfAvmPlus = 0x11,
};

struct AmfProperty {
    std::string name;
    int type = kAmfUndefined;     // AMF0 marker: number, boolean, string, null or undefined
    std::vector<uint8_t> value;   // number: the double's 8 bytes in host order; boolean: 0 or 1;
                                  // string: the characters; undefined: one byte 6
    int length() const { return static_cast<int>(value.size()); }
};

class AmfObject {
public:
    virtual ~AmfObject() = default;

    bool AddNumber(const std::string& name, double value);
    bool AddString(const std::string& name, const std::string& value);
    bool AddUndefined(const std::string& name);
    bool AddBool(const std::string& name, bool value);

    int GetPropertyCount() const { return static_cast<int>(m_properties.size()); }
    const AmfProperty& GetProperty(int index) const { return m_properties.at(static_cast<size_t>(index)); }

private:
    bool Add(const std::string& name, int type, const void* bytes, size_t length);

    std::vector<AmfProperty> m_properties;
};
