/*
 * Checks how DeviceInfoDS lists the cameras of the simulated machine: which entries are dropped,
 * which names and order remain, how ids are derived and whether COM use is balanced. The kivsim
 * state is global, so a test resets it and arranges cameras or failures before it calls
 * DeviceInfoDS::Create. The returned object has to be gone before live COM objects are counted.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/AVDevice/video_device/win/DeviceInfoDS.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"

namespace {

using kivsim::Camera;
using webrtc::videocapturemodule::DeviceInfoDS;

Camera Named(const std::string& name, bool withPath = true) {
    Camera c;
    c.friendlyName = name;
    if (withPath) c.devicePath = "\\\\?\\usb#vid_0001&pid_" + name + "&mi_00#x";
    return c;
}

struct ListCase {
    const char* label;
    std::vector<Camera> cameras;
    std::vector<std::string> names;  // what is listed, in order
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class CameraListing : public ::testing::TestWithParam<ListCase> {
protected:
    void SetUp() override { kivsim::ResetMachine(); }
    // Runs after the test body has destroyed its DeviceInfoDS, so a count other than zero here
    // means a leaked interface or an unbalanced COM initialization.
    void TearDown() override {
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        EXPECT_EQ(kivsim::ComInitializations(), 0);
        kivsim::ResetMachine();
    }
};

TEST_P(CameraListing, FiltersAndKeepsTheOrder) {
    const ListCase& c = GetParam();
    kivsim::SetCameras(c.cameras);
    std::unique_ptr<DeviceInfoDS> info(DeviceInfoDS::Create(0));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->NumberOfDevices(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        std::string name, id;
        ASSERT_EQ(info->GetDeviceName(static_cast<int>(i), name, id), 0);
        EXPECT_EQ(name, c.names[i]);
        EXPECT_FALSE(id.empty());
    }
    // The valid indexes are 0 to count - 1, so the count itself is the first one to be refused.
    std::string name = "kept", id;
    EXPECT_EQ(info->GetDeviceName(static_cast<int>(c.names.size()), name, id), -1);
    // Index -1 is reserved for screen capture and works even when no camera is present, as the
    // "none" case shows.
    ASSERT_EQ(info->GetDeviceName(-1, name, id), 0);
    EXPECT_EQ(name, "#Native Screen Capture");
    EXPECT_EQ(id, "#Native Screen Capture");
}

// Carries both texts, so the listed name shows which one wins: "Desc" is expected, not the
// friendly name.
Camera DescribedOnly(const std::string& description) {
    Camera c;
    c.description = description;
    c.friendlyName = "not this";
    return c;
}

Camera Unbindable() {
    Camera c = Named("broken");
    c.bindFails = true;
    return c;
}

// Has a path but neither description nor friendly name, so there is nothing to show and the camera
// is skipped instead of being listed blank.
Camera Nameless() {
    Camera c;
    c.devicePath = "\\\\?\\usb#nameless";
    return c;
}

// The recorder is dropped only in its exact lower-case spelling. Of the four adapter names just
// the first goes, because it has both the adapter name and the upper-case tag.
INSTANTIATE_TEST_SUITE_P(
    Sets, CameraListing,
    ::testing::Values(
        ListCase{"none", {}, {}},
        ListCase{"recorder", {Named("A"), Named("screen-capture-recorder"), Named("B")}, {"A", "B"}},
        ListCase{"adapter", {Named("Google Camera Adapter 0 (VFW)"), Named("google camera adapter (vfw)"),
                             Named("Google Camera Adapter 0"), Named("Other (VFW)")},
                 // the name is compared without case, the "(VFW)" tag with it
                 {"google camera adapter (vfw)", "Google Camera Adapter 0", "Other (VFW)"}},
        ListCase{"unreadable", {Unbindable(), Nameless(), Named("C")}, {"C"}},
        ListCase{"description first", {DescribedOnly("Desc")}, {"Desc"}},
        ListCase{"recorder in another case", {Named("Screen-Capture-Recorder")}, {"Screen-Capture-Recorder"}}),
    [](const auto& info) {
        std::string label = info.param.label;
        // gtest allows only letters, digits and underscores in these names, so "description first"
        // becomes "description_first". The cast matters because std::isalnum is undefined for
        // negative values.
        for (char& ch : label) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return label;
    });

TEST(CameraIds, DevicePathOrNameAndProductId) {
    kivsim::ResetMachine();
    kivsim::SetCameras({Named("NoPath", false), kivsim::MakeUsbCamera("Usb", 3)});
    std::unique_ptr<DeviceInfoDS> info(DeviceInfoDS::Create(0));
    ASSERT_TRUE(info);
    std::string name, id;
    ASSERT_EQ(info->GetDeviceName(0, name, id), 0);
    EXPECT_EQ(id, "NoPath");
    char product[64] = "x";
    ASSERT_EQ(info->GetDeviceName(1, name, id, product, sizeof(product)), 0);
    EXPECT_EQ(id, kivsim::Cameras()[1].devicePath.value());
    EXPECT_STREQ(product, "usb#vid_1d6b&pid_0103");

    DeviceInfoDS::GetProductId("usb#vid_1&pid_2&x", product, sizeof(product));
    EXPECT_STREQ(product, "");
    // The product part "usb#vid_1&pid_2" needs 15 characters and a terminator. With 8 bytes the
    // result is empty, not a shortened id.
    DeviceInfoDS::GetProductId("\\\\?\\usb#vid_1&pid_2&x", product, 8);  // does not fit
    EXPECT_STREQ(product, "");
    info.reset();
    EXPECT_EQ(kivsim::LiveComObjects(), 0);
}

TEST(CameraIds, NoSystemEnumerator) {
    kivsim::ResetMachine();
    kivsim::InjectFailure("CoCreateInstance", E_FAIL);
    // The zero count below shows that a failed Create leaves no COM initialization behind.
    EXPECT_EQ(DeviceInfoDS::Create(0), nullptr);
    EXPECT_EQ(kivsim::ComInitializations(), 0);
}

TEST(CameraIds, ApartmentAlreadyChosen) {
    kivsim::ResetMachine();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
        // The inner block ends the object's life before the count is read; one CoUninitialize too
        // many in it would give 0 instead of 1.
        std::unique_ptr<DeviceInfoDS> info(DeviceInfoDS::Create(0));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->NumberOfDevices(), 1u);
    }
    EXPECT_EQ(kivsim::ComInitializationsOfThisThread(), 1);  // ours is left alone
    CoUninitialize();
}

}  // namespace
