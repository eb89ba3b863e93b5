// libkiv.so exports the 67 functions of namespace kiv and no other symbol of ours, and a host that
// knows only the public header gets what the library promises through it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/TestSupport.h"

// Compares in both directions: a listed function that is not exported fails, and so does an export
// that is not listed. Adding, removing or re-typing a function of the interface therefore means
// editing this list as well.
TEST(SharedLibrary, ExportsExactlyTheSixtySevenFunctions) {
    // The strings must match the demangler's output to the letter, hence "char const*", enum types
    // with their namespace and std::string written out in full. Parameter types are part of the
    // name, so changing one shows up here; return types are not, so a changed return type goes
    // unnoticed.
    const std::set<std::string> expected = {
        "kiv::Init()", "kiv::UnInit()", "kiv::ResetLog()",
        "kiv::device::SetCallback(void (*)(kiv::enumDeviceType, unsigned int, void*), void*)",
        "kiv::device::GetDevices(kiv::enumDeviceType, tagKIVDEVICE**, int&)",
        "kiv::device::SetDevice(kiv::enumDeviceType, char const*)",
        "kiv::device::GetCurrentDeviceId(kiv::enumDeviceType, char*, int)",
        "kiv::device::SetVolume(kiv::enumDeviceType, int)",
        "kiv::device::GetVolume(kiv::enumDeviceType, kiv::enumVolumeMode)",
        "kiv::live::SetCallback(void (*)(unsigned int, unsigned int, void*), void*)",
        "kiv::live::OpenTencentAV(int, int, char const*, char const*, char const*, char const*)",
        "kiv::live::CloseTencentAV()",
        "kiv::live::StartMultiPublish(kiv::enumMediaType, Json::Value, AVParam*)",
        "kiv::live::StopMultiPublish(int)", "kiv::live::GetMultiPublishStatus()",
        "kiv::live::StartMultiPlay(kiv::enumMediaType, Json::Value, long long)",
        "kiv::live::StopMultiPlay(kiv::enumMediaType, int)", "kiv::live::GetMultiPlayIndex(int)",
        "kiv::live::StartRecord(kiv::enumMediaType, char const*, char const*, AVParam*)",
        "kiv::live::StopRecord(int)",
        "kiv::live::GrabOneFrame(int, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >)",
        "kiv::live::GetCurrFileDuration(int)",
        "kiv::live::StartPlayback(kiv::enumMediaType, long long, AUDIO_CODECID)", "kiv::live::StopPlayback(int)",
        "kiv::vod::SetCallback(void (*)(unsigned int, unsigned int, void*), void*)",
        "kiv::vod::PlayRemote(kiv::enumVODProtocolType, char const*, long long)", "kiv::vod::SetHidePlay(bool)",
        "kiv::vod::QueryPosition(int)", "kiv::vod::QueryLength(int)", "kiv::vod::StopPlay(int)",
        "kiv::vod::Pause(int)", "kiv::vod::Resume(int)", "kiv::vod::Seek(int, long long)",
        "kiv::media::SetCallback(void (*)(unsigned int, unsigned int, void*), void*)",
        "kiv::media::PlayLocal(char const*, long long)", "kiv::media::QueryPosition(int)",
        "kiv::media::QueryLength(int)", "kiv::media::StopPlay(int)", "kiv::media::Pause(int)",
        "kiv::media::Resume(int)", "kiv::media::Seek(int, long long)",
        "kiv::media::QueryMediaFileDuration(char const*)",
        "kiv::Miracast::SetCallback(void (*)(unsigned int, unsigned int, char const*, void*), void*)",
        "kiv::Miracast::InitMiracast(int&)", "kiv::Miracast::UnInitMiracast()",
        "kiv::Miracast::StartMiracastPlayer(long long)", "kiv::Miracast::StopMiracastPlayer()",
        "kiv::Miracast::StopMiracastPublishConn()", "kiv::Miracast::PauseMiracast(kiv::emPAUSE_STATUS)",
        "kiv::Miracast::ResumeMiracast(kiv::emPAUSE_STATUS)", "kiv::Utility::GetRtmpIPofDNS(char const*)",
        "kiv::rtc::SetCallback(void (*)(kiv::enumSdkVersion, kiv::enumRtcCode, unsigned long long, "
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, void*), void*)",
        "kiv::rtc::RTC_Init(kiv::enumSdkVersion, char const*, char const*, unsigned long long, char const*, bool, "
        "void*)",
        "kiv::rtc::RTC_UnInit(kiv::enumSdkVersion)",
        "kiv::rtc::RTC_StartAVPublish(kiv::enumSdkVersion, kiv::enumMediaType, kiv::enumVideoRes)",
        "kiv::rtc::RTC_StartScreenShare(kiv::enumSdkVersion, int, int, kiv::enumVideoRes)",
        "kiv::rtc::RTC_StopAVPublish(kiv::enumSdkVersion, kiv::enumMediaType)",
        "kiv::rtc::RTC_StartPlayback(kiv::enumSdkVersion, kiv::enumMediaType, void*, kiv::enumVideoRes)",
        "kiv::rtc::RTC_StopPlayback(kiv::enumSdkVersion, kiv::enumMediaType)",
        "kiv::rtc::RTC_StartRtmpStreamPublish(kiv::enumSdkVersion, char const*)",
        "kiv::rtc::RTC_StopRtmpStreamPublish(kiv::enumSdkVersion, char const*)",
        "kiv::rtc::RTC_RegisterRTCVideoFrameObserver(kiv::enumSdkVersion, void*)",
        "kiv::rtc::RTC_UnregisterRTCVideoFrameObserver(kiv::enumSdkVersion)",
        "kiv::rtc::RTC_StartAVPlay(kiv::enumSdkVersion, kiv::enumMediaType, unsigned long long, void*, "
        "kiv::enumVideoRes)",
        "kiv::rtc::RTC_StopAVPlay(kiv::enumSdkVersion, kiv::enumMediaType, unsigned long long)",
        "kiv::rtc::RTC_ChangeVoice(kiv::enumSdkVersion, kiv::enumVoiceChanger)",
        "kiv::rtc::RTC_GetVolume(kiv::enumSdkVersion, kiv::enumDeviceType)",
    };
    // Guards the list itself. A forgotten comma would join two literals into one entry, and a
    // repeated entry would collapse in the set; either way the count drops to 66.
    ASSERT_EQ(expected.size(), 67u);

    // Reads the dynamic symbol table, which is what a host can link against, and leaves out the
    // symbols the library merely imports.
    auto result = kivtest::Run({"nm", "-D", "--defined-only", "-C", "--format=posix", KIV_SHARED_LIBRARY});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::set<std::string> exported;
    std::set<std::string> others;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        // posix format: "<name> <type> <value> [<size>]"; the name may hold blanks.
        static const std::regex row(R"(^(.*) ([A-Za-z]) [0-9a-f]+( [0-9a-f]+)?$)");
        std::smatch m;
        // The name group is greedy and the fields after it hold no blanks, so for
        // "kiv::device::SetVolume(kiv::enumDeviceType, int) T 1a2b 40" the name ends before " T".
        // A line of another shape stops the test instead of being skipped.
        ASSERT_TRUE(std::regex_match(line, m, row)) << line;
        std::string name = m[1];
        // rfind with position 0 matches only at the start, so a symbol that merely mentions kiv::
        // in a parameter or template argument lands in others.
        if (name.rfind("kiv::", 0) == 0) exported.insert(name);
        else others.insert(name);
    }
    EXPECT_EQ(exported, expected);
    // The message is built only when the check fails, so begin() is not dereferenced on an empty
    // set.
    EXPECT_TRUE(others.empty()) << "unexpected export: " << *others.begin();
}

