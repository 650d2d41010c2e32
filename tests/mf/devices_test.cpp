// Declared test cameras through MFEnumDeviceSources, activation and the source reader: what is
// listed, what opens, and every declared fault.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/mfapi.h"
#include "tests/kernel/child_process.h"
#include "tests/mf/test_cameras.h"

namespace {

using Clock = std::chrono::steady_clock;

// Tests declare cameras as JSON files through the inherited cameras_, find or open them by file
// stem or by link, and compare what enumeration, activation and the source reader return.
// Declarations come before the listing or opening that should see them. A source comes from an
// activation object, a reader wraps the source, and readOne takes one result at a time, so the
// number of earlier reads decides when a declared fault strikes. The platform's start count is
// shared state: the one test that shuts the platform down starts it again before it ends.
class MfDevices : public MfTest {};

TEST_F(MfDevices, NoFolderAndNoCameraGiveAnEmptyArray) {
    std::filesystem::remove_all(cameras_.folder());
    ComPtr<IMFAttributes> attributes;
    MFCreateAttributes(attributes.put(), 1);
    attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    IMFActivate** devices = nullptr;
    // Starts at 7 so that the zero checked below must have been written by the call.
    UINT32 count = 7;
    ASSERT_EQ(MFEnumDeviceSources(attributes.get(), &devices, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(devices, nullptr) << "an (empty) array to free";
    CoTaskMemFree(devices);

    attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_AUDCAP_GUID);
    // A camera exists from here on, so the zero count below comes from the audio source type and
    // not from an empty folder.
    cameras_.declare("a", cameraJson("A", {format("NV12", 64, 48, 30)}));
    ASSERT_EQ(MFEnumDeviceSources(attributes.get(), &devices, &count), S_OK);
    EXPECT_EQ(count, 0u) << "test cameras are video devices";
    CoTaskMemFree(devices);

    // Without a source type the request is refused as invalid; it is not taken to mean video,
    // although a video camera is declared.
    attributes->DeleteAllItems();
    EXPECT_EQ(MFEnumDeviceSources(attributes.get(), &devices, &count), E_INVALIDARG);
}

TEST_F(MfDevices, CamerasAreListedInFileOrderWithNameAndLink) {
    // Declared as b, a, c, d but expected as a, b, c, d: the order comes from the file names, not
    // from the order in which the files were written.
    cameras_.declare("b-second", R"({"name": "Second", "link": "\\\\?\\custom#link", "formats": []})");
    cameras_.declare("a-first", cameraJson("Caméra un", {format("MJPG", 640, 480, 30)}));
    // A missing name and a null link are both valid. The camera is still listed, only without that
    // attribute.
    cameras_.declare("c-nameless", R"({"formats": []})");
    cameras_.declare("d-linkless", R"({"name": "No link", "link": null})");
    const auto devices = listDevices();
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].name, u"Caméra un");
    EXPECT_EQ(devices[0].link, u"vyx-test-camera:a-first") << "the default link comes from the file name";
    EXPECT_EQ(devices[1].name, u"Second");
    EXPECT_EQ(devices[1].link, u"\\\\?\\custom#link");
    EXPECT_EQ(devices[2].name, u"");
    // The helper gives an empty name here, which could also stand for an attribute set to empty
    // text. Asking the activation object directly shows that the attribute is absent.
    LPWSTR text = nullptr;
    UINT32 length = 0;
    EXPECT_EQ(devices[2].activate->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &text, &length),
              MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(devices[3].activate->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &text,
                                                      &length),
              MF_E_ATTRIBUTENOTFOUND);
    GUID type{};
    EXPECT_EQ(devices[0].activate->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type), S_OK);
    EXPECT_EQ(type, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
}

