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

void sleepSeconds(float seconds) {
    if (!(seconds > 0.0f)) return;
    std::call_once(timerRaised, [] {
        timeBeginPeriod(1);
        timerRaisedFlag.store(true);
    });
    float ms = std::roundf(seconds * 1000.0f);
    if (ms < 1.0f) ms = 1.0f;
    if (ms > 4294967294.0f) ms = 4294967294.0f;  // below INFINITE
    Sleep(static_cast<DWORD>(ms));
}
