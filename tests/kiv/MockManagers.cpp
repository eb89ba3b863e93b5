/*
 * Swaps the manager singletons for strict gmock mocks and hands tests raw pointers to set
 * expectations on. Installing also sets process-wide default answers for int and long long, then
 * runs a checkpoint, after which only a few device calls are allowed. The singletons own the
 * mocks, so the pointers are usable only while those instances live.
 */
#include "MockManagers.h"

#include <memory>

#include "support/TestSupport.h"

namespace kivtest {

using ::testing::_;
using ::testing::AnyNumber;
using ::testing::Return;

std::string Describe(const AVParam* p) {
    if (!p) return "null";
    return Fmt("rate=%d codec=%d w=%d h=%d fps=%d adts=%d a=%d v=%d d=%d", p->audio.iSampleRate,
               p->audio.iAudioCodecId, p->video.iWidth, p->video.iHeight, p->video.iFps, p->iAdts,
               p->bHasAudio, p->bHasVideo, p->bIsDesktop);
}

// These set answers only: on a strict mock the calls still fail until Checkpoint allows them.
// UnInit gets 0 here in place of kFakeResult.
MockDevices::MockDevices() {
    ON_CALL(*this, UnInit).WillByDefault(Return(0));
    ON_CALL(*this, GetCurrMicDeviceId).WillByDefault(Return("mic-0123"));
    ON_CALL(*this, GetCurrSpeakerDeviceId).WillByDefault(Return("speaker-45"));
    ON_CALL(*this, GetCurrCameraDeviceId).WillByDefault(Return(""));
}

void MockManagers::Checkpoint() {
    // Clears expectations but keeps the ON_CALL answers, so the device ids survive each
    // checkpoint.
    for (void* mock : std::initializer_list<void*>{near, far, record, vod, media, miracast, rtc, devices}) {
        ::testing::Mock::VerifyAndClearExpectations(mock);
    }
    // kiv::UnInit closes the device stack; the device ids are read by exports that copy them out.
    EXPECT_CALL(*devices, UnInit()).Times(AnyNumber());
    EXPECT_CALL(*devices, GetCurrMicDeviceId()).Times(AnyNumber());
    EXPECT_CALL(*devices, GetCurrSpeakerDeviceId()).Times(AnyNumber());
    EXPECT_CALL(*devices, GetCurrCameraDeviceId()).Times(AnyNumber());
}

namespace {

template <class Mock, class Manager>
::testing::StrictMock<Mock>* Install() {
    auto mock = std::make_unique<::testing::StrictMock<Mock>>();
    // Taken before the move below, which leaves mock null.
    auto* raw = mock.get();
    Manager::SetInstanceForTest(std::move(mock));
    return raw;
}

}  // namespace

MockManagers InstallMockManagers() {
    ::testing::DefaultValue<int>::Set(kFakeResult);
    ::testing::DefaultValue<long long>::Set(kFakeResult);
    MockManagers m;
    m.near = Install<MockLiveNear, CLiveNearMgr>();
    m.far = Install<MockLiveFar, CLiveFarMgr>();
    m.record = Install<MockRecord, CLocalRecordMgr>();
    m.vod = Install<MockVod, CVodMgr>();
    m.media = Install<MockMedia, CLocalMediaMgr>();
    m.miracast = Install<MockMiracast, CMiracastMgr>();
    m.rtc = Install<MockRtc, CLiveRtcMgr>();
    m.devices = Install<MockDevices, webrtc::CAVDeviceHelper>();
    // Nothing to verify yet; this first run puts the device allowances in place.
    m.Checkpoint();
    return m;
}

}  // namespace kivtest