TEST_F(MfDevices, MalformedFilesAreSkippedAndHarmNothingElse) {
    // Entries break the declaration in different ways, so one lenient check in the parser shows up
    // as an extra device. Some are subtle: 63 is an odd width for a format with halved chroma,
    // 18446744073709551615 is the largest unsigned 64-bit value and turns into -1 if forced into a
    // signed one, "read_eror" is an unknown fault name, and 0x00000001 is a success code because
    // its top bit is clear.
    const std::vector<std::string> broken = {
        "not json at all",
        "[1, 2, 3]",
        R"({"name": 5})",
        R"({"name": "X", "formats": [{"subtype": "H264", "width": 64, "height": 48, "fps": [30, 1]}]})",
        R"({"name": "X", "formats": [{"subtype": "NV12", "width": 63, "height": 48, "fps": [30, 1]}]})",
        R"({"name": "X", "formats": [{"subtype": "NV12", "width": 64, "fps": [30, 1]}]})",
        R"({"name": "X", "formats": [{"subtype": "NV12", "width": 64, "height": 48, "fps": [30]}]})",
        R"({"name": "X", "formats": [{"subtype": "RGB24", "width": 100000, "height": 48}]})",
        R"({"name": "X", "pattern": 4})",
        R"({"name": "X", "pattern": 1.5})",
        R"({"name": "X", "pattern": 18446744073709551615})",
        R"({"name": "X", "formats": [{"subtype": "NV12", "width": -64, "height": 48}]})",
        R"({"name": "X", "formats": [{"subtype": "NV12", "width": 64, "height": 48, "fps": [-30, 1]}]})",
        R"({"name": "X", "formats": {"subtype": "NV12"}})",
        R"({"name": "X", "faults": {"stream_tick": {"after": -1}}})",
        R"({"name": "X", "faults": {"unplug": 3}})",
        R"({"name": "X", "faults": {"read_eror": {"after": 3}}})",
        R"({"name": "X", "faults": {"read_error": {"after": 3, "hr": "0x00000001"}}})",
        R"({"name": "X", "faults": {"activate": "banana"}})",
        R"({"name": "X", "formats": [)",
    };
    // Numbered stems keep the broken files side by side in the folder, so the good camera has to
    // survive them together.
    for (size_t i = 0; i < broken.size(); ++i) cameras_.declare("broken-" + std::to_string(i), broken[i]);
    cameras_.declare("good", cameraJson("Good", {format("YUY2", 64, 48, 30)}));
    const auto devices = listDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, u"Good");
    // Starts as a failure, so S_OK can only come from openCamera. The good camera must open, not
    // merely be listed.
    HRESULT hr = E_FAIL;
    auto camera = openCamera("good", &hr);
    EXPECT_EQ(hr, S_OK);
}

TEST_F(MfDevices, NativeTypesAreTheDeclaredFormatsInOrderWithDuplicates) {
    // The first and third formats are identical and must stay two entries; merging them would
    // shift the later indexes. The last format declares a subtype given as a GUID and nothing
    // else.
    cameras_.declare("cam", cameraJson("Cam", {format("MJPG", 1280, 720, 30), format("NV12", 640, 480, 30000, 1001),
                                               format("MJPG", 1280, 720, 30), format("P010", 320, 240, 15, 2),
                                               R"({"subtype": "{01234567-89AB-CDEF-0123-456789ABCDEF}"})"}));
    auto camera = openCamera("cam");
    ASSERT_TRUE(camera.reader);
    struct Expected {
        GUID subtype;
        UINT64 size, rate;
    };
    // The same GUID as in the JSON text: the first three groups are numbers, the remaining digits
    // are bytes in written order.
    const GUID custom = {0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    // Sizes and rates are packed as the attributes store them, first value in the upper 32 bits:
    // 1280x720 is 1280 << 32 | 720, and 30000/1001 is 30000 << 32 | 1001. A size of 0 marks the
    // format that declares neither.
    const Expected expected[] = {
        {MFVideoFormat_MJPG, (1280ull << 32) | 720, (30ull << 32) | 1},
        {MFVideoFormat_NV12, (640ull << 32) | 480, (30000ull << 32) | 1001},
        {MFVideoFormat_MJPG, (1280ull << 32) | 720, (30ull << 32) | 1},
        {MFVideoFormat_P010, (320ull << 32) | 240, (15ull << 32) | 2},
        {custom, 0, 0},
    };
    // Declared outside the loop because its final value, 5, is the first index past the declared
    // formats and is used for the end check.
    DWORD index = 0;
    for (; index < 5; ++index) {
        ComPtr<IMFMediaType> type;
        ASSERT_EQ(camera.reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, index, type.put()), S_OK);
        GUID major{}, subtype{};
        UINT64 size = 0, rate = 0;
        EXPECT_EQ(type->GetGUID(MF_MT_MAJOR_TYPE, &major), S_OK);
        EXPECT_EQ(major, MFMediaType_Video);
        EXPECT_EQ(type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
        EXPECT_EQ(subtype, expected[index].subtype) << index;
        if (expected[index].size == 0) {
            EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &size), MF_E_ATTRIBUTENOTFOUND) << "what is not declared is absent";
            EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_RATE, &rate), MF_E_ATTRIBUTENOTFOUND);
            continue;
        }
        EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
        EXPECT_EQ(size, expected[index].size) << index;
        EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_RATE, &rate), S_OK);
        EXPECT_EQ(rate, expected[index].rate) << index;
    }
    ComPtr<IMFMediaType> none;
    EXPECT_EQ(camera.reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, index, none.put()),
              MF_E_NO_MORE_TYPES);
    // A camera has a single video stream, so asking for audio fails on the stream itself and not
    // with the end-of-types code.
    EXPECT_EQ(camera.reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, none.put()),
              MF_E_INVALIDSTREAMNUMBER);

    ComPtr<IMFPresentationDescriptor> descriptor;
    ASSERT_EQ(camera.source->CreatePresentationDescriptor(descriptor.put()), S_OK);
    DWORD streams = 0;
    descriptor->GetStreamDescriptorCount(&streams);
    EXPECT_EQ(streams, 1u);
}

