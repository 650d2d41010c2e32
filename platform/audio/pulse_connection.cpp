/*
 * Turns PulseAudio's asynchronous client API into blocking calls. The library's main loop runs on
 * a thread of its own; a caller locks the loop, starts an operation and sleeps in waitLocked,
 * which releases the lock while it waits. Callbacks on the loop thread fill a query object on the
 * caller's stack, mark it finished and signal the loop to wake the caller. Each wait also ends on
 * a timer or a failed context, and an operation that did not finish is cancelled before its query
 * object goes away.
 */
#include "platform/audio/pulse_connection.h"

#include <pulse/rtclock.h>

#include <cerrno>
#include <cstdlib>

#include "platform/audio/mmdeviceapi.h"

namespace platform::audio {
namespace {

// Wakes the waiters, which test their own conditions again, so a signal meant for another waiter
// does no harm. The 0 means that the loop thread does not wait for them to accept it.
void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

void onContextState(pa_context*, void* userdata) { signalLoop(static_cast<pa_threaded_mainloop*>(userdata)); }

DWORD sinkState(const pa_sink_info& info) {
    switch (info.state) {
        case PA_SINK_RUNNING:
        // Idle and suspended sinks count as usable, since playing to one brings it back into
        // operation.
        case PA_SINK_IDLE:
        case PA_SINK_SUSPENDED:
            // An active port that reports nothing plugged in makes the endpoint an unplugged one.
            if (info.active_port && info.active_port->available == PA_PORT_AVAILABLE_NO)
                return DEVICE_STATE_UNPLUGGED;
            return DEVICE_STATE_ACTIVE;
        // Covers the invalid and unlinked states, in which the sink cannot be used.
        default:
            return DEVICE_STATE_NOTPRESENT;
    }
}

SinkInfo fromPa(const pa_sink_info& info) {
    SinkInfo sink;
    // The library may give null strings, and building a std::string from null is undefined.
    sink.name = info.name ? info.name : "";
    sink.description = info.description ? info.description : "";
    sink.spec = info.sample_spec;
    sink.map = info.channel_map;
    sink.state = sinkState(info);
    return sink;
}

// Lives on the stack of the waiting call and is written by callbacks under the loop lock. Finished
// ends the wait; failed tells an error from a regular end of list.
struct SinkListQuery {
    pa_threaded_mainloop* loop;
    std::vector<SinkInfo>* out;
    bool finished = false;
    bool failed = false;
};

struct SinkQuery {
    pa_threaded_mainloop* loop;
    SinkInfo* out;
    bool found = false;
    bool finished = false;
};

struct ServerQuery {
    pa_threaded_mainloop* loop;
    std::string* out;
    bool finished = false;
};

}  // namespace

// An early return drops the half-built object, and the destructor copes with whichever members are
// still null.
std::shared_ptr<PulseConnection> PulseConnection::connect() {
    std::shared_ptr<PulseConnection> c(new PulseConnection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return nullptr;
    const char* app = program_invocation_short_name;
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), app && *app ? app : "audio");
    if (!c->context_) return nullptr;
    // Set before the loop thread starts, so no lock is needed yet and no state change is missed.
    pa_context_set_state_callback(c->context_, onContextState, c->loop_);
    if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;

