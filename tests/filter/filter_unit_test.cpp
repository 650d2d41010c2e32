// The camera filter and its pin driven directly in this process, with the sender's end of the
// channel made here too (vcam::FrameBuffer::create).
#include "tests/filter/fakes.h"
#include "tests/filter/filter_test_support.h"
#include "platform/dshow/sink.h"
#include "vcam/camera_filter.h"
#include "vcam/media_types.h"

#include <cmath>

using namespace filtertest;
using vcam::OutputFormatNV12;
using vcam::OutputFormatRGB24;
using vcam::OutputFormatYUY2;

namespace {

// One reference to a filter made by the class factory's creation function.
class Filter {
public:
    // CreateInstance hands back the object without a counted reference, so the constructor takes
    // the first one itself and the destructor gives it back. The outer object is null, so the
    // filter is not aggregated and stands on its own.
    Filter() {
        HRESULT status = S_OK;
        filter_ = vcam::CameraFilter::CreateInstance(nullptr, kCameraClsid, &status);
        EXPECT_EQ(status, S_OK);
        filter_->NonDelegatingAddRef();
    }
    ~Filter() { filter_->NonDelegatingRelease(); }
    // A copy would release the one reference a second time, so the holder cannot be copied.
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    vcam::CameraFilter* operator->() const { return filter_; }
    vcam::CameraFilter* get() const { return filter_; }
    // The conversions to interface pointers add no reference. What these accessors return is
    // borrowed and must not be used after the holder is gone.
    IAMStreamConfig* config() const { return filter_; }
    IBaseFilter* base() const { return filter_; }
    // GetPin returns the base class pointer without a reference, and the cast relies on pin 0
    // being the camera stream. Calling the pin through its class reaches methods that IPin does
    // not have, such as FillBuffer and OnThreadCreate.
    vcam::CameraStream* pin() const { return static_cast<vcam::CameraStream*>(filter_->GetPin(0)); }

    // The pin's own offered type at a position.
    CMediaType offered(int position) const {
        // The type is returned by value, so a test may alter its copy without touching what the
        // pin offers next time.
        CMediaType type;
        EXPECT_EQ(pin()->GetMediaType(position, &type), S_OK);
        return type;
    }

private:
    vcam::CameraFilter* filter_ = nullptr;
};

// The pointer goes into the type's own format block. Fetch it again after the block is reallocated
// or reset, and use it only on a block large enough for a VIDEOINFOHEADER.
VIDEOINFOHEADER* infoOf(CMediaType& type) { return reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat); }

// A sender endpoint that has written frame number `n`.
void writeNumbered(vcam::FrameBuffer& sender, int width, int height, int format, uint32_t n) {
    std::vector<uint8_t> frame = numberedFrame(width, height, format, n);
    sender.writeFrame(frame.data());
}

// ---- media-type figures -------------------------------------------------------------------------

struct FigureCase {
    // The sender's channel format is 1 for NV12 and 0 for RGB24. These are not the output format
    // numbers, where 0 is RGB24, 1 is YUY2 and 2 is NV12.
    int format, width, height;
    float fps;
    // Index in the pin's list of offered types: 0 is the sender's own layout, 1 is YUY2. The
    // fields from here on are the figures expected at that index.
    int position;
    GUID subtype;
    DWORD sizeImage;
    // In units of 100 ns, rounded to nearest: 60 frames per second give 10000000 / 60 = 166666.67,
    // so 166667. A rate of 0 is expected to give the same figure as 60.
    REFERENCE_TIME timePerFrame;
    // Image bytes times 8 times the frame rate, with the fraction dropped: 3110400 * 8 * 30 =
    // 746496000, and 4608 * 8 * 0.001 = 36.864 becomes 36.
    DWORD bitRate;
    WORD bitCount;
    DWORD compression;
};

class MediaTypeFigures : public ::testing::TestWithParam<FigureCase> {};

