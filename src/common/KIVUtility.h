// Shared utility functions of the framework.
#pragma once

#include <string>

namespace KIVUtility {

// Wide text to and from the "ANSI code page", which on this platform is UTF-8 whatever the locale.
std::string UnicodeToAnsi(const std::wstring& text);
std::wstring AnsiToUnicode(const std::string& text);

// Full path of the host executable; "" when it cannot be read.
std::wstring GetExePath();
// The executable's folder with its trailing separator; "" when there is none.
std::wstring GetExeDir();

}  // namespace KIVUtility

namespace KIVUtility {

// The address cached for an RTMP URL's host; "" when none is stored.
std::string GetRtmpIPofDNS(const std::string& url);
void ClearRtmpIPofDNS();

}  // namespace KIVUtility