TEST_F(MfDevices, SetCurrentMediaTypeTakesOnlyWhatTheDeviceOffers) {
    // refuse_types holds zero-based positions in the format list, so 2 means the I420 entry: it is
    // offered, yet setting it must fail.
    cameras_.declare("cam", cameraJson("Cam", {format("NV12", 320, 240, 30), format("YUY2", 320, 240, 30000, 1001),
                                               format("I420", 320, 240, 15), format("RGB24", 160, 120, 30)},
                                       0, R"({"refuse_types": [2]})"));
    auto camera = openCamera("cam");
    ASSERT_TRUE(camera.reader);
    struct Case {
        const char* what;
        GUID subtype;
        UINT32 width, height, num, den;
        HRESULT expected;
    };
    // Rates compare as fractions, so 60/2 equals 30/1 while 60/1 does not. 30000/1001 is about
    // 29.97 and is also accepted as 29/1, its whole-number part. The RGB24 case must stay last,
    // since the checks after the loop expect it to be the current type.
    const Case cases[] = {
        {"offered", MFVideoFormat_NV12, 320, 240, 30, 1, S_OK},
        {"offered as 60/2", MFVideoFormat_NV12, 320, 240, 60, 2, S_OK},
        {"the rate enumeration reports for 30000/1001", MFVideoFormat_YUY2, 320, 240, 29, 1, S_OK},
        {"the exact 30000/1001", MFVideoFormat_YUY2, 320, 240, 30000, 1001, S_OK},
        {"other size", MFVideoFormat_NV12, 640, 480, 30, 1, MF_E_INVALIDMEDIATYPE},
        {"other rate", MFVideoFormat_NV12, 320, 240, 60, 1, MF_E_INVALIDMEDIATYPE},
        {"other subtype", MFVideoFormat_MJPG, 320, 240, 30, 1, MF_E_INVALIDMEDIATYPE},
        {"refused by the device", MFVideoFormat_I420, 320, 240, 15, 1, MF_E_INVALIDMEDIATYPE},
        {"bottom-up RGB", MFVideoFormat_RGB24, 160, 120, 30, 1, S_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(setType(camera.reader.get(), c.subtype, c.width, c.height, c.num, c.den), c.expected) << c.what;
    ComPtr<IMFMediaType> current;
    ASSERT_EQ(camera.reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, current.put()), S_OK);
    GUID subtype{};
    current->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_RGB24) << "a refused type leaves the last accepted one";
    // The frame proves that the accepted type is really in use: 160 x 120 pixels of 3 bytes make
    // 57600 bytes, a size that none of the other formats has.
    const Read read = readOne(camera.reader.get());
    ASSERT_EQ(read.hr, S_OK);
    EXPECT_EQ(read.bytes.size(), 160u * 120 * 3);
}

