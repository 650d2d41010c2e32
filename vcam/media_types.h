// The video media types that the camera's pin offers and accepts, for each output layout.
#pragma once

#include "platform/dshow/dshow.h"

#include <cstdint>

namespace vcam {

// The frame rate that the pin announces and stamps samples at for a camera whose rate is not
// positive.
inline constexpr float kDefaultFramerate = 60.0f;

// The VIDEOINFOHEADER of a media type: present only for FORMAT_VideoInfo with a format block of at
// least its 88 bytes; null for every other type.
const VIDEOINFOHEADER* videoInfoOf(const AM_MEDIA_TYPE& type);

// Bytes of one frame of an output layout (OutputFormat): RGB24 rows padded to 4 bytes, YUY2 two
// bytes per pixel, NV12 one and a half.
uint64_t imageSize(unsigned width, int height, int outputFormat);

// Fills a video media type whose format block is already an allocated buffer of at least 88 bytes:
// a VIDEOINFOHEADER for the frame size, the rate (60 fps when not positive) and the layout.
void fillVideoMediaType(AM_MEDIA_TYPE& type, int width, int height, float framerate, int outputFormat);

// A new media type in COM task memory (structure and format block) for IAMStreamConfig callers,
// who free it; null when memory runs out.
AM_MEDIA_TYPE* createVideoMediaType(int width, int height, float framerate, int outputFormat);

// The subtype of an output layout, and the layout of a subtype (RGB24 for any other subtype).
const GUID& subtypeOfOutputFormat(int outputFormat);
int outputFormatOfSubtype(const GUID& subtype);

// The layouts offered for a channel of a frame format, in order: the frame format's own layout
// first, then YUY2. Position 0 or 1.
int offeredOutputFormat(int frameFormat, int position);
// Whether a subtype is one of the two offered for a frame format.
bool isOfferedSubtype(int frameFormat, const GUID& subtype);

// How a media type stands with a camera of a frame format and size: refused (not video, not an
// offered subtype, or a VIDEOINFOHEADER of another size), fitting, or of an offered subtype with no
// VIDEOINFOHEADER to check a size against.
enum class TypeFit { Refused, Fits, NoVideoInfo };
TypeFit fitOfType(const AM_MEDIA_TYPE& type, int frameFormat, LONG width, LONG height);

}  // namespace vcam
