// Camera enumeration over declared test cameras.
#include <gtest/gtest.h>

#include "capture/camera_enumeration.h"
#include "tests/mf/test_cameras.h"

namespace {

class CameraEnumeration : public MfTest {};

// The expected values of one format. The subtype GUID is not among them, so tests that care about
// it check it separately.
struct Want {
    uint32_t width, height, fps;
    std::u16string name;
};

void expectFormats(const CameraInfo& info, const std::vector<Want>& want) {
    // A size mismatch ends this helper before it indexes past the shorter list, but the calling
    // test carries on.
    ASSERT_EQ(info.formats.size(), want.size()) << narrow(info.name);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(info.formats[i].width, want[i].width) << i;
        EXPECT_EQ(info.formats[i].height, want[i].height) << i;
        EXPECT_EQ(info.formats[i].fps, want[i].fps) << i;
        EXPECT_EQ(info.formats[i].subtype_name, want[i].name) << i;
    }
}

TEST_F(CameraEnumeration, NoDeviceGivesAnEmptyList) { EXPECT_TRUE(enumerate_camera_devices().empty()); }

TEST_F(CameraEnumeration, WithoutMediaFoundationStartedTheListIsEmpty) {
    cameras_.declare("cam", cameraJson("Cam", {format("NV12", 64, 48, 30)}));
    // The camera is already declared, so the empty list can only come from Media Foundation being
    // stopped. After the restart the same declaration gives one camera.
    MFShutdown();
    EXPECT_TRUE(enumerate_camera_devices().empty());
    MFStartup(MF_VERSION);
    EXPECT_EQ(enumerate_camera_devices().size(), 1u);
}

TEST_F(CameraEnumeration, FramesPerSecondRoundDownAndEqualKeysAreDuplicates) {
    cameras_.declare("rates", cameraJson("Rates", {
                                                      format("MJPG", 1280, 720, 30000, 1001),
                                                      format("MJPG", 1280, 720, 15, 2),
                                                      format("MJPG", 1280, 720, 30, 0),
                                                      format("MJPG", 1280, 720, 30, 1),
                                                      format("MJPG", 1280, 720, 61, 2),
                                                      format("MJPG", 1280, 720, 29, 1),
                                                      format("MJPG", 640, 480, 30, 1),
                                                  }));
    const auto cameras = enumerate_camera_devices();
    ASSERT_EQ(cameras.size(), 1u);
    // Seven types leave five. 30000/1001 is 29.97 and becomes 29, 15/2 becomes 7, and a zero
    // denominator gives 0 instead of a division. 61/2 is 30.5 and becomes 30, a duplicate of 30/1,
    // and 29/1 repeats the first entry. The last type has the same rate as another but a different
    // size, so it stays.
    expectFormats(cameras[0], {{1280, 720, 29, u"MJPEG"},
                               {1280, 720, 7, u"MJPEG"},
                               {1280, 720, 0, u"MJPEG"},
                               {1280, 720, 30, u"MJPEG"},
                               {640, 480, 30, u"MJPEG"}});
}

TEST_F(CameraEnumeration, SubtypesAreNamedByTheTable) {
    cameras_.declare("all", cameraJson("All", {
                                                  format("MJPG", 64, 48, 30),
                                                  format("NV12", 64, 48, 30),
                                                  format("YUY2", 64, 48, 30),
                                                  format("I420", 64, 48, 30),
                                                  format("RGB24", 64, 48, 30),
                                                  format("P010", 64, 48, 30),
                                                  format("{3231564E-0000-0010-8000-00AA00389B71}", 64, 48, 60),
                                                  format("{ab12cd34-0000-0010-8000-00aa00389b71}", 64, 48, 30),
                                              }));
    const auto cameras = enumerate_camera_devices();
    ASSERT_EQ(cameras.size(), 1u);
    // The seventh type spells out the NV12 GUID, whose first field holds the characters N, V, 1, 2
    // in little-endian order, so it gets the table name. Its rate of 60 keeps it from being
    // removed as a duplicate of the second. The eighth is not in the table and is named by its
    // GUID, in upper case although declared in lower case.
    expectFormats(cameras[0], {{64, 48, 30, u"MJPEG"},
                               {64, 48, 30, u"NV12"},
                               {64, 48, 30, u"YUY2"},
                               {64, 48, 30, u"I420"},
                               {64, 48, 30, u"RGB24"},
                               {64, 48, 30, u"P10"},
                               {64, 48, 60, u"NV12"},
                               {64, 48, 30, u"{AB12CD34-0000-0010-8000-00AA00389B71}"}});
    EXPECT_EQ(cameras[0].formats[6].subtype, MFVideoFormat_NV12) << "a subtype is compared by its GUID";
    // 32 hexadecimal digits, four hyphens and two braces make 38, so no terminating null is
    // counted in the string.
    EXPECT_EQ(cameras[0].formats[7].subtype_name.size(), 38u);
    // The name is shortened to P10, but the GUID stays that of P010.
    EXPECT_EQ(cameras[0].formats[5].subtype, MFVideoFormat_P010);
}