TEST_P(MediaTypeFigures, OfferedTypeAndCapabilitiesCarryTheFigures) {
    const FigureCase c = GetParam();
    // The sender has to exist before the filter is made, because a filter created without one
    // stays without a camera for its whole life. Declared first, it also outlives the filter.
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(c.width, c.height, c.fps, c.format);
    ASSERT_TRUE(sender.header());
    Filter filter;

    CMediaType type = filter.offered(c.position);
    EXPECT_EQ(type.majortype, MEDIATYPE_Video);
    EXPECT_EQ(type.subtype, c.subtype);
    EXPECT_TRUE(type.bFixedSizeSamples);
    EXPECT_FALSE(type.bTemporalCompression);
    EXPECT_EQ(type.lSampleSize, c.sizeImage);
    EXPECT_EQ(type.formattype, FORMAT_VideoInfo);
    EXPECT_EQ(type.pUnk, nullptr);
    // 88 is the size of a VIDEOINFOHEADER: two rectangles of 16 bytes, two DWORDs, an 8-byte frame
    // time and the 40-byte bitmap header. There is no palette or colour mask after it.
    ASSERT_EQ(type.cbFormat, 88u);
    const VIDEOINFOHEADER* info = infoOf(type);
    EXPECT_EQ(info->rcSource.right, 0);
    EXPECT_EQ(info->rcTarget.bottom, 0);
    EXPECT_EQ(info->dwBitErrorRate, 0u);
    EXPECT_EQ(info->dwBitRate, c.bitRate);
    EXPECT_EQ(info->AvgTimePerFrame, c.timePerFrame);
    EXPECT_EQ(info->bmiHeader.biSize, 40u);
    EXPECT_EQ(info->bmiHeader.biWidth, c.width);
    EXPECT_EQ(info->bmiHeader.biHeight, c.height);
    EXPECT_EQ(info->bmiHeader.biPlanes, 1);
    EXPECT_EQ(info->bmiHeader.biBitCount, c.bitCount);
    EXPECT_EQ(info->bmiHeader.biCompression, c.compression);
    EXPECT_EQ(info->bmiHeader.biSizeImage, c.sizeImage);
    // The size function has to agree with the figure in the offered type, since buffers and image
    // copies depend on both.
    EXPECT_EQ(vcam::imageSize(c.width, c.height, vcam::outputFormatOfSubtype(c.subtype)), c.sizeImage);

    OwnedType capsType;
    VIDEO_STREAM_CONFIG_CAPS caps;
    // The structure is filled with a non-zero pattern first, so a field that GetStreamCaps leaves
    // unwritten fails the checks below. With a zeroed structure, a forgotten zero field such as
    // VideoStandard or the taps would go unnoticed.
    std::memset(&caps, 0x55, sizeof(caps));
    ASSERT_EQ(filter.config()->GetStreamCaps(c.position, capsType.put(), reinterpret_cast<BYTE*>(&caps)), S_OK);
    EXPECT_EQ(capsType.type->subtype, c.subtype);
    EXPECT_EQ(capsType.info()->bmiHeader.biSizeImage, c.sizeImage);
    EXPECT_EQ(caps.guid, FORMAT_VideoInfo);
    EXPECT_EQ(caps.VideoStandard, 0u);
    // Input, cropping and output sizes all equal the camera size, which tells a consumer that
    // neither cropping nor scaling is on offer.
    for (const SIZE& s : {caps.InputSize, caps.MinCroppingSize, caps.MaxCroppingSize, caps.MinOutputSize,
                          caps.MaxOutputSize}) {
        EXPECT_EQ(s.cx, c.width);
        EXPECT_EQ(s.cy, c.height);
    }
    for (int g : {caps.CropGranularityX, caps.CropGranularityY, caps.CropAlignX, caps.CropAlignY,
                  caps.OutputGranularityX, caps.OutputGranularityY})
        EXPECT_EQ(g, 1);
    for (int t : {caps.StretchTapsX, caps.StretchTapsY, caps.ShrinkTapsX, caps.ShrinkTapsY}) EXPECT_EQ(t, 0);
    // Equal minimum and maximum mean a single fixed frame rate.
    EXPECT_EQ(caps.MinFrameInterval, c.timePerFrame);
    EXPECT_EQ(caps.MaxFrameInterval, c.timePerFrame);
    // The capability fields are signed LONGs. The cast back to DWORD lets the expected 2147483648,
    // which is one past the largest LONG, compare equal.
    EXPECT_EQ(static_cast<DWORD>(caps.MinBitsPerSecond), c.bitRate);
    EXPECT_EQ(static_cast<DWORD>(caps.MaxBitsPerSecond), c.bitRate);
}

// These are the four characters of the format name as a little-endian number: 0x4E, 0x56, 0x31,
// 0x32 in memory order spell NV12.
constexpr DWORD kNV12 = 0x3231564E, kYUY2 = 0x32595559;

// GoogleTest allows only letters, digits and underscores in these names, so the rate is written in
// thousandths instead of with a decimal point, as in NV12_1280x720_25000mfps_first. The position
// is part of the name because some rows differ in nothing else before it, and names must be
// unique.
std::string figureCaseName(const ::testing::TestParamInfo<FigureCase>& info) {
    const FigureCase& c = info.param;
    return std::string(c.format == 1 ? "NV12" : "RGB24") + "_" + std::to_string(c.width) + "x" +
           std::to_string(c.height) + "_" + std::to_string(int(c.fps * 1000)) + "mfps_" +
           (c.position == 0 ? "first" : "second");
}

// Two rows sit at a limit. RGB24 at 1920 x 1080 and 60 frames per second would need 6220800 * 8 *
// 60 = 2985984000 bits per second, and the figure expected is 2147483648. At 0.001 frames per
// second the frame time would be 10000000000 units, and 2147483648 is expected again.
INSTANTIATE_TEST_SUITE_P(
    Cameras, MediaTypeFigures,
    ::testing::Values(
        FigureCase{1, 1920, 1080, 30, 0, MEDIASUBTYPE_NV12, 3110400, 333333, 746496000, 12, kNV12},
        FigureCase{1, 1920, 1080, 30, 1, MEDIASUBTYPE_YUY2, 4147200, 333333, 995328000, 16, kYUY2},
        FigureCase{0, 640, 480, 0, 0, MEDIASUBTYPE_RGB24, 921600, 166667, 442368000, 24, BI_RGB},
        FigureCase{0, 640, 480, 0, 1, MEDIASUBTYPE_YUY2, 614400, 166667, 294912000, 16, kYUY2},
        FigureCase{0, 1920, 1080, 60, 0, MEDIASUBTYPE_RGB24, 6220800, 166667, 2147483648u, 24, BI_RGB},
        FigureCase{1, 1280, 720, 25, 0, MEDIASUBTYPE_NV12, 1382400, 400000, 276480000, 12, kNV12},
        FigureCase{0, 320, 240, 29.97f, 0, MEDIASUBTYPE_RGB24, 230400, 333667, 55240704, 24, BI_RGB},
        FigureCase{1, 64, 48, 0.001f, 0, MEDIASUBTYPE_NV12, 4608, 2147483648LL, 36, 12, kNV12}),
    figureCaseName);

struct SizeCase {
    unsigned width;
    // Signed, because a bitmap header marks a top-down image with a negative height. The size
    // expected is that of the positive height.
    int height;
    int outputFormat;
    uint64_t bytes;
};

