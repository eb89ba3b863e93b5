// The Core Audio and DirectShow views agree with the device registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DeviceRegistry.h"
#include "platform/DirectShowEnum.h"
#include "platform/Machine.h"
#include "platform/WideText.h"

namespace {

using kivsim::AudioEndpoint;

// Each test runs on a freshly reset machine with COM initialised and one device enumerator.
// Interfaces that a test obtains have to be released inside it, because TearDown expects the
// counts of live COM objects and allocations to be back at zero.
class DeviceViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&m_enumerator)),
                  S_OK);
    }
    // TearDown also runs when an assertion in SetUp failed, so the enumerator may still be null
    // here. It is released before the counts are read, and the counts are read before
    // CoUninitialize and the reset so that neither can influence them.
    void TearDown() override {
        if (m_enumerator) m_enumerator->Release();
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        EXPECT_EQ(kivsim::LiveComAllocations(), 0);
        CoUninitialize();
        kivsim::ResetMachine();
    }

    // Ids of the active endpoints of a flow, as the enumeration shows them.
    std::vector<std::string> ActiveIds(EDataFlow flow) {
        // A failed enumeration gives the same empty list as a flow without active endpoints.
        std::vector<std::string> ids;
        IMMDeviceCollection* collection = nullptr;
        if (FAILED(m_enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection))) return ids;
        UINT count = 0;
        collection->GetCount(&count);
        for (UINT i = 0; i < count; ++i) {
            IMMDevice* device = nullptr;
            collection->Item(i, &device);
            // The id is copied while the reference from Item is still held; the device is released
            // straight after, once per item.
            ids.push_back(IdOf(device));
            device->Release();
        }
        collection->Release();
        return ids;
    }
    // GetId hands over a string from the COM task allocator. It is copied into a std::string and
    // then freed with CoTaskMemFree, which keeps the allocation count in TearDown at zero. A
    // failing GetId is tested directly in NamesAndIdsCanFail, not through this helper.
    static std::string IdOf(IMMDevice* device) {
        LPWSTR id = nullptr;
        device->GetId(&id);
        std::string text = WideToAnsi(id);
        CoTaskMemFree(id);
        return text;
    }
    static std::string NameOf(IMMDevice* device) {
        IPropertyStore* store = nullptr;
        device->OpenPropertyStore(STGM_READ, &store);
        PROPVARIANT value;
        store->GetValue(PKEY_Device_FriendlyName, &value);
        // A missing name arrives as a value of another type than VT_LPWSTR. Returning "<empty>"
        // for it keeps it distinct from a name that is present but has no characters.
        std::string name = value.vt == VT_LPWSTR ? WideToAnsi(value.pwszVal) : "<empty>";
        PropVariantClear(&value);
        store->Release();
        return name;
    }
    // Gives an empty string when the lookup fails, so tests can compare "no default" like an
    // ordinary id.
    std::string DefaultId(EDataFlow flow, ERole role) {
        IMMDevice* device = nullptr;
        if (FAILED(m_enumerator->GetDefaultAudioEndpoint(flow, role, &device))) return "";
        std::string id = IdOf(device);
        device->Release();
        return id;
    }

    IMMDeviceEnumerator* m_enumerator = nullptr;
};