// A host built against the public header alone, linked with libkiv.so: every export answers its
// default before Init and after UnInit, and each of its two Init calls writes the version line
// into kiv_logs/kiv_log.txt beside that host.
TEST(SharedLibrary, AHostProgramGetsEveryDefaultAndTheVersionLines) {
    const std::string host = KIV_DEFAULTS_HOST;
    // Keeps the folder with its slash: "/b/bin/host" gives "/b/bin/kiv_logs/kiv_log.txt". Without
    // a slash rfind gives npos, npos + 1 wraps to 0, and the path becomes relative.
    const std::string logPath = host.substr(0, host.rfind('/') + 1) + "kiv_logs/kiv_log.txt";
    // Lines left from an earlier run would be counted too, making 4 instead of 2. A missing file
    // is fine, so the result is ignored.
    std::remove(logPath.c_str());  // an existing log would be appended to

    auto result = kivtest::Run({host});
    // The exit code is the host's count of wrong answers and its output names them. This is not an
    // ASSERT, so the log is still examined after a failure.
    EXPECT_EQ(result.exitCode, 0) << result.output;

    std::istringstream log(kivtest::ReadFile(logPath));
    // Describes a whole line: time, an empty field of two blanks between bars, the source position
    // with exactly four digits after the @, then the message. Moving or renaming the source file
    // or changing the version text needs a change here.
    static const std::regex version(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \|  \| .*/src/kiv/kiv\.cpp::kiv::Init@\d{4} \| )"
                                    R"(call kiv\.Init\(version1\.0\.0\)$)");
    int versions = 0;
    // Lines that do not match are passed over, so other log output does no harm; only the number
    // of version lines counts.
    for (std::string line; std::getline(log, line);) versions += std::regex_match(line, version) ? 1 : 0;
    EXPECT_EQ(versions, 2) << kivtest::ReadFile(logPath);
}