TEST(ImageSize, FollowsTheLayoutTable) {
    // RGB24 rows are padded to a multiple of four bytes: a width of 642 makes 1926 bytes, padded
    // to 1928, and ten rows take 19280. The other widths in the table need no padding. The 16384 x
    // 16384 rows check large images, for instance 16384 * 16384 * 3 = 805306368.
    for (const SizeCase& c : {SizeCase{1920, 1080, OutputFormatRGB24, 6220800}, SizeCase{1920, -1080, OutputFormatRGB24, 6220800},
                              SizeCase{642, 10, OutputFormatRGB24, 19280}, SizeCase{1920, 1080, OutputFormatYUY2, 4147200},
                              SizeCase{1920, -1080, OutputFormatNV12, 3110400}, SizeCase{0, 0, OutputFormatNV12, 0},
                              SizeCase{16384, 16384, OutputFormatRGB24, 805306368ull},
                              SizeCase{16384, 16384, OutputFormatYUY2, 536870912ull}})
        EXPECT_EQ(vcam::imageSize(c.width, c.height, c.outputFormat), c.bytes) << c.width << "x" << c.height;
}

TEST(StreamCaps, CountsAndIndexes) {
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(64, 48, 30, 1);
    ASSERT_TRUE(sender.header());
    Filter filter;
    int count = 0, size = 0;
    EXPECT_EQ(filter.config()->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(count, 2);
    // This is the size of VIDEO_STREAM_CONFIG_CAPS, which a caller uses to allocate the buffer it
    // passes to GetStreamCaps.
    EXPECT_EQ(size, 128);
    EXPECT_EQ(filter.config()->GetNumberOfCapabilities(nullptr, &size), E_POINTER);
    OwnedType type;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    // An index on either side of the list gives S_FALSE, which the SUCCEEDED macro counts as
    // success, so a caller must compare with S_OK before it uses the type.
    EXPECT_EQ(filter.config()->GetStreamCaps(2, type.put(), reinterpret_cast<BYTE*>(&caps)), S_FALSE);
    EXPECT_EQ(filter.config()->GetStreamCaps(-1, type.put(), reinterpret_cast<BYTE*>(&caps)), S_FALSE);
    EXPECT_EQ(filter.config()->GetStreamCaps(0, nullptr, reinterpret_cast<BYTE*>(&caps)), E_POINTER);
    EXPECT_EQ(filter.config()->GetStreamCaps(0, type.put(), nullptr), E_POINTER);
    CMediaType none;
    // The pin's own list form separates the two cases: past the end is the normal end of an
    // enumeration, while a negative position is an error.
    EXPECT_EQ(filter.pin()->GetMediaType(2, &none), VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(filter.pin()->GetMediaType(-1, &none), E_INVALIDARG);

    // The pin's IAMStreamConfig answers as the filter's.
    ComPtr<IPin> pin = firstPin(filter.base());
    // The pin is queried for the interface as a consumer would do it, and the counts and types
    // must match those the filter gave above.
    auto pinConfig = pin.as<IAMStreamConfig>(IID_IAMStreamConfig);
    ASSERT_TRUE(pinConfig);
    EXPECT_EQ(pinConfig->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(pinConfig->GetStreamCaps(1, type.put(), reinterpret_cast<BYTE*>(&caps)), S_OK);
    EXPECT_EQ(type.type->subtype, MEDIASUBTYPE_YUY2);
}

// ---- a filter without a camera ------------------------------------------------------------------

TEST(FilterWithoutSender, HasNoCameraForItsWholeLife) {
    Filter filter;
    int count = 0, size = 0;
    OwnedType type;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    // The same checks run twice, before and after a sender appears, to show that the filter looks
    // for its camera only when it is created.
    auto check = [&] {
        EXPECT_EQ(filter.config()->GetNumberOfCapabilities(&count, &size), E_FAIL);
        // Null arguments are reported ahead of the missing camera: the same call with valid
        // pointers gives E_FAIL.
        EXPECT_EQ(filter.config()->GetNumberOfCapabilities(&count, nullptr), E_POINTER);
        EXPECT_EQ(filter.config()->GetStreamCaps(0, type.put(), reinterpret_cast<BYTE*>(&caps)), E_FAIL);
        EXPECT_EQ(filter.config()->GetStreamCaps(0, nullptr, reinterpret_cast<BYTE*>(&caps)), E_POINTER);
        EXPECT_EQ(filter.config()->GetFormat(type.put()), E_FAIL);
        EXPECT_EQ(filter.config()->GetFormat(nullptr), E_POINTER);
        EXPECT_EQ(filter.config()->SetFormat(nullptr), E_POINTER);
        // The list form still answers without a camera, with RGB24 and YUY2 of zero size and the
        // frame time of 60 frames per second. The type cannot be set, though, so SetFormat refuses
        // even what the pin itself offered.
        CMediaType offered = filter.offered(0);
        EXPECT_EQ(filter.config()->SetFormat(&offered), E_FAIL);
        EXPECT_EQ(offered.subtype, MEDIASUBTYPE_RGB24);
        EXPECT_EQ(infoOf(offered)->bmiHeader.biWidth, 0);
        EXPECT_EQ(infoOf(offered)->bmiHeader.biSizeImage, 0u);
        EXPECT_EQ(infoOf(offered)->AvgTimePerFrame, 166667);
        EXPECT_EQ(filter.offered(1).subtype, MEDIASUBTYPE_YUY2);
        CMediaType one;
        EXPECT_EQ(filter.pin()->GetMediaType(&one), E_FAIL);
    };
    check();
    // A sender started afterwards changes nothing for this filter.
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(64, 48, 30, 1);
    ASSERT_TRUE(sender.header());
    check();

    // Its samples: no image bytes, every 0.1 s.
    FakeSample sample(64);
    // No streaming thread exists here, so the test makes the call that prepares the sample times
    // before the first FillBuffer.
    filter.pin()->OnThreadCreate();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(filter.pin()->FillBuffer(&sample), S_OK);
    // The bound lies a little under the 0.1 s wait to leave room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90));
    EXPECT_EQ(sample.actual, 0);
    EXPECT_EQ(sample.touchedFrom(0), 0u);
    // The time stamps do not follow the real wait: the duration is the nominal 17 ms of the
    // default 60 frames per second, in units of 100 ns.
    EXPECT_EQ(sample.stop - sample.start, 170000);
}

// ---- types accepted -----------------------------------------------------------------------------

TEST(CheckMediaType, AcceptsOnlyTheOfferedTypesAtTheCameraSize) {
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(1280, 720, 30, 1);
    ASSERT_TRUE(sender.header());
    Filter filter;
    vcam::CameraStream* pin = filter.pin();
    const CMediaType nv12 = filter.offered(0), yuy2 = filter.offered(1);
    EXPECT_EQ(pin->CheckMediaType(&nv12), S_OK);
    EXPECT_EQ(pin->CheckMediaType(&yuy2), S_OK);

    struct Refusal {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(CMediaType&);
    };
    const Refusal refusals[] = {
        {"YUY2 of 640 x 480", [](CMediaType& t) {
             // YUY2 is one of the offered subtypes, but these dimensions are not the camera's 1280
             // x 720.
             t.SetSubtype(&MEDIASUBTYPE_YUY2);
             infoOf(t)->bmiHeader.biWidth = 640;
             infoOf(t)->bmiHeader.biHeight = 480;
         }},
        {"RGB24 for an NV12 sender", [](CMediaType& t) { t.SetSubtype(&MEDIASUBTYPE_RGB24); }},
        {"negative height", [](CMediaType& t) { infoOf(t)->bmiHeader.biHeight = -720; }},
        {"other width", [](CMediaType& t) { infoOf(t)->bmiHeader.biWidth = 1284; }},
        {"FORMAT_VideoInfo2", [](CMediaType& t) { t.SetFormatType(&FORMAT_VideoInfo2); }},
        {"format block of 87 bytes", [](CMediaType& t) { t.ReallocFormatBuffer(87); }},
        {"no format block", [](CMediaType& t) { t.ResetFormatBuffer(); }},
        {"not video", [](CMediaType& t) { t.SetType(&MEDIASUBTYPE_NV12); }},
    };
    for (const Refusal& r : refusals) {
        // Every row starts from a fresh copy of the NV12 type, so changes do not add up from one
        // row to the next.
        CMediaType type = filter.offered(0);
        r.change(type);
        EXPECT_EQ(pin->CheckMediaType(&type), E_FAIL) << r.what;
        // QueryAccept turns the failure code into S_FALSE, the answer IPin callers expect for a
        // type that is not accepted.
        EXPECT_EQ(static_cast<IPin*>(pin)->QueryAccept(&type), S_FALSE) << r.what;
    }
    // A null type counts as a refused type here and gives E_FAIL, not E_POINTER.
    EXPECT_EQ(pin->CheckMediaType(nullptr), E_FAIL);
    EXPECT_EQ(static_cast<IPin*>(pin)->QueryAccept(&yuy2), S_OK);
}

TEST(CheckMediaType, RefusesNV12ForAnRGB24Sender) {
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(640, 480, 30, 0);
    ASSERT_TRUE(sender.header());
    Filter filter;
    CMediaType type = filter.offered(0);
    EXPECT_EQ(type.subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(filter.pin()->CheckMediaType(&type), S_OK);
    // Only the subtype changes, so size and format block still fit the camera and the refusal
    // comes from the layout. NV12 is available only from an NV12 sender.
    type.SetSubtype(&MEDIASUBTYPE_NV12);
    EXPECT_EQ(filter.pin()->CheckMediaType(&type), E_FAIL);
    EXPECT_EQ(filter.config()->SetFormat(&type), E_FAIL);
}

// ---- IAMStreamConfig::SetFormat -----------------------------------------------------------------

TEST(SetFormat, ChangesTheFormatOnlyForACompleteTypeOfTheCameraSize) {
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(1280, 720, 30, 1);
    ASSERT_TRUE(sender.header());
    Filter filter;
    // Reads the format back through GetFormat after each attempt, because the status of SetFormat
    // alone does not tell whether anything changed.
    auto formatNow = [&] {
        OwnedType current;
        EXPECT_EQ(filter.config()->GetFormat(current.put()), S_OK);
        return current.type ? current.type->subtype : GUID_NULL;
    };
    EXPECT_EQ(formatNow(), MEDIASUBTYPE_NV12);

    CMediaType yuy2 = filter.offered(1);
    CMediaType videoInfo2 = yuy2;
    videoInfo2.SetFormatType(&FORMAT_VideoInfo2);
    // A type with another format type is answered with S_OK and yet ignored: the format read back
    // is still NV12. A caller cannot take success as proof of a change.
    EXPECT_EQ(filter.config()->SetFormat(&videoInfo2), S_OK);
    EXPECT_EQ(formatNow(), MEDIASUBTYPE_NV12);

    CMediaType upsideDown = yuy2;
    infoOf(upsideDown)->bmiHeader.biHeight = -720;
    EXPECT_EQ(filter.config()->SetFormat(&upsideDown), E_FAIL);
    CMediaType rgb = yuy2;
    rgb.SetSubtype(&MEDIASUBTYPE_RGB24);
    EXPECT_EQ(filter.config()->SetFormat(&rgb), E_FAIL);
    EXPECT_EQ(formatNow(), MEDIASUBTYPE_NV12);

    EXPECT_EQ(filter.config()->SetFormat(&yuy2), S_OK);
    EXPECT_EQ(formatNow(), MEDIASUBTYPE_YUY2);
    // The one-type form of the pin follows the filter's format.
    CMediaType one;
    ASSERT_EQ(filter.pin()->GetMediaType(&one), S_OK);
    EXPECT_EQ(one.subtype, MEDIASUBTYPE_YUY2);
    // The list form does not.
    EXPECT_EQ(filter.offered(0).subtype, MEDIASUBTYPE_NV12);
}

// The pin takes a new type only while stopped and unconnected: a connection's buffers were sized
// for its own type.
TEST(SetFormat, PinRefusesAChangeWhileConnectedOrStreaming) {
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(64, 48, 30, 1);
    ASSERT_TRUE(sender.header());
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
        // The inner scope releases the filter, the sink and the pins before CoUninitialize runs.
        Filter filter;
        ComPtr<IBaseFilter> sink;
        ASSERT_EQ(CreateSampleSink(nullptr, [](void*, const SampleSinkFrame*) {}, nullptr, sink.put()), S_OK);
        ComPtr<IPin> output = firstPin(filter.base());
        auto config = output.as<IAMStreamConfig>(IID_IAMStreamConfig);
        CMediaType nv12 = filter.offered(0), yuy2 = filter.offered(1);

        // Accepted because the pin is still unconnected. It does not decide the connection that
        // follows, which ends up as NV12.
        EXPECT_EQ(config->SetFormat(&yuy2), S_OK);
        ASSERT_EQ(output->Connect(firstPin(sink.get()).get(), nullptr), S_OK);
        // The refusal does not depend on which type is asked for: both the YUY2 set before and the
        // NV12 in use are turned down.
        EXPECT_EQ(config->SetFormat(&yuy2), VFW_E_ALREADY_CONNECTED);
        EXPECT_EQ(config->SetFormat(&nv12), VFW_E_ALREADY_CONNECTED);

        // The sink is started before the source and stopped after it, so no sample arrives at a
        // stopped sink.
        ASSERT_EQ(sink->Run(0), S_OK);
        ASSERT_EQ(filter->Run(0), S_OK);
        // The pin is now both connected and running, and the running state is the one reported.
        EXPECT_EQ(config->SetFormat(&yuy2), VFW_E_NOT_STOPPED);
        EXPECT_EQ(filter->Stop(), S_OK);
        EXPECT_EQ(sink->Stop(), S_OK);

        AM_MEDIA_TYPE connected{};
        ASSERT_EQ(output->ConnectionMediaType(&connected), S_OK);
        EXPECT_EQ(connected.subtype, MEDIASUBTYPE_NV12);  // the sink took the first type offered
        // The structure itself is on the stack, so only its format block is freed. DeleteMediaType
        // would try to free the structure as well.
        FreeMediaType(connected);
        ComPtr<IPin> input;
        ASSERT_EQ(output->ConnectedTo(input.put()), S_OK);
        // IPin::Disconnect ends only the side it is called on, so both pins are disconnected. The
        // input pin was fetched beforehand, while the output could still name it.
        EXPECT_EQ(output->Disconnect(), S_OK);
        EXPECT_EQ(input->Disconnect(), S_OK);
        EXPECT_EQ(config->SetFormat(&yuy2), S_OK);
    }
    CoUninitialize();
}

// ---- pin category -------------------------------------------------------------------------------

TEST(PinCategory, IsCaptureAndReadOnly) {
    Filter filter;
    ComPtr<IPin> pin = firstPin(filter.base());
    auto props = pin.as<IKsPropertySet>(IID_IKsPropertySet);
    ASSERT_TRUE(props);
    GUID category{};
    DWORD returned = 0;
    EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof(category), &returned),
              S_OK);
    EXPECT_EQ(category, PIN_CATEGORY_CAPTURE);
    EXPECT_EQ(returned, 16u);
    returned = 0;
    EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0, &returned), S_OK);
    EXPECT_EQ(returned, 16u);
    returned = 0;
    EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 15, &returned), E_UNEXPECTED);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0, nullptr), E_POINTER);
    EXPECT_EQ(props->Get(AMPROPSETID_Pin, 1, nullptr, 0, &category, 16, &returned), E_PROP_ID_UNSUPPORTED);
    EXPECT_EQ(props->Get(PIN_CATEGORY_CAPTURE, 0, nullptr, 0, &category, 16, &returned), E_PROP_SET_UNSUPPORTED);
    DWORD support = 0;
    EXPECT_EQ(props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
    EXPECT_EQ(support, KSPROPERTY_SUPPORT_GET);
    EXPECT_EQ(props->QuerySupported(AMPROPSETID_Pin, 1, &support), E_PROP_ID_UNSUPPORTED);
    EXPECT_EQ(props->QuerySupported(IID_IPin, 0, &support), E_PROP_SET_UNSUPPORTED);
    EXPECT_EQ(props->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 16), E_NOTIMPL);
}