    // Declared after c, so it is destroyed first: on a failed return the loop is unlocked before
    // the destructor stops it.
    MainloopLock lock(c->loop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    pa_context* ctx = c->context_;
    if (!c->waitLocked([ctx] { return pa_context_get_state(ctx) == PA_CONTEXT_READY; }, kTimeoutMs)) return nullptr;
    return c;
}

PulseConnection::~PulseConnection() {
    if (loop_) {
        if (context_) {
            // The loop thread is still running, so the context may only be taken apart under the
            // lock. The callback goes first, so that disconnecting does not call it.
            pa_threaded_mainloop_lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            pa_threaded_mainloop_unlock(loop_);
        }
        // Must run without the lock: stopping joins the loop thread, which needs that lock to
        // finish.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

// The event keeps the timer's address, so the timer must stay in place until disarm. The deadline
// is in microseconds: 2000 ms adds 2,000,000.
void PulseConnection::arm(Timer& timer, int timeoutMs) {
    timer.event = pa_context_rttime_new(
        context_, pa_rtclock_now() + (pa_usec_t)timeoutMs * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            auto* t = static_cast<Timer*>(userdata);
            t->expired = true;
            signalLoop(t->loop);
        },
        &timer);
    // Without a timer the wait still ends when the connection fails.
}

void PulseConnection::disarm(Timer& timer) {
    if (timer.event) pa_threaded_mainloop_get_api(loop_)->time_free(timer.event);
    timer.event = nullptr;
}

bool PulseConnection::alive() {
    MainloopLock lock(loop_);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Finished is a reference because a callback changes it during the wait; a copy would stay false
// until the time-out.
bool PulseConnection::waitOperation(pa_operation* op, const bool& finished) {
    if (!op) return false;
    bool ok = waitLocked([&] { return finished; }, kTimeoutMs);
    // After this the callback no longer runs, so the caller's query object may go out of scope.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

bool PulseConnection::sinks(std::vector<SinkInfo>& out) {
    out.clear();
    MainloopLock lock(loop_);
    SinkListQuery q{loop_, &out};
    pa_operation* op = pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* ud) {
            auto* q = static_cast<SinkListQuery*>(ud);
            // The callback runs once per sink with eol 0, then once more without a sink: positive
            // at the end of the list, negative on an error.
            if (eol) {
                q->failed = eol < 0;
                q->finished = true;
                signalLoop(q->loop);
            } else if (info) {
                q->out->push_back(fromPa(*info));
            }
        },
        &q);
    bool ok = waitOperation(op, q.finished) && !q.failed;
    // Drops sinks that arrived before a failure, so the caller gets the whole list or none.
    if (!ok) out.clear();
    return ok;
}

bool PulseConnection::sink(const std::string& name, SinkInfo& out, bool& found) {
    found = false;
    MainloopLock lock(loop_);
    SinkQuery q{loop_, &out};
    pa_operation* op = pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* ud) {
            auto* q = static_cast<SinkQuery*>(ud);
            if (eol) {
                q->finished = true;
                signalLoop(q->loop);
            } else if (info) {
                *q->out = fromPa(*info);
                q->found = true;
            }
        },
        &q);
    // An unknown name ends the query with an error (no entity): a clean "not found".
    bool ok = waitOperation(op, q.finished);
    // A true result with found false means that the server answered and has no such sink; a false
    // result means no answer.
    found = ok && q.found;
    return ok;
}

bool PulseConnection::defaultSinkName(std::string& out) {
    out.clear();
    MainloopLock lock(loop_);
    ServerQuery q{loop_, &out};
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* ud) {
            auto* q = static_cast<ServerQuery*>(ud);
            // Without a default sink the name stays empty and the call still succeeds, so callers
            // must test for an empty name.
            if (info && info->default_sink_name) *q->out = info->default_sink_name;
            q->finished = true;
            signalLoop(q->loop);
        },
        &q);
    return waitOperation(op, q.finished);
}

std::u16string toUtf16(const std::string& text) {
    // A length of 0 is an error to the conversion function, so empty text is answered here.
    if (text.empty()) return {};
    // With an explicit length no terminator is counted: the two UTF-8 bytes of "é" give n = 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    if (n <= 0) return {};
    std::u16string out((size_t)n, u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), n);
    return out;
}

bool toUtf8(const WCHAR* text, std::string& out) {
    out.clear();
    if (!text) return false;
    if (!*text) return true;
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.resize((size_t)n);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    // The length -1 includes the terminator in n, so "ab" gives 3 and is cut back to 2.
    out.resize((size_t)n - 1);
    return true;
}

}  // namespace platform::audio
