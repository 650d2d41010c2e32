// MFStartup and MFShutdown: a process-wide start count.
#include <atomic>

#include "platform/mf/internal.h"

namespace {
std::atomic<long> startCount{0};
}

namespace platform::mf::detail {
bool started() { return startCount.load() > 0; }
}  // namespace platform::mf::detail

extern "C" {

HRESULT STDAPICALLTYPE MFStartup(ULONG version, DWORD flags) {
    if (version != MF_VERSION) return MF_E_BAD_STARTUP_VERSION;
    startCount.fetch_add(1);
    return S_OK;
}

HRESULT STDAPICALLTYPE MFShutdown() {
    long count = startCount.load();
    // A failed exchange reloads count, so the loop retries with the fresh value. Stopping at zero
    // keeps surplus shutdowns from pushing the count negative, which would swallow later starts.
    while (count > 0 && !startCount.compare_exchange_weak(count, count - 1)) {
    }
    return S_OK;
}
}
