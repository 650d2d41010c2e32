// The count behind activeTimerPeriods: this program's timeBeginPeriod and timeEndPeriod count the
// requests that succeed and hand every call on to the platform's. An object of its own, linked only
// into programs that ask for the count.
#include "platform/kernel/diagnostics.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<unsigned> periodsInForce{0};

template <typename Call>
Call platformCall(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" MMRESULT WINAPI timeBeginPeriod(UINT period) {
    static const auto call = platformCall<MMRESULT (*)(UINT)>("timeBeginPeriod");
    const MMRESULT result = call(period);
    if (result == TIMERR_NOERROR) ++periodsInForce;
    return result;
}

extern "C" MMRESULT WINAPI timeEndPeriod(UINT period) {
    static const auto call = platformCall<MMRESULT (*)(UINT)>("timeEndPeriod");
    const MMRESULT result = call(period);
    if (result == TIMERR_NOERROR) --periodsInForce;
    return result;
}

namespace platform::kernel {

unsigned activeTimerPeriods() { return periodsInForce; }

}  // namespace platform::kernel