// ---- filter and pin as COM objects --------------------------------------------------------------

TEST(FilterObject, AnswersItsInterfacesAndListsItsPin) {
    Filter filter;
    IBaseFilter* base = filter.base();
    for (const IID* iid : {&IID_IUnknown, &IID_IBaseFilter, &IID_IMediaFilter, &IID_IPersist, &IID_IAMovieSetup,
                           &IID_IAMStreamConfig}) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(base->QueryInterface(*iid, p.putVoid()), S_OK);
    }
    ComPtr<IUnknown> none;
    // The pin is an object of its own and is reached through EnumPins or FindPin, not by querying
    // the filter.
    EXPECT_EQ(base->QueryInterface(IID_IPin, none.putVoid()), E_NOINTERFACE);
    CLSID clsid{};
    EXPECT_EQ(base->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, kCameraClsid);
    ComPtr<IAMovieSetup> movieSetup;
    ASSERT_EQ(base->QueryInterface(IID_IAMovieSetup, movieSetup.putVoid()), S_OK);
    EXPECT_EQ(movieSetup->Register(), S_FALSE);  // no setup data of its own

    ComPtr<IPin> pin = firstPin(base);
    ASSERT_TRUE(pin);
    PIN_INFO info{};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"DirectShowVYXV4CameraStream");
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    EXPECT_EQ(info.pFilter, base);
    // QueryPinInfo returns the filter with a counted reference, which the caller has to release.
    info.pFilter->Release();
    ComPtr<IPin> found;
    EXPECT_EQ(base->FindPin(u"DirectShowVYXV4CameraStream", found.put()), S_OK);
    // The pointers are equal because FindPin returns the existing pin and does not make a new one.
    EXPECT_EQ(found.get(), pin.get());
    for (const IID* iid : {&IID_IPin, &IID_IQualityControl, &IID_IKsPropertySet, &IID_IAMStreamConfig}) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(pin->QueryInterface(*iid, p.putVoid()), S_OK);
    }

    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(pin->EnumMediaTypes(types.put()), S_OK);
    AM_MEDIA_TYPE* got[3] = {};
    ULONG fetched = 0;
    // Three types are asked for and two exist, so the result is S_FALSE with a count of 2. Only
    // the first two slots hold types, which the caller then owns and deletes.
    EXPECT_EQ(types->Next(3, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(got[0]->subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(got[1]->subtype, MEDIASUBTYPE_YUY2);
    DeleteMediaType(got[0]);
    DeleteMediaType(got[1]);
}

// Aggregated, the filter's interfaces hand their IUnknown calls to the outer object.
TEST(FilterObject, DelegatesToTheOuterObjectWhenAggregated) {
    FakeOuter outer;
    HRESULT status = S_OK;
    vcam::CameraFilter* filter = vcam::CameraFilter::CreateInstance(&outer, kCameraClsid, &status);
    ASSERT_NE(filter, nullptr);
    // The creator holds the inner object through its non-delegating count, which is separate from
    // the outer object's. The matching release at the end of the test is the one that lets the
    // filter go.
    filter->NonDelegatingAddRef();
    IBaseFilter* base = nullptr;
    ASSERT_EQ(filter->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&base)), S_OK);
    EXPECT_EQ(outer.references, 2u);  // the reference went to the outer object
    void* other = nullptr;
    // The filter does implement IAMStreamConfig, so E_NOINTERFACE shows that the outer object gave
    // the answer.
    EXPECT_EQ(base->QueryInterface(IID_IAMStreamConfig, &other), E_NOINTERFACE);
    EXPECT_EQ(outer.queries, 1);
    EXPECT_EQ(outer.lastQuery, IID_IAMStreamConfig);
    base->Release();
    EXPECT_EQ(outer.references, 1u);
    IUnknown* inner = nullptr;
    // IUnknown is the exception: it belongs to the inner object and is counted there, so the outer
    // count stays at 1. If it were delegated, the outer object could not control the inner one's
    // lifetime.
    ASSERT_EQ(filter->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_EQ(outer.references, 1u);
    inner->Release();
    filter->NonDelegatingRelease();
}

// ---- frame delivery -----------------------------------------------------------------------------

constexpr int kW = 64, kH = 48;
// For 64 x 48 that is 3072 pixels: 4608 bytes in NV12 and 6144 in YUY2.
const size_t kNV12Bytes = kW * kH * 3 / 2, kYUY2Bytes = kW * kH * 2;

// Sets the pin's type as an unconnected pin takes it.
void usePinType(Filter& filter, int position) {
    // The type is set through the pin and not through the filter's own SetFormat, since the pin's
    // current type is what the buffer and frame tests rely on. A failed assertion here leaves only
    // this helper, and the calling test goes on.
    ComPtr<IPin> pin = firstPin(filter.base());
    auto config = pin.as<IAMStreamConfig>(IID_IAMStreamConfig);
    CMediaType type = filter.offered(position);
    ASSERT_EQ(config->SetFormat(&type), S_OK);
}

struct IntervalCase {
    float fps;
    REFERENCE_TIME milliseconds;
};

TEST(OnThreadCreate, SetsTheNominalIntervalFromTheFrameRate) {
    // The interval is 1000 / rate in whole milliseconds, rounded to nearest and kept between 1 and
    // 1000. 15 gives 66.67, so 67; 0.5 gives 2000, cut to 1000; 5000 gives 0.2, raised to 1. A
    // rate of 0 counts as 60 and gives 17.
    for (const IntervalCase& c : {IntervalCase{0, 17}, IntervalCase{0.5f, 1000}, IntervalCase{30, 33},
                                  IntervalCase{60, 17}, IntervalCase{25, 40}, IntervalCase{15, 67},
                                  IntervalCase{1000, 1}, IntervalCase{5000, 1}}) {
        vcam::FrameBuffer sender = vcam::FrameBuffer::create(kW, kH, c.fps, 1);
        ASSERT_TRUE(sender.header());
        // A frame is already waiting in the channel, so FillBuffer has something to deliver at
        // once.
        writeNumbered(sender, kW, kH, 1, 1);
        Filter filter;
        usePinType(filter, 0);
        EXPECT_EQ(filter.pin()->OnThreadCreate(), S_OK);
        FakeSample sample(kNV12Bytes);
        ASSERT_EQ(filter.pin()->FillBuffer(&sample), S_OK);
        EXPECT_EQ(sample.start, 0) << c.fps;
        EXPECT_EQ(sample.stop, c.milliseconds * 10000) << c.fps;
    }
}

struct QualityCase {
    LONG proportion;
    REFERENCE_TIME late;
    REFERENCE_TIME start;         // of the next sample
    REFERENCE_TIME milliseconds;  // its duration
};

TEST(Notify, RescalesTheIntervalAndDelaysTheNextSample) {
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(kW, kH, 30, 1);
    ASSERT_TRUE(sender.header());
    Filter filter;
    usePinType(filter, 0);
    ComPtr<IPin> pin = firstPin(filter.base());
    auto quality = pin.as<IQualityControl>(IID_IQualityControl);
    ASSERT_TRUE(quality);
    uint32_t n = 0;
    // The new interval is the old one times 1000 / proportion, with the fraction dropped: 33 *
    // 1000 / 500 = 66 and 33 * 1000 / 2000 = 16.5, so 16. A proportion of zero or less cannot be
    // divided by and gives the longest interval, 1000 ms. Positive lateness moves the next start
    // forward by that amount, while negative lateness is ignored.
    for (const QualityCase& c : {QualityCase{500, 0, 0, 66}, QualityCase{2000, 0, 0, 16}, QualityCase{0, 0, 0, 1000},
                                 QualityCase{-3, 0, 0, 1000}, QualityCase{1000, 200000, 200000, 33},
                                 QualityCase{1000, 0, 0, 33}, QualityCase{1000, -200000, 0, 33}}) {
        // Starting the thread anew puts the interval back to 33 ms and the sample time back to 0.
        // Without it each case would build on the result of the one before.
        filter.pin()->OnThreadCreate();
        Quality q{Famine, c.proportion, c.late, 0};
        EXPECT_EQ(quality->Notify(filter.base(), q), S_OK);
        // Each case gets a new frame, because FillBuffer waits when the channel holds nothing
        // newer than what the pin has already taken.
        writeNumbered(sender, kW, kH, 1, ++n);
        FakeSample sample(kNV12Bytes);
        ASSERT_EQ(filter.pin()->FillBuffer(&sample), S_OK);
        EXPECT_EQ(sample.start, c.start) << c.proportion << " " << c.late;
        EXPECT_EQ(sample.stop - sample.start, c.milliseconds * 10000) << c.proportion << " " << c.late;
    }
    // Each message rescales the interval then in force.
    filter.pin()->OnThreadCreate();
    quality->Notify(filter.base(), Quality{Famine, 500, 0, 0});
    quality->Notify(filter.base(), Quality{Famine, 500, 0, 0});
    writeNumbered(sender, kW, kH, 1, ++n);
    FakeSample sample(kNV12Bytes);
    ASSERT_EQ(filter.pin()->FillBuffer(&sample), S_OK);
    // Two messages at half speed: 33 becomes 66, then 132 ms.
    EXPECT_EQ(sample.stop - sample.start, 132 * 10000);
}

TEST(DecideBufferSize, AsksForTwoFramesAndRefusesSmallerBuffers) {
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(kW, kH, 30, 1);
    ASSERT_TRUE(sender.header());
    Filter filter;
    usePinType(filter, 1);  // YUY2: 6144 bytes
    FakeAllocator allocator;
    // The request names no buffer count or size and an alignment of 1, so the two buffers and 6144
    // bytes asked for come from the pin.
    ALLOCATOR_PROPERTIES request{0, 0, 1, 0};
    EXPECT_EQ(filter.pin()->DecideBufferSize(&allocator, &request), S_OK);
    EXPECT_EQ(allocator.asked.cBuffers, 2);
    EXPECT_EQ(allocator.asked.cbBuffer, 6144);
    EXPECT_EQ(allocator.asked.cbAlign, 1);

    // The allocator reports success but grants one byte too few. The pin has to look at the size
    // actually granted, not only at the status.
    allocator.granted = 6143;
    EXPECT_EQ(filter.pin()->DecideBufferSize(&allocator, &request), E_FAIL);
    allocator.granted = 8192;
    EXPECT_EQ(filter.pin()->DecideBufferSize(&allocator, &request), S_OK);
    // An error from the allocator is passed on unchanged.
    allocator.failure = E_OUTOFMEMORY;
    EXPECT_EQ(filter.pin()->DecideBufferSize(&allocator, &request), E_OUTOFMEMORY);
    EXPECT_EQ(filter.pin()->DecideBufferSize(nullptr, &request), E_POINTER);
    EXPECT_EQ(filter.pin()->DecideBufferSize(&allocator, nullptr), E_POINTER);
}

// A sample smaller than a frame gets no image bytes at all, and the pin still follows the
// channel: the next sample waits for the next frame instead of repeating at once.
TEST(FillBuffer, NeverWritesPastASampleTooSmallForTheFrame) {
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(kW, kH, 30, 1);
    ASSERT_TRUE(sender.header());
    writeNumbered(sender, kW, kH, 1, 7);
    Filter filter;
    usePinType(filter, 0);
    filter.pin()->OnThreadCreate();

    // One byte short of a frame. The call still returns S_OK, with an empty sample, so a buffer
    // that is too small does not end the stream.
    FakeSample small(kNV12Bytes - 1);
    ASSERT_EQ(filter.pin()->FillBuffer(&small), S_OK);
    EXPECT_EQ(small.actual, 0);
    EXPECT_EQ(small.touchedFrom(0), 0u);
    EXPECT_EQ(small.stop - small.start, 330000);

    FakeSample large(kNV12Bytes + 100);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(filter.pin()->FillBuffer(&large), S_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));  // no newer frame
    // After the wait the last frame is delivered again, complete and not dimmed, since the sender
    // is still active.
    EXPECT_EQ(large.actual, LONG(kNV12Bytes));
    EXPECT_EQ(std::vector<uint8_t>(large.bytes.begin(), large.bytes.begin() + kNV12Bytes),
              numberedFrame(kW, kH, 1, 7));
    EXPECT_EQ(large.touchedFrom(kNV12Bytes), 0u);
    // The empty sample used up its 33 ms, so this one starts where it ended.
    EXPECT_EQ(large.start, 330000);
}

