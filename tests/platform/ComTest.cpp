/*
 * Checks the simulated COM runtime: initialisation counts per thread, object creation and its
 * error codes, and the freeing of variant texts. Each test starts on a reset machine and compares
 * the kivsim counters with what its calls should have left behind. Injected failures show that a
 * failed call leaves no count or object.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/CoreAudio.h"
#include "platform/DirectShowEnum.h"
#include "platform/Machine.h"

namespace {

class ComTest : public ::testing::Test {
protected:
    void SetUp() override { kivsim::ResetMachine(); }
    void TearDown() override {
        while (kivsim::ComInitializationsOfThisThread() > 0) CoUninitialize();
        kivsim::ResetMachine();
    }
};

// S_FALSE still counts as an initialisation and needs its own CoUninitialize, while
// RPC_E_CHANGED_MODE does not; three calls therefore leave a count of 2.
TEST_F(ComTest, InitialisationIsCountedPerThread) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(kivsim::ComInitializationsOfThisThread(), 2);
    EXPECT_EQ(kivsim::ComInitializations(), 2);

    std::thread other([] {
        EXPECT_EQ(kivsim::ComInitializationsOfThisThread(), 0);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);  // its own apartment
        // Two from the main thread and one from this one: the total spans threads.
        EXPECT_EQ(kivsim::ComInitializations(), 3);
        CoUninitialize();
    });
    // Joined first, so that this thread's count is gone before the total is expected to reach 0.
    other.join();

    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many: ignored
    EXPECT_EQ(kivsim::ComInitializations(), 0);
}

TEST_F(ComTest, CreationNeedsInitialisationAndAKnownClass) {
    IMMDeviceEnumerator* enumerator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A device category is a GUID but not a class that can be created.
    EXPECT_EQ(CoCreateInstance(CLSID_VideoInputDeviceCategory, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&enumerator)),
              REGDB_E_CLASSNOTREG);
    ICreateDevEnum* wrong = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&wrong)),
              E_NOINTERFACE);
    // The refused interface must not leave the object made for it alive.
    EXPECT_EQ(kivsim::LiveComObjects(), 0);

    kivsim::InjectFailure("CoCreateInstance", E_OUTOFMEMORY);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              E_OUTOFMEMORY);
    EXPECT_EQ(enumerator, nullptr);

    // The same call now succeeds, so the injected failure was used up by one call.
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              S_OK);
    EXPECT_EQ(kivsim::LiveComObjects(), 1);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(enumerator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // Both pointers hold references to one object: the first Release leaves 1, the second 0 and
    // destroys it.
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(enumerator->Release(), 0u);
    EXPECT_EQ(kivsim::LiveComObjects(), 0);
}

TEST_F(ComTest, InjectedInitialisationFailureIsNotCounted) {
    kivsim::InjectFailure("CoInitializeEx", E_OUTOFMEMORY);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
    EXPECT_EQ(kivsim::ComInitializationsOfThisThread(), 0);
}

TEST_F(ComTest, VariantsFreeTheirTexts) {
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_LPWSTR;
    value.pwszVal = kivsim::detail::TaskString(u"text");
    VARIANT bag;
    VariantInit(&bag);
    bag.vt = VT_BSTR;
    bag.bstrVal = SysAllocString(u"bag");
    // One task-memory string and one BSTR; each clear call has to free its own kind.
    EXPECT_EQ(kivsim::LiveComAllocations(), 2);
    PropVariantClear(&value);
    VariantClear(&bag);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(kivsim::LiveComAllocations(), 0);
}

}  // namespace