// A name that the listing gives selects its subtype again at start; other names ask for RGB24.
TEST(SubtypeNames, ReadBackTheWayTheyAreGiven) {
    for (const GUID& subtype : {MFVideoFormat_MJPG, MFVideoFormat_NV12, MFVideoFormat_YUY2, MFVideoFormat_I420,
                                MFVideoFormat_RGB24, MFVideoFormat_P010})
        EXPECT_EQ(camera_subtype_from_name(camera_subtype_name(subtype)), subtype)
            << narrow(camera_subtype_name(subtype));
    for (const char16_t* other : {u"", u"nv12", u"P010", u"MJPG", u"NV12 ", u"{3231564E-0000-0010-8000-00AA00389B71}"})
        EXPECT_EQ(camera_subtype_from_name(other), MFVideoFormat_RGB24) << narrow(other);
}

TEST_F(CameraEnumeration, DuplicatesAreRemovedInPlaceKeepingTheFirst) {
    const std::string a = format("NV12", 640, 480, 30), b = format("YUY2", 640, 480, 30), c = format("NV12", 320, 240, 30);
    cameras_.declare("dups", cameraJson("Dups", {a, b, a, c, b, a, c}));
    const auto cameras = enumerate_camera_devices();
    ASSERT_EQ(cameras.size(), 1u);
    // The sequence a, b, a, c, b, a, c reduces to a, b, c: repeats go even when they are not
    // adjacent, and the survivors keep the order of their first appearance.
    expectFormats(cameras[0], {{640, 480, 30, u"NV12"}, {640, 480, 30, u"YUY2"}, {320, 240, 30, u"NV12"}});

    // The same rule on records that differ only in the GUID behind an equal name.
    std::vector<CameraFormat> formats(3);
    // The key is size, rate and name, not the GUID. The second record is therefore dropped as a
    // repeat of the first, while the third differs by one frame per second and moves up to index
    // 1.
    formats[0] = {64, 48, 30, MFVideoFormat_NV12, u"NV12"};
    formats[1] = {64, 48, 30, mfFourccGuid(1), u"NV12"};
    formats[2] = {64, 48, 31, MFVideoFormat_NV12, u"NV12"};
    remove_duplicate_formats(formats);
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0].subtype, MFVideoFormat_NV12);
    EXPECT_EQ(formats[1].fps, 31u);
}