// The stored (dimmed) image belongs to the output format it was made in; after a change of
// format it is made anew at the new size and never read or written past its length.
TEST(FillBuffer, StoredImageFollowsAChangeOfOutputFormat) {
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(kW, kH, 30, 1);
    ASSERT_TRUE(sender.header());
    writeNumbered(sender, kW, kH, 1, 3);
    Filter filter;
    // The sender goes before the pin ever ran: the first sample is the newest slot, dimmed.
    sender.markInactive();
    // Assigning an empty buffer drops the sender's end of the channel, so from here on the pin has
    // only what it can still read from its own side.
    sender = vcam::FrameBuffer();
    usePinType(filter, 0);
    filter.pin()->OnThreadCreate();

    // The expected image is computed by the test's own dimming rule and not by vcam::dimFrame, so
    // an error there cannot hide itself.
    const std::vector<uint8_t> dimmed = dimmedReference(numberedFrame(kW, kH, 1, 3), OutputFormatNV12, kW, kH);
    // The second round shows that the stored image is repeated as it is. Dimming it again would
    // take luma to a sixteenth.
    for (int i = 0; i < 2; ++i) {
        FakeSample sample(kNV12Bytes);
        ASSERT_EQ(filter.pin()->FillBuffer(&sample), S_OK);
        EXPECT_EQ(sample.actual, LONG(kNV12Bytes));
        EXPECT_EQ(std::vector<uint8_t>(sample.bytes.begin(), sample.bytes.begin() + kNV12Bytes), dimmed) << i;
        EXPECT_EQ(sample.touchedFrom(kNV12Bytes), 0u);
    }

    // YUY2 is larger than the NV12 image stored: a new, zero image of the YUY2 size.
    usePinType(filter, 1);
    FakeSample yuy2(kYUY2Bytes);
    ASSERT_EQ(filter.pin()->FillBuffer(&yuy2), S_OK);
    // The pin's thread is not restarted after the change of type, so the new size has to be
    // noticed within FillBuffer itself.
    EXPECT_EQ(yuy2.actual, LONG(kYUY2Bytes));
    EXPECT_EQ(std::vector<uint8_t>(yuy2.bytes.begin(), yuy2.bytes.begin() + kYUY2Bytes),
              std::vector<uint8_t>(kYUY2Bytes, 0));
    EXPECT_EQ(yuy2.touchedFrom(kYUY2Bytes), 0u);

    // A detached sample too small for the frame stays untouched.
    FakeSample small(kYUY2Bytes - 4);
    ASSERT_EQ(filter.pin()->FillBuffer(&small), S_OK);
    EXPECT_EQ(small.actual, 0);
    EXPECT_EQ(small.touchedFrom(0), 0u);

    usePinType(filter, 0);
    FakeSample back(kNV12Bytes);
    ASSERT_EQ(filter.pin()->FillBuffer(&back), S_OK);
    // Back at NV12 the length has to shrink again to 4608. Only the length and the untouched space
    // behind it are checked, not the picture.
    EXPECT_EQ(back.actual, LONG(kNV12Bytes));
    EXPECT_EQ(back.touchedFrom(kNV12Bytes), 0u);
}

