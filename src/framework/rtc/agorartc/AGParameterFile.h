// The optional private-parameter file "Parameters.json" beside the host executable: a JSON array
// of objects, each naming one engine parameter with its first member.
#pragma once

#include <json/value.h>

#include <map>
#include <string>

class CAGParameterFile {
public:
    // Reads the file beside the executable.
    CAGParameterFile();
    // Reads the file at `path` (tests).
    explicit CAGParameterFile(const std::string& path);

    // 0 when nothing was loaded or the root is not an array; else sorts every element into the
    // maps (first value per key kept) and answers 1.
    int GetParameters(std::map<std::string, std::string>& texts, std::map<std::string, bool>& bools,
                      std::map<std::string, int>& ints, std::map<std::string, std::string>& objects);

    static std::string DefaultPath();

private:
    void Load(const std::string& path);

    Json::Value m_root;
    bool m_bLoaded = false;
};
