// Performance counter, sleeping and the timer-resolution calls.
//
// Linux timers already have sub-millisecond resolution; timeBeginPeriod/timeEndPeriod keep the
// Windows bookkeeping (balanced requests per period) without changing anything.
#include "platform/kernel/kernel_internal.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <sched.h>

namespace platform::kernel {
namespace {

// Open requests by period value, guarded by lock; an entry whose count drops back to zero stays in
// the map.
struct TimerPeriods {
    std::mutex lock;
    std::map<UINT, unsigned> requests;
};

TimerPeriods& timerPeriods() {
    return processSingleton<TimerPeriods>();
}

}  // namespace

uint64_t monotonicNanoseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace platform::kernel

using namespace platform::kernel;

extern "C" {

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    count->QuadPart = static_cast<LONGLONG>(monotonicNanoseconds());
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    frequency->QuadPart = 1000000000LL;  // the counter counts nanoseconds
    return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // Tested before the arithmetic below, which would make 0xFFFFFFFF a finite sleep of about 49.7
    // days. pause() returns once a signal handler has run, hence the loop.
    if (milliseconds == INFINITE) {
        for (;;) pause();
    }
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted relative sleep writes the time left into ts, so the next round sleeps only
    // the rest. The error is the return value, not errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

// Wraps to 0 every 2^32 ms, so compare readings by unsigned subtraction.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(monotonicNanoseconds() / 1000000ull); }

MMRESULT WINAPI timeBeginPeriod(UINT period) {
    if (period == 0) return TIMERR_NOCANDO;
    TimerPeriods& p = timerPeriods();
    std::lock_guard<std::mutex> guard(p.lock);
    try {
        ++p.requests[period];
    } catch (const std::bad_alloc&) {
        return TIMERR_NOCANDO;
    }
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT period) {
    TimerPeriods& p = timerPeriods();
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.requests.find(period);
    // After two begins with period 5, a third end finds the count at 0 and is refused, which keeps
    // the unsigned count from wrapping.
    if (it == p.requests.end() || it->second == 0) return TIMERR_NOCANDO;
    --it->second;
    return TIMERR_NOERROR;
}

}  // extern "C"