// ---- dimming ------------------------------------------------------------------------------------

TEST(Dimming, QuartersLumaAndNeutralisesNV12Chroma) {
    // Luma and chroma start with the same value, 200, so the two rules can be told apart: the
    // first 1280 * 720 = 921600 bytes become 200 / 4 = 50, and the chroma behind them is set to
    // the neutral 128, not scaled.
    std::vector<uint8_t> nv12(1280 * 720 * 3 / 2, 200);
    vcam::dimFrame(nv12.data(), nv12.size(), OutputFormatNV12, 1280, 720);
    for (size_t i = 0; i < nv12.size(); ++i) ASSERT_EQ(nv12[i], i < 921600 ? 50 : 128) << i;
    EXPECT_EQ(nv12.size(), 1382400u);

    // Luma is at the even offsets: 200, 100, 3 and 4 become 50, 25, 0 and 1, with fractions
    // dropped. The chroma at the odd offsets, including the extremes 255 and 0, stays as it was.
    uint8_t yuy2[] = {200, 90, 100, 160, 3, 255, 4, 0};
    vcam::dimFrame(yuy2, sizeof(yuy2), OutputFormatYUY2, 4, 1);
    EXPECT_EQ(std::vector<uint8_t>(yuy2, yuy2 + 8), (std::vector<uint8_t>{50, 90, 25, 160, 0, 255, 1, 0}));

    // In RGB24 all three bytes of a pixel are quartered alike: 255 gives 63, 128 gives 32, and 3
    // gives 0.
    uint8_t rgb[] = {255, 128, 3};
    vcam::dimFrame(rgb, sizeof(rgb), OutputFormatRGB24, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), (std::vector<uint8_t>{63, 32, 0}));
}

}  // namespace