TEST_F(MfDevices, ActivationCachesTheSourceAndFaultsFailIt) {
    cameras_.declare("ok", cameraJson("Ok", {format("NV12", 64, 48, 30)}));
    // A fault can carry its own error code: 0x80070005 is E_ACCESSDENIED. With plain true, as in
    // the next declaration, the result is E_FAIL.
    cameras_.declare("locked", cameraJson("Locked", {format("NV12", 64, 48, 30)}, 0, R"({"activate": "0x80070005"})"));
    cameras_.declare("noreader", cameraJson("No reader", {format("NV12", 64, 48, 30)}, 0, R"({"create_reader": true})"));
    auto ok = findDevice(u"vyx-test-camera:ok");
    ASSERT_TRUE(ok);
    ComPtr<IMFMediaSource> first, second;
    ASSERT_EQ(ok->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(first.put())), S_OK);
    ASSERT_EQ(ok->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(second.put())), S_OK);
    // A second activation hands out the same source object, so both callers share its state, and
    // the shutdown below ends it for both.
    EXPECT_EQ(first.get(), second.get());
    ASSERT_EQ(ok->ShutdownObject(), S_OK);
    DWORD characteristics = 0;
    // The pointer is still valid because first holds a reference; only the source behind it has
    // been shut down.
    EXPECT_EQ(first->GetCharacteristics(&characteristics), MF_E_SHUTDOWN);

    ComPtr<IMFMediaSource> source;
    auto locked = findDevice(u"vyx-test-camera:locked");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(source.put())), E_ACCESSDENIED);
    auto noReader = findDevice(u"vyx-test-camera:noreader");
    // The create_reader fault leaves activation alone and strikes one step later, when a reader is
    // made from the source.
    ASSERT_EQ(noReader->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(source.put())), S_OK);
    ComPtr<IMFSourceReader> reader;
    EXPECT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, reader.put()), E_FAIL);

    // Takes back the only open start. The activation object obtained earlier stays alive, which
    // allows checking that it refuses to work without the platform.
    MFShutdown();
    ComPtr<IMFActivate> fresh = findDevice(u"vyx-test-camera:ok");
    EXPECT_FALSE(fresh) << "not listed without start-up";
    EXPECT_EQ(ok->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(source.put())), MF_E_PLATFORM_NOT_INITIALIZED);
    // Restores the start taken away above, so the start count leaves the test as it entered it.
    MFStartup(MF_VERSION);
}

