// Posting RTC events, and the texts of the RTC bridge as they may reach the log.
#pragma once

#include <json/value.h>

#include <string>

namespace rtcevent {

// Posts one RTC event; `json` null or an object gives the empty text or its styled text.
void Post(int version, unsigned long long uid, int code, const Json::Value* json = nullptr);

// A 32-bit SDK uid widened without sign extension.
inline unsigned long long Widen(unsigned int uid) { return static_cast<unsigned long long>(uid); }
// A loss fraction (0..1) as a percent 0..100; NaN and negatives give 0.
int LossPercent(double fraction);

// The token of the call in progress: every SDK text is masked against it before it is logged.
void SetSecret(const std::string& token);
// The text with every occurrence of the current token replaced by "***"; null gives "".
std::string ForLog(const char* text);
std::string ForLog(const std::string& text);

}  // namespace rtcevent
