/*
 * Reads a JSON array of parameter objects once, at construction, and sorts its elements by value
 * type into the caller's four maps on request. Load keeps the parsed root only after a successful
 * parse and sets m_bLoaded with it, so a missing, oversized or malformed file leaves the object
 * empty. GetParameters works from that kept root and does not open the file again.
 */
#include "framework/rtc/agorartc/AGParameterFile.h"

#include <json/reader.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/KIVUtility.h"

namespace {
constexpr const char* kFileName = "Parameters.json";
constexpr size_t kMaxFileBytes = 1 << 20;  // a parameter file is small; a larger one is not read

// A value kept as an integer: only a JSON integer within the signed 32-bit range (isInt() is
// true for 2.0 and 1e3 too, which are real numbers here).
bool AsInt(const Json::Value& value, int& out) {
    if (value.type() == Json::intValue) {
        Json::Int64 v = value.asInt64();
        // An integer out of range, such as 2147483648, gives false, and GetParameters then puts
        // that element in no map.
        if (v < INT_MIN || v > INT_MAX) return false;
        out = static_cast<int>(v);
        return true;
    }
    if (value.type() == Json::uintValue) {
        Json::UInt64 v = value.asUInt64();
        if (v > static_cast<Json::UInt64>(INT_MAX)) return false;
        out = static_cast<int>(v);
        return true;
    }
    return false;
}
}  // namespace

std::string CAGParameterFile::DefaultPath() {
    return KIVUtility::UnicodeToAnsi(KIVUtility::GetExeDir()) + kFileName;
}

CAGParameterFile::CAGParameterFile() { Load(DefaultPath()); }

CAGParameterFile::CAGParameterFile(const std::string& path) { Load(path); }

void CAGParameterFile::Load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return;
    std::string text;
    // One byte over the limit is asked for: a file of 1048576 bytes passes the size check below,
    // while a larger one fills 1048577 bytes and is refused without reading the rest.
    text.resize(kMaxFileBytes + 1);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxFileBytes) return;
    // A byte-order mark is not part of the JSON.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return;  // nothing applies
    m_root = root;
    m_bLoaded = true;
}

int CAGParameterFile::GetParameters(std::map<std::string, std::string>& texts, std::map<std::string, bool>& bools,
                                    std::map<std::string, int>& ints, std::map<std::string, std::string>& objects) {
    if (!m_bLoaded) return 0;
    if (!m_root.isNull() && !m_root.isArray()) {
        fputs("json string must be array", stdout);
        fflush(stdout);
        return 0;
    }
    if (m_root.isNull()) return 1;
    for (const Json::Value& element : m_root) {
        // An empty object has no first name, so front() below would be undefined on it.
        if (!element.isObject() || element.empty()) continue;
        const std::string key = element.getMemberNames().front();  // ascending order
        const Json::Value& value = element[key];
        int number = 0;
        if (value.type() == Json::booleanValue) {
            // emplace leaves an existing key alone, but only within its own map: one key can stand
            // in two maps with values of different types.
            bools.emplace(key, value.asBool());
        } else if (AsInt(value, number)) {
            ints.emplace(key, number);
        } else if (value.type() == Json::stringValue) {
            texts.emplace(key, value.asString());
        } else if (value.type() == Json::objectValue || value.type() == Json::nullValue) {
            // A null is passed on as text here; arrays and real numbers match no branch and are
            // dropped.
            objects.emplace(key, JsonToString(value));
        }
    }
    return 1;
}
