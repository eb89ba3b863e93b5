// Shared utility functions of the framework.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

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
// the child's exit code; 128 + the signal when a signal ended it; -1 when the host reaps
// children itself (SIGCHLD ignored); the error number when it could not be started; 258 when it
// outlived `timeout` (it and its process group are then killed).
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

// ---- media and system -----------------------------------------------------------------------

class CKIVDataBuffer;

namespace KIVUtility {

// Linear-interpolation resampling of interleaved 16-bit PCM. Returns the output frame count
// (lowered to a multiple of `channels`); with a null dst only the count. 0 for a null src,
// no channels, or a rate or frame count <= 0.
long long resample_pcm16(short* src, short* dst, int inRate, int outRate, long long frames, unsigned channels);

// Writes an I420 picture (Y, then U and V of ((width + 1) / 2) x ((height + 1) / 2) each) to
// `path` as a baseline 4:2:0 JPEG of `quality`. 0 on success; -1 for an empty path, a null
// picture, a size <= 0, an encoder error, or a file that could not be written.
int yuv420p_to_jpeg(std::string path, uint8_t* picture, int width, int height, int quality);

// The sampling rates of the ADTS frequency index, index 0 to 11.
inline constexpr int kAdtsSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                           24000, 22050, 16000, 12000, 11025, 8000};
// The largest raw frame that an ADTS header (13-bit frame length including its 7 bytes) holds.
constexpr int kMaxAdtsRawLength = 8191 - 7;
// Writes the 7-byte ADTS header (no CRC) for a raw AAC frame of `rawLength` bytes. 0, or -1 for
// a null `out` or a length outside 0 .. kMaxAdtsRawLength. A rate outside the table gets index 1.
int make_aac_header(uint8_t* out, int id, int layer, int profile, int sampleRate, int channels, int rawLength);

// XOR parity of packet buffers for forward error correction: a new buffer of `len` bytes, or
// an empty pointer when an input is empty, len <= 0 or no input is len bytes long.
std::shared_ptr<CKIVDataBuffer> XorBuffers2(std::shared_ptr<CKIVDataBuffer> a, std::shared_ptr<CKIVDataBuffer> b,
                                            int len);
std::shared_ptr<CKIVDataBuffer> XorBuffers3(std::shared_ptr<CKIVDataBuffer> a, std::shared_ptr<CKIVDataBuffer> b,
                                            std::shared_ptr<CKIVDataBuffer> c, int len);

void SleepMs(int ms);
// Milliseconds since start-up, wrapping at 2^32 like the system tick count.
unsigned GetTickCountMs();
int GetProcessorCount();
// Mean absolute sample value; -1 for null samples or count <= 0.
int GetAverageAmplitude(short* samples, int count);
// Four bytes as a big-endian value; 0 for null.
unsigned ReadBE32(const char* p);

}  // namespace KIVUtility

// The value as jsoncpp's styled writer writes it (3-blank indent), ending with a newline.
std::string JsonToString(const Json::Value& value);
// Prints "table = <JsonToString(value)>\n" to standard output.
void PrintJsonTable(Json::Value value);