// Which entries survive, by their native positions: the first of each key, in the device's order.
TEST_F(CameraEnumeration, RemovingDuplicatesKeepsTheFirstOfEachKeyInItsPlace) {
    struct Case {
        std::string keys;           // one letter per format; equal letters are equal keys
        std::vector<uint32_t> kept;  // native positions of the formats left, in order
    };
    std::string long_list;
    for (int i = 0; i < 1000; ++i) long_list += char('a' + (i * 5) % 7);
    const std::vector<Case> cases = {
        {"", {}},
        {"a", {0}},
        {"aaaa", {0}},
        {"abcd", {0, 1, 2, 3}},
        {"abab", {0, 1}},
        {"aabbcc", {0, 2, 4}},
        {"abcabc", {0, 1, 2}},
        {"abbbbc", {0, 1, 5}},
        {"cbaabc", {0, 1, 2}},
        {"aaaab", {0, 4}},
        {long_list, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        std::vector<CameraFormat> formats;
        for (size_t i = 0; i < c.keys.size(); ++i) {
            // The position rides in the GUID, which takes no part in the key beyond its name.
            GUID marked = MFVideoFormat_NV12;
            marked.Data1 = static_cast<uint32_t>(i);
            formats.push_back({uint32_t(2 * (c.keys[i] - 'a' + 1)), 48, 30, marked, u"NV12"});
        }
        remove_duplicate_formats(formats);
        std::vector<uint32_t> kept;
        for (const auto& f : formats) kept.push_back(f.subtype.Data1);
        EXPECT_EQ(kept, c.kept) << c.keys.substr(0, 16);
        for (const auto& f : formats) EXPECT_EQ(f.width, uint32_t(2 * (c.keys[f.subtype.Data1] - 'a' + 1)));
    }
}

// Each declaration breaks at a different stage, and the name prefixes a to f match the order in
// which the results are indexed. One faulty device must neither hide the others nor end the
// enumeration.
TEST_F(CameraEnumeration, DevicesThatCannotBeOpenedAreListedWithoutFormats) {
    cameras_.declare("a-ok", cameraJson("Ok", {format("NV12", 64, 48, 30)}));
    cameras_.declare("b-locked", cameraJson("Locked", {format("NV12", 64, 48, 30)}, 0, R"({"activate": "0x80070005"})"));
    cameras_.declare("c-noreader", cameraJson("No reader", {format("NV12", 64, 48, 30)}, 0, R"({"create_reader": true})"));
    cameras_.declare("d-gone", cameraJson("Gone", {format("NV12", 64, 48, 30)}, 0, R"({"unplug": {"after": 0}})"));
    // This camera has neither a name nor a link. Both come back as empty strings, and the device
    // is still opened and its format read.
    cameras_.declare("e-anonymous", R"({"link": null, "formats": [{"subtype": "YUY2", "width": 64, "height": 48, "fps": 15}]})");
    cameras_.declare("f-broken", R"({"name": "Broken", "formats": [{"subtype": "NV12", "width": 63, "height": 48}]})");
    const auto cameras = enumerate_camera_devices();
    ASSERT_EQ(cameras.size(), 5u) << "the malformed file is skipped";
    EXPECT_EQ(cameras[0].name, u"Ok");
    EXPECT_EQ(cameras[0].formats.size(), 1u);
    EXPECT_EQ(cameras[1].name, u"Locked");
    // Name and link are reported even though activation fails, so they cannot depend on opening
    // the device.
    EXPECT_EQ(cameras[1].device_id, u"vyx-test-camera:b-locked");
    EXPECT_TRUE(cameras[1].formats.empty());
    EXPECT_EQ(cameras[2].name, u"No reader");
    EXPECT_TRUE(cameras[2].formats.empty());
    EXPECT_EQ(cameras[3].name, u"Gone");
    EXPECT_EQ(cameras[3].formats.size(), 1u) << "unplugged only once it has delivered";
    EXPECT_EQ(cameras[4].name, u"");
    EXPECT_EQ(cameras[4].device_id, u"");
    expectFormats(cameras[4], {{64, 48, 15, u"YUY2"}});
}

TEST_F(CameraEnumeration, ATypeLackingSizeRateOrSubtypeReportsNoneOfThePreviousType) {
    cameras_.declare("a", cameraJson("A", {format("MJPG", 1920, 1080, 60),
                                           R"({"subtype": "NV12", "fps": [25, 1]})",
                                           R"({"subtype": "YUY2", "width": 800, "height": 600})",
                                           R"({"width": 640, "height": 360, "fps": [24, 1]})"}));
    cameras_.declare("b", cameraJson("B", {format("RGB24", 1280, 720, 50), R"({})"}));
    const auto cameras = enumerate_camera_devices();
    ASSERT_EQ(cameras.size(), 2u);
    // Values must be reset for each type. The second one has only a rate, so it reads 0x0 at 25;
    // leftovers from the first would make it 1920x1080.
    expectFormats(cameras[0],
                  {{1920, 1080, 60, u"MJPEG"}, {0, 0, 25, u"NV12"}, {800, 600, 0, u"YUY2"}, {640, 360, 24, u""}});
    // A missing subtype gives the null GUID with an empty name, unlike an unknown subtype, which
    // is named by its GUID text.
    EXPECT_EQ(cameras[0].formats[3].subtype, GUID_NULL);
    // The empty type follows a complete one and must come out as zeros throughout, without its
    // neighbour's 1280x720 at 50.
    expectFormats(cameras[1], {{1280, 720, 50, u"RGB24"}, {0, 0, 0, u""}});
}

TEST_F(CameraEnumeration, ACameraThatIsStreamingIsStillListedWithItsFormats) {
    cameras_.declare("busy", cameraJson("Busy", {format("MJPG", 320, 240, 30), format("NV12", 320, 240, 30)}));
    auto camera = openCamera("busy");
    ASSERT_TRUE(camera.reader);
    // Reading a sample first makes sure the camera is really delivering when the enumeration opens
    // it a second time.
    ASSERT_EQ(readOne(camera.reader.get()).hr, S_OK);
    const auto cameras = enumerate_camera_devices();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].formats.size(), 2u);
    EXPECT_EQ(readOne(camera.reader.get()).hr, S_OK) << "the enumeration leaves the running reader alone";
}

TEST_F(CameraEnumeration, NamesAndLinksAreTheDevicesOwnInOrder) {
    cameras_.declare("front", cameraJson("Caméra avant", {format("MJPG", 640, 480, 30)}));
    // The raw string leaves the escapes to the JSON parser, which halves the backslashes, so the
    // link begins with two backslashes, a question mark and one backslash, as in the expected
    // literal below.
    cameras_.declare("rear", R"({"name": "Rear", "link": "\\\\?\\usb#vid_1234&pid_5678#rear", "formats": []})");
    const auto cameras = enumerate_camera_devices();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].name, u"Caméra avant");
    // Without a link of its own, a declared camera gets one made of a fixed prefix and its
    // declared key, not its display name.
    EXPECT_EQ(cameras[0].device_id, u"vyx-test-camera:front");
    EXPECT_EQ(cameras[1].device_id, u"\\\\?\\usb#vid_1234&pid_5678#rear");
    // A camera that offers no formats is still listed.
    EXPECT_TRUE(cameras[1].formats.empty());
}

}  // namespace
