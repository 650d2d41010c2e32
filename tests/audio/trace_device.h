// An endpoint that forwards to a real one and records what a renderer does with its audio client:
// every GetBuffer / ReleaseBuffer pair and the time of every padding query. It can also keep the
// renderer's event from the client, so that only the renderer itself signals it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audioclient.h"

namespace audiotest {

struct ReleaseCall {
    UINT32 requested;  // frames asked for by the GetBuffer before
    UINT32 frames;
    DWORD flags;
};

struct Trace {
    mutable std::mutex mutex;
    std::vector<ReleaseCall> releases;
    std::vector<std::chrono::steady_clock::time_point> padding_queries;
    bool keep_event = false;  // the client gets an event of its own instead of the renderer's
    int activate_delay_ms = 0;
    int service_delay_ms = 0;  // GetService waits this long first (after the buffer size is known)
    // A call to fail: "Activate", "GetMixFormat", "Initialize", "GetBufferSize", "GetService",
    // "Start", "GetBuffer" or "GetCurrentPadding" gives fail_hr ("GetBufferSize" with S_OK reports 0
    // frames). Set it while the renderer plays to fail a call of the period loop from then on.
    std::string fail;
    HRESULT fail_hr = E_FAIL;
    std::atomic<bool> device_released{false};

    // For a fault set while the render thread runs.
    void set_fail(const std::string& call, HRESULT hr) {
        std::lock_guard<std::mutex> lock(mutex);
        fail = call;
        fail_hr = hr;
    }
    bool failing(const char* call) const {
        std::lock_guard<std::mutex> lock(mutex);
        return fail == call;
    }

    std::vector<ReleaseCall> release_calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return releases;
    }
    size_t padding_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return padding_queries.size();
    }
};

// Wraps `real` (one reference taken); the result holds one reference.
IMMDevice* make_trace_device(IMMDevice* real, Trace* trace);

}  // namespace audiotest
