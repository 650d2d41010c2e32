// A background thread that beats (calls a function at a fixed interval) or monitors (probes a
// value at a fixed interval and reports whether it changed within a time-out). Copies share the
// thread; the last copy stops and joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vcam {

class Watchdog {
public:
    Watchdog() = default;  // empty: not alive, no thread

    // Both throw std::system_error when the thread cannot be started; nothing is left running then.
    static Watchdog createHeartbeat(float interval, std::function<void()> beat);
    static Watchdog createMonitor(float interval, float timeout, std::function<uint32_t()> probe);

    // A monitor's verdict: the probed value changed within the time-out. Always true for a
    // heartbeat, false for an empty watchdog.
    bool alive() const;
    // A monitor that has seen the probed value change at least once since it started; false for a
    // heartbeat and an empty watchdog.
    bool seenChange() const;

private:
    struct State;

    static void heartbeatThread(State* state, float interval, std::function<void()> beat);
    static void monitorThread(State* state, float interval, float timeout, std::function<uint32_t()> probe);

    std::shared_ptr<State> state;
};

}  // namespace vcam