TEST_F(DeviceViewsTest, EndpointsDefaultsAndUnplugging) {
    AudioEndpoint a = kivsim::MakeMicrophone("Mic A", 1);
    AudioEndpoint b = kivsim::MakeMicrophone("Mic B", 2);
    AudioEndpoint s = kivsim::MakeSpeaker("Speaker", 1);
    AudioEndpoint off = kivsim::MakeMicrophone("Disabled", 3);
    off.state = DEVICE_STATE_DISABLED;
    // The disabled microphone comes first on purpose: enumeration and default choice both have to
    // skip it. The capture list is therefore Mic A, Mic B, in the order given here, and Mic A is
    // the default for all three roles.
    kivsim::SetAudioEndpoints({off, a, s, b});

    EXPECT_EQ(ActiveIds(eCapture), (std::vector<std::string>{a.id, b.id}));
    EXPECT_EQ(ActiveIds(eRender), (std::vector<std::string>{s.id}));
    for (ERole role : {eConsole, eMultimedia, eCommunications}) EXPECT_EQ(DefaultId(eCapture, role), a.id);

    // Defaults are held per role: moving the communications role to Mic B leaves the console role
    // on Mic A.
    EXPECT_TRUE(kivsim::SetDefaultAudioEndpoint(eCapture, eCommunications, b.id));
    EXPECT_EQ(DefaultId(eCapture, eConsole), a.id);
    EXPECT_EQ(DefaultId(eCapture, eCommunications), b.id);
    EXPECT_FALSE(kivsim::SetDefaultAudioEndpoint(eCapture, off.id));  // not active
    EXPECT_FALSE(kivsim::SetDefaultAudioEndpoint(eRender, a.id));      // wrong direction

    // This device and the volume taken from it are kept across the unplugging below, to see how
    // interfaces already handed out react.
    IMMDevice* held = nullptr;
    ASSERT_EQ(m_enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &held), S_OK);
    EXPECT_EQ(NameOf(held), "Mic A");
    IAudioEndpointVolume* volume = nullptr;
    ASSERT_EQ(held->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume)), S_OK);
    EXPECT_EQ(volume->SetMasterVolumeLevelScalar(0.25f, nullptr), S_OK);
    // The scalar volume ranges from 0 to 1. The refused 1.5 must not change anything, which is why
    // the registry is read after it and still has to show 0.25.
    EXPECT_EQ(volume->SetMasterVolumeLevelScalar(1.5f, nullptr), E_INVALIDARG);
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(a.id)->volume, 0.25f);

    // Unplugged: the endpoint is kept as unplugged, its default role moves on, and what was
    // obtained from it no longer works.
    EXPECT_TRUE(kivsim::UnplugAudioEndpoint(a.id));
    // The second call returns false because the endpoint is already unplugged.
    EXPECT_FALSE(kivsim::UnplugAudioEndpoint(a.id));
    EXPECT_EQ(ActiveIds(eCapture), (std::vector<std::string>{b.id}));
    // Mic B is the only active microphone left, so it inherits the console role as well.
    EXPECT_EQ(DefaultId(eCapture, eConsole), b.id);
    EXPECT_EQ(kivsim::FindAudioEndpoint(a.id)->state, DEVICE_STATE_UNPLUGGED);
    float level = 0;
    EXPECT_EQ(volume->GetMasterVolumeLevelScalar(&level), AUDCLNT_E_DEVICE_INVALIDATED);
    void* again = nullptr;
    // Activating something new on the held device fails like the old volume interface does, yet
    // GetState below still answers and reports the unplugged state.
    EXPECT_EQ(held->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr, &again), AUDCLNT_E_DEVICE_INVALIDATED);
    DWORD state = 0;
    held->GetState(&state);
    EXPECT_EQ(state, DEVICE_STATE_UNPLUGGED);
    // Invalidated interfaces still hold their references and must be released like working ones.
    volume->Release();
    held->Release();

    // Plugged in again it works as before; the last one gone leaves no default.
    kivsim::PlugAudioEndpoint(a);
    // The local copy of Mic A still has its original state and id. It comes back ahead of Mic B
    // rather than being added at the end.
    EXPECT_EQ(ActiveIds(eCapture), (std::vector<std::string>{a.id, b.id}));
    kivsim::UnplugAudioEndpoint(s.id);
    EXPECT_EQ(DefaultId(eRender, eConsole), "");
    IMMDevice* none = nullptr;
    // This is the error that DefaultId turned into an empty string above.
    EXPECT_EQ(m_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &none), E_NOTFOUND);
}

