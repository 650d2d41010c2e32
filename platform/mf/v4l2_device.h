// Real cameras through V4L2: capture nodes /dev/video*, their formats, sizes and frame intervals
// as native types, memory-mapped streaming with a bounded wait.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/mf/provider.h"

namespace platform::mf {

DeviceProvider& v4l2Provider();

namespace v4l2 {

// The Media Foundation subtype that a V4L2 pixel format is delivered as; none for formats the
// platform does not deliver.
std::optional<GUID> subtypeForFourcc(uint32_t fourcc);

// A frame interval (seconds per frame, numerator / denominator) as a frame rate in lowest terms;
// none for an interval with a zero part.
std::optional<std::pair<UINT32, UINT32>> rateFromInterval(uint32_t numerator, uint32_t denominator);

// One captured frame in Media Foundation's layout: planes packed to rows of the picture's width
// from the driver's row pitch `bytesPerLine`, RGB bottom-up in B, G, R order, JPEG as it came.
// Fails for a buffer shorter than its format.
HRESULT packFrame(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t bytesPerLine, const uint8_t* data,
                  size_t used, std::vector<BYTE>& out);

// A device call's errno as an HRESULT: the device's own cases here, the rest as the kernel's
// Win32 code.
HRESULT hresultFromErrno(int error);

}  // namespace v4l2
}  // namespace platform::mf
