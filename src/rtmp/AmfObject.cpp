/*
 * Builds the property list by reducing each kind of value to a marker and raw bytes, which one
 * shared function copies and appends in call order.
 */
#include "rtmp/AmfObject.h"

// Copies the bytes, so the caller's buffer may go away afterwards. A repeated name is not looked
// up: it adds a second property and leaves the first in place.
bool AmfObject::Add(const std::string& name, int type, const void* bytes, size_t length) {
    AmfProperty property;
    property.name = name;
    property.type = type;
    const auto* first = static_cast<const uint8_t*>(bytes);
    property.value.assign(first, first + length);
    m_properties.push_back(std::move(property));
    return true;
}

bool AmfObject::AddNumber(const std::string& name, double value) {
    return Add(name, kAmfNumber, &value, sizeof value);
}

bool AmfObject::AddString(const std::string& name, const std::string& value) {
    return Add(name, kAmfString, value.data(), value.size());
}

bool AmfObject::AddUndefined(const std::string& name) {
    const uint8_t marker = kAmfUndefined;
    return Add(name, kAmfUndefined, &marker, 1);
}

bool AmfObject::AddBool(const std::string& name, bool value) {
    const uint8_t byte = value ? 1 : 0;
    return Add(name, kAmfBoolean, &byte, 1);
}
