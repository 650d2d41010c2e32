// The platform's media source over an opened CaptureDevice, and how native types are described
// and matched.
#pragma once

#include <atomic>
#include <memory>

#include "platform/mf/provider.h"
#include "platform/mf/sample.h"

namespace platform::mf::detail {

// Asked through QueryInterface with IID_IPlatformDeviceSource: a source reader can only be made
// on the platform's own sources.
struct IPlatformDeviceSource : IUnknown {
    virtual CaptureDevice* device() = 0;
    virtual bool isShutdown() const = 0;
    virtual std::shared_ptr<BufferPool> bufferPool() = 0;
};
inline constexpr IID IID_IPlatformDeviceSource = {0x5b1a7f2e, 0x33c4, 0x4d8a, {0x9e, 0x61, 0x0f, 0x2d, 0x74, 0xa8, 0xc1, 0x93}};

// A new IMFMediaType describing a native type.
HRESULT describeNativeType(const NativeType& type, IMFMediaType** out);

// The native type that `requested` asks for: the same subtype, the same frame size when it
// names one, and the same frame rate when it names one (an integer rate also matches a native
// rate that rounds down to it, as enumeration reports such rates). -1 when none matches or the
// request is not a video type with a subtype.
int findNativeType(const std::vector<NativeType>& types, IMFMediaType* requested);

}  // namespace platform::mf::detail
