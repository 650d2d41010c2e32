/*
 * Runs a callback or a probe on a background thread at a fixed interval, with atomics carrying the
 * stop request in and the verdicts out. The thread holds a raw pointer to state that the
 * watchdog's copies share; the state's destructor joins the thread, so the pointer stays valid
 * throughout the loop.
 */
#include "vcam/watchdog.h"

#include "vcam/timing.h"

#include <atomic>
#include <thread>

namespace vcam {

struct Watchdog::State {
    std::atomic<bool> stop{false};
    // Starts true, so a monitor reads as alive until its first time-out even if the value never
    // moved.
    std::atomic<bool> alive{true};
    std::thread thread;
    std::atomic<bool> changed{false};  // a monitor saw the probed value move

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The sleep is not interrupted, so the join can last a whole interval plus one final beat or
    // probe.
    ~State() {
        stop.exchange(true);
        if (thread.joinable()) thread.join();
    }
};

Watchdog Watchdog::createHeartbeat(float interval, std::function<void()> beat) {
    struct Heartbeat : State {};
    auto heartbeat = std::make_shared<Heartbeat>();
    // A thread that cannot start throws here, before it is stored: the state goes without a join.
    heartbeat->thread = std::thread(&Watchdog::heartbeatThread, heartbeat.get(), interval, std::move(beat));
    Watchdog w;
    w.state = std::move(heartbeat);
    return w;
}

Watchdog Watchdog::createMonitor(float interval, float timeout, std::function<uint32_t()> probe) {
    struct Monitor : State {};
    auto monitor = std::make_shared<Monitor>();
    monitor->thread = std::thread(&Watchdog::monitorThread, monitor.get(), interval, timeout, std::move(probe));
    Watchdog w;
    w.state = std::move(monitor);
    return w;
}

bool Watchdog::alive() const { return state && state->alive.load(); }

bool Watchdog::seenChange() const { return state && state->changed.load(); }

void Watchdog::heartbeatThread(State* state, float interval, std::function<void()> beat) {
    if (state->stop.load()) return;
    do {
        sleepSeconds(interval);
        beat();
    } while (!state->stop.load());
}

void Watchdog::monitorThread(State* state, float interval, float timeout, std::function<uint32_t()> probe) {
    // Baseline only: this first value does not count as a change.
    uint32_t last = probe();
    Stopwatch sinceChange;
    if (state->stop.load()) return;
    do {
        sleepSeconds(interval);
        uint32_t v = probe();
        if (v != last) {
            last = v;
            state->changed.exchange(true);
            state->alive.exchange(true);
            sinceChange.restart();
        }
        // Tested once per pass: with interval 1 and timeout 2.5, an unchanged value turns this
        // false after about 3 seconds.
        if (sinceChange.elapsed() > timeout) state->alive.exchange(false);
    } while (!state->stop.load());
}

}  // namespace vcam
