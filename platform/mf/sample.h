// Memory buffers and samples; frame buffers recycle their storage through a pool so that a
// stream of large frames does not allocate and fault in fresh pages for every frame.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/mf/internal.h"

namespace platform::mf::detail {

class BufferPool {
public:
    std::vector<BYTE> take();
    void give(std::vector<BYTE> storage);

private:
    // A reader holds at most a few samples at once; more kept storage would only hold memory.
    static constexpr size_t kKeptBuffers = 4;
    std::mutex mutex_;
    std::vector<std::vector<BYTE>> free_;
};

// A memory buffer owning `storage` (current length = its size); storage goes back to `pool`.
HRESULT createMemoryBuffer(std::vector<BYTE> storage, std::shared_ptr<BufferPool> pool, IMFMediaBuffer** buffer);

HRESULT createSample(IMFSample** sample);

}  // namespace platform::mf::detail
