// The test source filter served by libvyxdshowtestsource.so: one output pin offering one RGB24
// type; once paused it pushes kSampleCount samples from its own thread, then idles until stopped.
#pragma once

#include "platform/dshow/dshow.h"

namespace testsource {

inline constexpr CLSID CLSID_TestSource = {0x5D3A1E20, 0x7B4C, 0x4F11, {0x9E, 0x0A, 0x6C, 0x2B, 0x1D, 0x3E, 0x4F, 0x50}};
inline constexpr LONG kWidth = 64;
inline constexpr LONG kHeight = 48;
inline constexpr LONG kImageSize = kWidth * kHeight * 3;
inline constexpr int kSampleCount = 10;
inline constexpr REFERENCE_TIME kInterval = 400000;  // 40 ms

// Sample i carries kImageSize - i bytes, all equal to i, stamped i * kInterval .. (i + 1) * kInterval.
inline LONG sampleLength(int i) { return kImageSize - i; }

}  // namespace testsource
