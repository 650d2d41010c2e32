// Real cameras through V4L2: capture nodes /dev/video*, their formats, sizes and frame intervals
// as native types, memory-mapped streaming with a bounded wait.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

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

// The one place where errno values become HRESULTs.
HRESULT hresultFromErrno(int error);

}  // namespace v4l2
}  // namespace platform::mf
