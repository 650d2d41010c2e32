/*
 * Stands in for the camera library by defining its three C entry points, which log each call
 * instead of driving a camera. Tests set its behaviour and read the log through the functions in
 * the recording namespace. Both sides share one mutex-guarded state, so calls may arrive from
 * several threads.
 */
#include "tests/capture/recording_camera.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace recording {
namespace {

struct State {
    std::mutex mutex;
    std::vector<Call> calls;
    // Handles created and not yet deleted; a send or delete with any other handle, null included,
    // clears valid until the next reset.
    std::set<void*> live;
    bool valid = true;
    bool null = false;
    bool echo = false;
    size_t keep = 16;
    std::function<void()> hook;
    uintptr_t next = 0x1000;
};

State& state() {
    static State* s = new State;  // outlives the holder's exit-time delete
    return *s;
}

// Reads the state without locking, so the caller must already hold the mutex. The flush keeps
// lines in order for a reader on a pipe.
void echo(const Call& c) {
    if (state().echo) {
        std::printf("%s %p\n", c.function.c_str(), c.handle);
        std::fflush(stdout);
    }
}

}  // namespace

std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().calls;
}
size_t count(const std::string& function) {
    std::lock_guard<std::mutex> lock(state().mutex);
    size_t n = 0;
    for (const auto& c : state().calls) n += c.function == function;
    return n;
}
// Clears only the log and the validity flag. Live handles, the hook and the other settings carry
// over.
void reset() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().calls.clear();
    state().valid = true;
}
void createNull(bool null) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().null = null;
}
void keepFrameBytes(size_t bytes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().keep = bytes;
}
void onSend(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().hook = std::move(hook);
}
bool handlesValid() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().valid;
}
void echoCalls(bool on) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().echo = on;
}

}  // namespace recording

using recording::Call;
using recording::state;

extern "C" void* scCreateCamera(int width, int height, float fps, int type) {
    std::lock_guard<std::mutex> lock(state().mutex);
    Call c{"create", nullptr, width, height, type, fps, {}};
    if (!state().null) {
        // Advances before use, so the first handle is 0x1010 and no later camera reuses a deleted
        // one's value.
        c.handle = reinterpret_cast<void*>(state().next += 0x10);
        state().live.insert(c.handle);
    }
    state().calls.push_back(c);
    recording::echo(c);
    return c.handle;
}

extern "C" void scSendFrame(void* camera, const void* frame) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        Call c{"send", camera, 0, 0, 0, 0, {}};
        if (!state().live.count(camera) || !frame) state().valid = false;
        if (frame) {
            const auto* bytes = static_cast<const uint8_t*>(frame);
            // Copies keep bytes, 16 by default, so the frame must be at least that long.
            c.frameStart.assign(bytes, bytes + state().keep);
        }
        state().calls.push_back(std::move(c));
        hook = state().hook;
    }
    // Runs on a copy after the lock is released, so a hook that blocks does not stop other threads
    // from recording or reading calls.
    if (hook) hook();
}

extern "C" void scDeleteCamera(void* camera) {
    std::lock_guard<std::mutex> lock(state().mutex);
    Call c{"delete", camera, 0, 0, 0, 0, {}};
    if (!state().live.erase(camera)) state().valid = false;
    state().calls.push_back(c);
    recording::echo(c);
}
