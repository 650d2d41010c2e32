#include "vcam/timing.h"

#include "platform/windows.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

std::once_flag timerRaised;
std::atomic<bool> timerRaisedFlag{false};

// Ends the raised resolution when the library leaves the process (unload or exit).
struct TimerResolutionRestorer {
    ~TimerResolutionRestorer() {
        if (timerRaisedFlag.exchange(false)) restoreTimerResolution();
    }
} restorer;

}  // namespace

Stopwatch::Stopwatch() {
    LARGE_INTEGER now, freq;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&freq);
    startTicks = now.QuadPart;
    frequency = freq.QuadPart;
}

void Stopwatch::restart() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    startTicks = now.QuadPart;
}

float Stopwatch::elapsed() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    int64_t ticks = now.QuadPart - startTicks;
    return static_cast<float>(static_cast<double>(ticks) / static_cast<double>(static_cast<uint64_t>(frequency)));
}

void Stopwatch::advance(float seconds) {
    uint64_t ticks = static_cast<uint64_t>(std::llround(static_cast<double>(frequency) * seconds));
    startTicks = static_cast<int64_t>(static_cast<uint64_t>(startTicks) + ticks);
}

void restoreTimerResolution() { timeEndPeriod(1); }

uint32_t sleepMilliseconds(float seconds) {
    if (!(seconds > 0.0f)) return 0;
    constexpr uint32_t kLongest = 0xFFFFFFFEu;  // below INFINITE
    const float ms = std::roundf(seconds * 1000.0f);
    if (ms < 1.0f) return 1;
    // As a float the longest wait rounds up to 2^32, which no 32-bit count holds: compare first,
    // convert only what fits.
    if (ms >= static_cast<float>(kLongest)) return kLongest;
    return static_cast<uint32_t>(ms);
}

void sleepSeconds(float seconds) {
    if (!(seconds > 0.0f)) return;
    std::call_once(timerRaised, [] {
        timeBeginPeriod(1);
        timerRaisedFlag.store(true);
    });
    Sleep(static_cast<DWORD>(sleepMilliseconds(seconds)));
}
