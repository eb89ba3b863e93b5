/*
 * Builds RTC events and queues them with the callback manager, and masks the current token in
 * texts meant for the log. The token is process-wide and guarded by one mutex.
 */
#include "framework/rtc/RtcEvent.h"

#include <cmath>
#include <mutex>

#include "common/KIVUtility.h"
#include "framework/CallbackEventMgr.h"

namespace rtcevent {

void Post(int version, unsigned long long uid, int code, const Json::Value* json) {
    KIVRtcEvent event;
    event.m_iVersion = version;
    event.m_uUid = uid;
    event.m_iCode = code;
    // Any other JSON kind, such as an array, leaves the text as it was constructed.
    if (json && json->isObject()) event.m_strJson = JsonToString(*json);
    CCallbackEventMgr::GetInstance()->PushRtcEvent(event);
}

int LossPercent(double fraction) {
    if (!(fraction > 0)) return 0;  // NaN too
    double percent = fraction * 100;
    // Capped before the cast, so huge values cannot overflow the int. Fractions are cut: 0.057
    // gives 5.
    return percent >= 100 ? 100 : static_cast<int>(percent);
}

namespace {
std::mutex& SecretMutex() {
    static std::mutex mutex;
    return mutex;
}
std::string& Secret() {
    static std::string secret;
    return secret;
}
}  // namespace

void SetSecret(const std::string& token) {
    std::lock_guard<std::mutex> lock(SecretMutex());
    Secret() = token;
}

std::string ForLog(const std::string& text) {
    std::lock_guard<std::mutex> lock(SecretMutex());
    const std::string& secret = Secret();
    // An empty search text matches at every position, so the loop below would insert stars without
    // end.
    if (secret.empty()) return text;
    std::string out = text;
    // The search resumes after the three stars, so replaced text is not matched again.
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
        out.replace(at, secret.size(), "***");
    }
    return out;
}

std::string ForLog(const char* text) { return ForLog(std::string(text ? text : "")); }

}  // namespace rtcevent
