#include "vcam/media_types.h"

#include "vcam/frame_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vcam {
namespace {

// The four characters are stored lowest byte first: 0x59 'Y', 0x55 'U', 0x59 'Y', 0x32 '2'.
constexpr DWORD kFourccYUY2 = 0x32595559;
constexpr DWORD kFourccNV12 = 0x3231564E;

WORD bitCount(int outputFormat) {
    switch (outputFormat) {
    case OutputFormatYUY2: return 16;
    case OutputFormatNV12: return 12;
    default: return 24;
    }
}

DWORD compression(int outputFormat) {
    switch (outputFormat) {
    case OutputFormatYUY2: return kFourccYUY2;
    case OutputFormatNV12: return kFourccNV12;
    default: return BI_RGB;
    }
}

// The largest time per frame and bit rate a type carries (2^31): float results are capped at it
// before they are stored in 32 or 64 bits.
constexpr float kMaxStoredFigure = 2147483648.0f;

}  // namespace

const VIDEOINFOHEADER* videoInfoOf(const AM_MEDIA_TYPE& type) {
    if (!IsEqualGUID(type.formattype, FORMAT_VideoInfo) || !type.pbFormat || type.cbFormat < sizeof(VIDEOINFOHEADER))
        return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
}

uint64_t imageSize(unsigned width, int height, int outputFormat) {
    const uint64_t rows = height < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(height)) : static_cast<uint64_t>(height);
    switch (outputFormat) {
    case OutputFormatYUY2: return rows * static_cast<uint32_t>(2u * width);
    case OutputFormatNV12: return frameSize(width, rows, FrameFormatNV12);
    default: {
        // Rows padded to 4 bytes, as bitmaps are; the channel's widths are multiples of 4, so its
        // frames fill the rows exactly (frameSize).
        const uint32_t stride = (3u * width + 3u) & ~3u;
        return rows * stride;
    }
    }
}

void fillVideoMediaType(AM_MEDIA_TYPE& type, int width, int height, float framerate, int outputFormat) {
    const float f = framerate <= 0.0f ? kDefaultFramerate : framerate;
    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat);
    std::memset(info, 0, sizeof(VIDEOINFOHEADER));

    const float timePerFrame = std::min(kMaxStoredFigure, 10000000.0f / f);
    info->AvgTimePerFrame = static_cast<REFERENCE_TIME>(std::llround(timePerFrame));

    BITMAPINFOHEADER& bmi = info->bmiHeader;
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = width;
    bmi.biPlanes = 1;
    bmi.biSizeImage = static_cast<DWORD>(imageSize(static_cast<unsigned>(width), height, outputFormat));
    bmi.biBitCount = bitCount(outputFormat);
    bmi.biCompression = compression(outputFormat);
    bmi.biHeight = height;

    const float bitRate =
        std::min(kMaxStoredFigure, (static_cast<float>(width) * static_cast<float>(height)) * bmi.biBitCount * f);
    info->dwBitRate = static_cast<DWORD>(static_cast<int64_t>(bitRate));

    type.majortype = MEDIATYPE_Video;
    type.subtype = subtypeOfOutputFormat(outputFormat);
    type.bFixedSizeSamples = TRUE;
    type.bTemporalCompression = FALSE;
    type.lSampleSize = bmi.biSizeImage;
    type.formattype = FORMAT_VideoInfo;
    type.pUnk = nullptr;
    type.cbFormat = sizeof(VIDEOINFOHEADER);
}

AM_MEDIA_TYPE* createVideoMediaType(int width, int height, float framerate, int outputFormat) {
    auto* format = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (!format)
        return nullptr;
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!type) {
        CoTaskMemFree(format);
        return nullptr;
    }
    // The format pointer is set after the clearing, which would erase it, and before the fill,
    // which writes through it.
    std::memset(type, 0, sizeof(AM_MEDIA_TYPE));
    type->pbFormat = format;
    fillVideoMediaType(*type, width, height, framerate, outputFormat);
    return type;
}

const GUID& subtypeOfOutputFormat(int outputFormat) {
    switch (outputFormat) {
    case OutputFormatYUY2: return MEDIASUBTYPE_YUY2;
    case OutputFormatNV12: return MEDIASUBTYPE_NV12;
    default: return MEDIASUBTYPE_RGB24;
    }
}

int outputFormatOfSubtype(const GUID& subtype) {
    if (IsEqualGUID(subtype, MEDIASUBTYPE_YUY2))
        return OutputFormatYUY2;
    if (IsEqualGUID(subtype, MEDIASUBTYPE_NV12))
        return OutputFormatNV12;
    // An unknown subtype is not reported as an error; a caller that must refuse it asks
    // isOfferedSubtype.
    return OutputFormatRGB24;
}

int offeredOutputFormat(int frameFormat, int position) {
    if (position == 1)
        return OutputFormatYUY2;
    return frameFormat == FrameFormatNV12 ? OutputFormatNV12 : OutputFormatRGB24;
}

// An NV12 channel accepts NV12 and YUY2 but refuses RGB24; an RGB24 channel accepts RGB24 and YUY2
// but refuses NV12.
bool isOfferedSubtype(int frameFormat, const GUID& subtype) {
    return IsEqualGUID(subtype, subtypeOfOutputFormat(offeredOutputFormat(frameFormat, 0))) ||
           IsEqualGUID(subtype, MEDIASUBTYPE_YUY2);
}

TypeFit fitOfType(const AM_MEDIA_TYPE& type, int frameFormat, LONG width, LONG height) {
    if (!IsEqualGUID(type.majortype, MEDIATYPE_Video) || !isOfferedSubtype(frameFormat, type.subtype))
        return TypeFit::Refused;
    const VIDEOINFOHEADER* info = videoInfoOf(type);
    if (!info)
        return TypeFit::NoVideoInfo;
    return info->bmiHeader.biWidth == width && info->bmiHeader.biHeight == height ? TypeFit::Fits : TypeFit::Refused;
}

}  // namespace vcam
