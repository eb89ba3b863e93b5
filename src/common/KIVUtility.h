// Shared utility functions of the framework.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/RtmpParam.h"

namespace KIVUtility {

// Wide text to and from the "ANSI code page", which on this platform is UTF-8 whatever the locale.
std::string UnicodeToAnsi(const std::wstring& text);
std::wstring AnsiToUnicode(const std::string& text);

// Full path of the host executable; "" when it cannot be read.
std::wstring GetExePath();
// The executable's folder with its trailing separator; "" when there is none.
std::wstring GetExeDir();

}  // namespace KIVUtility

// ---- network ----------------------------------------------------------------------------------

namespace KIVUtility {

// The URL as it may be written to the log: its query (which often carries an auth key) is
// replaced by "?***". Every URL that reaches the log goes through this.
std::string UrlForLog(const std::string& url);

// Fills `param` from "scheme://host[:port]/app/.../stream". 0 on success, -1 when the URL has no
// "://", fewer than three "/"-separated parts, or a port outside 0..65535.
int parse_rtmp_url(std::string url, RtmpParam* param);

// The address an RTMP connection used for a URL. A stored address is handed out once: Get
// removes it. The cache holds at most 21 entries.
void SetRtmpIPofDNS(std::string url, std::string ip);
std::string GetRtmpIPofDNS(const std::string& url);
void ClearRtmpIPofDNS();

// True when a TCP socket cannot be bound to `port` on all IPv4 interfaces.
bool isPortInUse(int port);

// Runs argv[0] (searched on PATH) with the given arguments, without a shell and without input,
// collecting its standard output and standard error (both on one pipe) into `*output`. Returns
// the child's exit code; 128 + the signal when a signal ended it; the error number when it
// could not be started; 258 when it outlived `timeout` (it and its process group are then
// killed).
constexpr std::chrono::milliseconds kRunCommandTimeout{60000};
constexpr int kRunCommandTimedOut = 258;
int RunHiddenCommand(const std::vector<std::string>& argv, std::string* output,
                     std::chrono::milliseconds timeout = kRunCommandTimeout);

// Lets inbound traffic of `protocol` ("TCP" or "UDP") reach local `port` (1..65535) through the
// firewall by running the rule-adder program named in the environment variable
// KIV_FIREWALL_RULE_ADDER with the protocol, the port and a rule name as its arguments. Without
// that setting nothing is changed and the answer is 0. Otherwise the program's exit code; -1
// for a bad protocol or port.
constexpr const char* kFirewallRuleAdderEnv = "KIV_FIREWALL_RULE_ADDER";
int AllowFirewallPort(const std::string& protocol, int port);

}  // namespace KIVUtility