// Sets the volume of a session through the session manager and reads both volumes from the
// registry: the session's goes to 0.5 while the endpoint's stays at 1.0.
TEST_F(DeviceViewsTest, SessionVolumeIsSeparateFromEndpointVolume) {
    std::string id = kivsim::DefaultAudioEndpoint(eRender);
    IMMDevice* device = nullptr;
    ASSERT_EQ(m_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device), S_OK);
    IAudioSessionManager* manager = nullptr;
    ASSERT_EQ(device->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&manager)), S_OK);
    ISimpleAudioVolume* session = nullptr;
    // A null session id selects the default session.
    ASSERT_EQ(manager->GetSimpleAudioVolume(nullptr, FALSE, &session), S_OK);
    EXPECT_EQ(session->SetMasterVolume(0.5f, nullptr), S_OK);
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(id)->sessionVolume, 0.5f);
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(id)->volume, 1.0f);
    session->Release();
    manager->Release();
    device->Release();
}

TEST_F(DeviceViewsTest, NamesAndIdsCanFail) {
    AudioEndpoint nameless = kivsim::MakeMicrophone("", 4);
    // Says that the name property is absent, which differs from the empty name passed above: with
    // the property present, NameOf would return "" instead of "<empty>".
    nameless.hasFriendlyName = false;
    kivsim::SetAudioEndpoints({nameless});
    IMMDevice* device = nullptr;
    ASSERT_EQ(m_enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device), S_OK);
    EXPECT_EQ(NameOf(device), "<empty>");
    // The failure is injected only after the device was obtained, so it hits the direct GetId call
    // below. The pointer must stay null then, which leaves nothing to free.
    kivsim::InjectFailure("IMMDevice::GetId", E_OUTOFMEMORY);
    LPWSTR id = nullptr;
    EXPECT_EQ(device->GetId(&id), E_OUTOFMEMORY);
    EXPECT_EQ(id, nullptr);
    device->Release();
}

// The DirectShow counterpart of the fixture above: a reset machine, COM initialised and one system
// device enumerator, with the same demand that tests release what they obtain.
class CameraViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                   reinterpret_cast<void**>(&m_devEnum)),
                  S_OK);
    }
    void TearDown() override {
        m_devEnum->Release();
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        EXPECT_EQ(kivsim::LiveComAllocations(), 0);
        CoUninitialize();
    }
    ICreateDevEnum* m_devEnum = nullptr;
};

TEST_F(CameraViewTest, MonikersCarryTheRegistryProperties) {
    // Only the description and the friendly name are filled in. The missing device path makes the
    // later read of "DevicePath" fail with E_FAIL.
    kivsim::Camera described;
    described.description = "Described";
    described.friendlyName = "Friendly";
    kivsim::Camera unbindable = kivsim::MakeUsbCamera("Broken", 2);
    // Such a camera is still listed and yields a moniker; the failure appears only when its
    // property bag is requested.
    unbindable.bindFails = true;
    kivsim::SetCameras({described, unbindable});

    IEnumMoniker* list = nullptr;
    ASSERT_EQ(m_devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &list, 0), S_OK);
    IMoniker* moniker = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(list->Next(1, &moniker, &fetched), S_OK);
    IPropertyBag* bag = nullptr;
    ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(bag->Read(u"Description", &value, nullptr), S_OK);
    EXPECT_EQ(WideToAnsi(value.bstrVal), "Described");
    // Clearing frees the string and empties the variant, so it can be passed to the next Read.
    VariantClear(&value);
    EXPECT_EQ(bag->Read(u"DevicePath", &value, nullptr), E_FAIL);
    bag->Release();
    moniker->Release();

    ASSERT_EQ(list->Next(1, &moniker, &fetched), S_OK);
    void* none = nullptr;
    EXPECT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, &none), E_FAIL);
    moniker->Release();
    // Both cameras have been handed out, so the end is reported as S_FALSE with a fetched count of
    // zero.
    EXPECT_EQ(list->Next(1, &moniker, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    // Reset moves the enumeration back to the start, and Next delivers a moniker again.
    list->Reset();
    ASSERT_EQ(list->Next(1, &moniker, &fetched), S_OK);
    moniker->Release();
    list->Release();

    kivsim::SetCameras({});
    // An empty category is no error: the call returns S_FALSE, which the SUCCEEDED macro accepts,
    // together with a null enumerator. The variable still holds the released pointer from above,
    // so the null check proves that it was overwritten.
    EXPECT_EQ(m_devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &list, 0), S_FALSE);
    EXPECT_EQ(list, nullptr);
}

}  // namespace
