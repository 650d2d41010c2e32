// A private PulseAudio server for one test: its own socket, runtime and state folders under a
// temporary directory, null sinks loaded as asked, stopped and reaped by the destructor. Also a
// recorder that reads what reaches a sink from its monitor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pa_simple;

namespace audiotest {

struct NullSink {
    std::string name;
    std::string description;
    int rate = 48000;
    int channels = 2;
    std::string channel_map = "";  // server default when empty
    // The rest of the module's arguments; "" gives the module's defaults (the server's sample
    // format, rewinds on), as the demo makes its sinks.
    std::string options = "format=float32le norewinds=1";
};

class PulseServer {
public:
    // Starts the server with the sinks loaded in order; the first one is made the default unless
    // `default_sink` names another. Check ok() afterwards.
    explicit PulseServer(std::vector<NullSink> sinks = {}, const std::string& default_sink = "");
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return pid_ > 0 && ready_; }
    const std::string& error() const { return error_; }
    std::string address() const { return "unix:" + dir_ + "/native"; }
    const std::string& dir() const { return dir_; }
    // Points this process's clients (PULSE_SERVER) at the server.
    void use() const;

    int module_of(const std::string& sink) const;  // module index of a loaded sink, or -1
    bool unload_sink(const std::string& sink);
    bool suspend_sink(const std::string& sink, bool suspend);
    bool set_default(const std::string& sink);
    // Stops (SIGSTOP) or continues (SIGCONT) the server process, as a hung server would be.
    bool pause_server(bool pause);
    // Stops the server if it runs and starts a new one at the same address with the same sinks.
    bool restart();
    // Stops the server now (SIGTERM, then SIGKILL), reaping it.
    void kill_server();
    // Kills the server at once (SIGKILL), as a crash would, reaping it.
    void crash_server();

    // Runs pactl against this server; gives its exit status (stdout into `out`).
    int pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;

private:
    bool load_sink(const NullSink& sink);
    void launch();

    std::string dir_;
    std::vector<NullSink> sinks_;
    std::string default_sink_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string error_;
    std::vector<std::pair<std::string, int>> modules_;
};

// Points PULSE_SERVER at a socket where no server listens.
void use_no_server(const std::string& dir);

// Records a sink's monitor as interleaved float at the sink's rate and channel count; stopping
// never waits for data.
class MonitorRecorder {
public:
    MonitorRecorder(const std::string& server, const std::string& sink, int rate, int channels,
                    int fragment_ms = 10);
    ~MonitorRecorder();
    bool ok() const { return ok_; }
    std::vector<float> samples();  // copy of what arrived so far
    size_t frames();
    // Each run of samples of the first channel with |value| >= threshold: when its first sample
    // arrived and its largest magnitude.
    struct Burst {
        std::chrono::steady_clock::time_point at;
        float peak;
    };
    std::vector<Burst> bursts(float threshold);
    // Time at which the first sample with |value| >= threshold arrived after `since`, polling.
    bool wait_for_level(float threshold, std::chrono::steady_clock::time_point since,
                        std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point* at);
    void stop();

private:
    static void on_read(void* stream, size_t bytes, void* self);
    void* loop_ = nullptr;     // pa_threaded_mainloop
    void* context_ = nullptr;  // pa_context
    void* stream_ = nullptr;   // pa_stream
    int channels_;
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<float> data_;
    std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> arrivals_;  // end index, time
};

// Waits until pred() holds, polling every 5 ms, at most `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::u16string u16(const std::string& utf8);
std::string u8(const std::u16string& utf16);

// Another client playing silence on a sink, with the client library's default buffering, for as
// long as it lives: keeps the sink running.
class SilentStream {
public:
    SilentStream(const PulseServer& server, const char* sink, const char* name);
    ~SilentStream();
    SilentStream(const SilentStream&) = delete;
    SilentStream& operator=(const SilentStream&) = delete;
    bool ok() const { return stream_ != nullptr; }

private:
    ::pa_simple* stream_ = nullptr;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace audiotest