TEST_F(MfDevices, DeviceSourcesAreFoundByTheirExactLink) {
    cameras_.declare("Front", cameraJson("Front", {format("NV12", 64, 48, 30)}));
    // Builds a request of source type plus link and returns only the result code. A source that
    // was created is released when the lambda returns.
    auto open = [](const char16_t* link) {
        ComPtr<IMFAttributes> attributes;
        MFCreateAttributes(attributes.put(), 2);
        attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
        attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, link);
        ComPtr<IMFMediaSource> source;
        return MFCreateDeviceSource(attributes.get(), source.put());
    };
    EXPECT_EQ(open(u"vyx-test-camera:Front"), S_OK);
    EXPECT_EQ(open(u"vyx-test-camera:front"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << "no case folding";
    // The trailing space counts as part of the link; nothing is trimmed before the comparison.
    EXPECT_EQ(open(u"vyx-test-camera:Front "), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(open(u""), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(MfDevices, ShutdownEndsReadsAlsoOneInProgress) {
    // One frame every 5 s: the second read waits for a frame that shutdown must cut short.
    cameras_.declare("slow", cameraJson("Slow", {format("NV12", 64, 48, 1, 5)}));
    auto camera = openCamera("slow");
    ASSERT_TRUE(camera.reader);
    // Takes the first frame, so that the next read has a wait of about 5 seconds ahead of it.
    ASSERT_EQ(readOne(camera.reader.get()).hr, S_OK);
    const auto started = Clock::now();
    std::thread stopper([&] {
        // Gives the main thread time to enter its read, so that the shutdown meets a read already
        // waiting and not one yet to begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        camera.source->Shutdown();
    });
    const Read read = readOne(camera.reader.get());
    // The thread uses camera by reference and must end before camera does. A std::thread destroyed
    // while still joinable would also terminate the program.
    stopper.join();
    EXPECT_EQ(read.hr, MF_E_SHUTDOWN);
    // The limit of 4 seconds lies below the frame interval of 5, so a read that waited for its
    // frame would fail here.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4)) << "the read ends with the shutdown, not at the frame";
    EXPECT_EQ(readOne(camera.reader.get()).hr, MF_E_SHUTDOWN);
    EXPECT_EQ(camera.reader->Flush(MF_SOURCE_READER_FIRST_VIDEO_STREAM), MF_E_SHUTDOWN);
    // A second shutdown reports that the source is already down; it does not succeed again.
    EXPECT_EQ(camera.source->Shutdown(), MF_E_SHUTDOWN);
}

TEST_F(MfDevices, ReleasingTheReaderShutsItsSourceDownUnlessAskedNotTo) {
    cameras_.declare("cam", cameraJson("Cam", {format("NV12", 64, 48, 30)}));
    // The first round expects the default, where the source goes down with its reader; the second
    // sets the attribute that leaves the source running.
    for (const bool keep : {false, true}) {
        auto camera = openCamera("cam");
        ASSERT_TRUE(camera.source);
        // Drops the reader made by openCamera. The one under test is created below, with
        // attributes chosen here.
        camera.reader.reset();
        ComPtr<IMFAttributes> attributes;
        MFCreateAttributes(attributes.put(), 1);
        if (keep) attributes->SetUINT32(MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN, TRUE);
        ComPtr<IMFMediaSource> source;
        auto activate = findDevice(u"vyx-test-camera:cam");
        activate->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(source.put()));
        ComPtr<IMFSourceReader> reader;
        ASSERT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), attributes.get(), reader.put()), S_OK);
        // Drops the test's reference to the reader. The source has its own reference, so it can
        // still be asked for its state afterwards.
        reader.reset();
        DWORD characteristics = 0;
        EXPECT_EQ(source->GetCharacteristics(&characteristics), keep ? S_OK : MF_E_SHUTDOWN) << keep;
    }
}

