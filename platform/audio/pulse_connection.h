// One client connection to the PulseAudio server, shared by an enumerator and the endpoints and
// audio clients made from it. Every request waits for its answer at most a second, so a
// server that does not answer looks like a machine without endpoints instead of a hang.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace platform::audio {

struct SinkInfo {
    std::string name;         // endpoint id
    std::string description;  // friendly name
    pa_sample_spec spec{};
    pa_channel_map map{};
    DWORD state = 0;  // DEVICE_STATE_*
};

class PulseConnection {
public:
    // Connects to the server that the environment names (PULSE_SERVER, else the user's default
    // socket) without spawning one; null when none answers in time.
    static std::shared_ptr<PulseConnection> connect();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    bool alive();
    // Each query gives false when the server did not answer.
    bool sinks(std::vector<SinkInfo>& out);
    bool defaultSinkName(std::string& out);
    bool sink(const std::string& name, SinkInfo& out, bool& found);

    pa_threaded_mainloop* mainloop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Waits, with the main loop locked, until done() holds, the connection fails or the time-out
    // passes; gives done().
    template <class Done>
    bool waitLocked(Done done, int timeoutMs);

    // A local server answers in milliseconds; one that takes this long is taken as not answering.
    static constexpr int kTimeoutMs = 1000;

private:
    struct Timer {
        pa_threaded_mainloop* loop;
        bool expired = false;
        pa_time_event* event = nullptr;
    };
    PulseConnection() = default;
    bool waitOperation(pa_operation* op, const bool& finished);
    void arm(Timer& timer, int timeoutMs);
    void disarm(Timer& timer);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// RAII lock of a connection's main loop (never taken on the main-loop thread itself).
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

template <class Done>
bool PulseConnection::waitLocked(Done done, int timeoutMs) {
    Timer timer{loop_};
    arm(timer, timeoutMs);
    while (!done() && !timer.expired && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        pa_threaded_mainloop_wait(loop_);
    disarm(timer);
    return done();
}

// UTF-8 <-> UTF-16 for ids and names.
std::u16string toUtf16(const std::string& text);
bool toUtf8(const WCHAR* text, std::string& out);

}  // namespace platform::audio