TEST_F(MfDevices, ReadFaultsHappenAfterTheDeclaredFrames) {
    struct Case {
        const char* fault;
        HRESULT hr;
        DWORD flags;
        // Tells whether a sample arrived at all; buffers then counts what it holds. The two are
        // separate because a sample may come with no buffer in it.
        bool sample;
        DWORD buffers;
    };
    // With "after": 3, reads one to three are good, the fourth shows the fault and the fifth is
    // good again. Only read_error makes the call itself fail; the others return S_OK, so a caller
    // has to look at the flags, the sample and the buffer count.
    const Case cases[] = {
        {R"({"read_error": {"after": 3, "hr": "0xC00D3EA2"}})", HRESULT(0xC00D3EA2u), MF_SOURCE_READERF_ERROR, false, 0},
        {R"({"read_error": {"after": 3}})", E_FAIL, MF_SOURCE_READERF_ERROR, false, 0},
        {R"({"end_of_stream": {"after": 3}})", S_OK, MF_SOURCE_READERF_ENDOFSTREAM, false, 0},
        {R"({"stream_tick": {"after": 3}})", S_OK, MF_SOURCE_READERF_STREAMTICK, false, 0},
        {R"({"no_sample": {"after": 3}})", S_OK, 0, false, 0},
        {R"({"no_buffer": {"after": 3}})", S_OK, 0, true, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string stem = "fault" + std::to_string(n++);
        // At 120 frames a second the five reads of a case need only a few hundredths of a second.
        // A new stem gives the case its own file.
        cameras_.declare(stem, cameraJson("F", {format("NV12", 64, 48, 120)}, 0, c.fault));
        auto camera = openCamera(stem);
        ASSERT_TRUE(camera.reader) << c.fault;
        for (int i = 0; i < 3; ++i) {
            const Read good = readOne(camera.reader.get());
            EXPECT_EQ(good.hr, S_OK) << c.fault;
            EXPECT_EQ(good.flags, 0u) << c.fault;
            // NV12 takes one and a half bytes a pixel: 64 x 48 x 3 / 2 = 4608 bytes.
            EXPECT_EQ(good.bytes.size(), 64u * 48 * 3 / 2) << c.fault;
        }
        const Read faulty = readOne(camera.reader.get());
        EXPECT_EQ(faulty.hr, c.hr) << c.fault;
        EXPECT_EQ(faulty.flags, c.flags) << c.fault;
        EXPECT_EQ(faulty.sample, c.sample) << c.fault;
        EXPECT_EQ(faulty.buffers, c.buffers) << c.fault;
        const Read after = readOne(camera.reader.get());
        EXPECT_EQ(after.hr, S_OK) << "a fault with the default count of 1 happens once: " << c.fault;
        EXPECT_EQ(after.bytes.size(), 64u * 48 * 3 / 2) << c.fault;
    }
}

TEST_F(MfDevices, AFaultWithCountZeroLastsAndFaultsCountPerSource) {
    // One good frame, then end of stream; a count of 0 means the fault never wears off.
    cameras_.declare("eos", cameraJson("E", {format("NV12", 64, 48, 120)}, 0, R"({"end_of_stream": {"after": 1, "count": 0}})"));
    // The second opening must start with a good frame again: frames and faults are counted for the
    // source, not for the camera's file.
    for (int opening = 0; opening < 2; ++opening) {
        auto camera = openCamera("eos");
        ASSERT_TRUE(camera.reader);
        EXPECT_EQ(readOne(camera.reader.get()).flags, 0u) << "every new source delivers its first frame";
        for (int i = 0; i < 4; ++i) EXPECT_EQ(readOne(camera.reader.get()).flags, DWORD(MF_SOURCE_READERF_ENDOFSTREAM));
        camera.reader.reset();
    }
}

TEST_F(MfDevices, AnUnpluggedCameraFailsItsReadsAndItsActivationUntilItReturns) {
    cameras_.declare("away", cameraJson("Away", {format("NV12", 64, 48, 60)}, 0, R"({"unplug": {"after": 2, "seconds": 1.5}})"));
    cameras_.declare("gone", cameraJson("Gone", {format("NV12", 64, 48, 60)}, 0, R"({"unplug": {"after": 0}})"));
    auto camera = openCamera("away");
    ASSERT_TRUE(camera.reader);
    EXPECT_EQ(readOne(camera.reader.get()).hr, S_OK);
    EXPECT_EQ(readOne(camera.reader.get()).hr, S_OK);
    const auto unplugged = Clock::now();
    EXPECT_EQ(readOne(camera.reader.get()).hr, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
    EXPECT_EQ(readOne(camera.reader.get()).hr, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED) << "the old source stays dead";
    HRESULT hr = S_OK;
    openCamera("away", &hr);
    if (Clock::now() - unplugged < std::chrono::milliseconds(1200)) {
        EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)) << "ERROR_DEVICE_NOT_CONNECTED while away";
    }
    EXPECT_EQ(listDevices().size(), 2u) << "an unplugged camera stays listed (its activation fails)";
    std::this_thread::sleep_until(unplugged + std::chrono::milliseconds(1700));
    auto back = openCamera("away", &hr);
    EXPECT_EQ(hr, S_OK) << "back after its time";
    EXPECT_EQ(readOne(back.reader.get()).hr, S_OK);

    auto gone = openCamera("gone");
    ASSERT_TRUE(gone.reader);
    EXPECT_EQ(readOne(gone.reader.get()).hr, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
    openCamera("gone", &hr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)) << "for good";
}

TEST_F(MfDevices, ASecondProcessSeesTheDeclaredCameras) {
    cameras_.declare("one", cameraJson("First camera", {format("MJPG", 640, 480, 30), format("NV12", 640, 480, 30)}));
    cameras_.declare("two", cameraJson("Second camera", {format("YUY2", 320, 240, 15)}, 2));
    // Started after both declarations, because the program lists the devices once and exits.
    ChildProcess child({MF_LIST_DEVICES});
    // The last field is the number of native types: two formats for this camera, one for the next.
    // The lines follow file name order, "one" before "two".
    EXPECT_EQ(child.readLine(), "First camera|vyx-test-camera:one|2");
    EXPECT_EQ(child.readLine(), "Second camera|vyx-test-camera:two|1");
    EXPECT_EQ(child.readLine(), "end");
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
