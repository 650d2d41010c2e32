/*
 * Runs a private PulseAudio daemon for tests and measures what reaches its sinks. The server
 * object makes a temporary folder, forks the daemon with its environment pointed there, waits for
 * its socket to answer, then drives it by running pactl as a child process. Startup failures end
 * up in the error text, not in an exception from the launch step. The recorder attaches to a
 * sink's monitor source and stores samples with arrival times from the PulseAudio loop thread,
 * while test threads read them under a mutex. Further helpers convert between UTF-8 and UTF-16 and
 * keep a silent playback stream open.
 */
#include "tests/audio/pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace audiotest {
namespace {

// Gives execve a full path, since execve does no PATH search itself. When nothing executable is
// found it still returns a path under /usr/bin, so the failure shows up as a failed exec.
std::string which(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // With "/a:/b" (size 5) the passes start at 0 and 3; the last one sets start to 6, which ends
    // the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "/usr/bin/" + program;
}

// The current environment with `overrides` (NAME=value) replacing or adding entries and `removed`
// names dropped; built before fork so the child only calls async-signal-safe functions.
std::vector<std::string> environment(const std::vector<std::string>& overrides,
                                     const std::vector<std::string>& removed = {}) {
    std::vector<std::string> env;
    // An entry without '=' makes find return npos, so the whole entry counts as its name.
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; *e; ++e) {
        std::string entry = *e, name = name_of(entry);
        bool drop = false;
        for (auto& r : removed) drop |= r == name;
        // Dropping inherited entries that are overridden leaves one value per such name; with
        // duplicates, the inherited one could be found first.
        for (auto& o : overrides) drop |= name_of(o) == name;
        if (!drop) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// The result borrows the strings' buffers: the vector passed in must outlive it and stay
// unchanged. The closing null is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs a program with extra environment, its stdout into `out`, killed after `timeout_ms`.
int run(std::vector<std::string> argv, const std::vector<std::string>& env, std::string* out,
        int timeout_ms = 10000) {
    argv[0] = which(argv[0]);
    std::vector<std::string> envs = environment(env);
    std::vector<char*> args = pointers(argv), envp = pointers(envs);
    int pipefd[2];
    // Both pipe ends close on exec, but dup2 copies do not inherit that flag, so the program keeps
    // just its stdout.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pipefd[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        execve(args[0], args.data(), envp.data());
        // Reached when execve fails. _exit skips the exit handlers and stdio flushing that the
        // child inherited from the test process.
        _exit(127);
    }
    // The parent has to give up its write end, or read would not report end of file after the
    // child exits.
    close(pipefd[1]);
    std::string text;
    // One deadline covers the whole run, so a program that keeps printing cannot extend its time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above, which decides
        // whether to kill.
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = text;
    // A child ended by a signal, as after the timeout kill, gives -1. Output read up to then is
    // still handed to the caller.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Succeeds once something is listening on the socket. The connection is closed at once and no
// request is sent.
bool socket_answers(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct and the size minus one keep the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Builds one module argument string. The nested quotes let a description contain spaces: name "a",
// description "My Sink", rate 48000 and 2 channels give sink_name=a
// sink_properties='device.description="My Sink"' rate=48000 channels=2.
std::string sink_arguments(const NullSink& s) {
    return "sink_name=" + s.name + " sink_properties='device.description=\"" + s.description + "\"' rate=" +
           std::to_string(s.rate) + " channels=" + std::to_string(s.channels) +
           (s.options.empty() ? "" : " " + s.options) + (s.channel_map.empty() ? "" : " channel_map=" + s.channel_map);
}

}  // namespace

PulseServer::PulseServer(std::vector<NullSink> sinks, const std::string& default_sink)
    : sinks_(std::move(sinks)), default_sink_(default_sink) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. If it fails,
    // dir_ stays empty, which restart() and the destructor take as nothing to work on.
    char tmpl[] = "/tmp/vyx-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    for (const char* sub : {"home", "runtime", "config", "state"})
        std::filesystem::create_directories(dir_ + "/" + sub);
    launch();
}

// Reuses the folder, so the new daemon listens on the same socket path. The module list is cleared
// because its indices belonged to the old daemon; launch() fills it again.
bool PulseServer::restart() {
    if (dir_.empty()) return false;
    kill_server();
    ready_ = false;
    error_.clear();
    modules_.clear();
    launch();
    return ok();
}

// Sets ready_ as the last step, after the daemon answers, the sinks are loaded and the default is
// chosen. If a sink or the default fails, the daemon keeps running and pid_ stays set, so
// kill_server() can still end it.
void PulseServer::launch() {
    const std::string socket_path = dir_ + "/native";
    const std::string log_path = dir_ + "/server.log";

    const std::string proto = "module-native-protocol-unix socket=" + socket_path + " auth-anonymous=1";
    // "-n" skips the default startup script, leaving the protocol module given with "-L" as the
    // one loaded at start. The idle time of -1 keeps the daemon alive while no client is
    // connected.
    std::vector<std::string> args = {which("pulseaudio"), "-n", "--daemonize=no", "--system=no",
                                     "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
                                     "--realtime=no", "--high-priority=no", "--log-target=stderr",
                                     "--log-level=warning", "-L", proto};
    std::vector<std::string> envs = environment(
        {"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/runtime", "XDG_CONFIG_HOME=" + dir_ + "/config",
         "XDG_STATE_HOME=" + dir_ + "/state", "PULSE_RUNTIME_PATH=" + dir_ + "/runtime",
         "PULSE_STATE_PATH=" + dir_ + "/state"},
        {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "PULSE_SERVER"});
    std::vector<char*> argv = pointers(args), envp = pointers(envs);

    pid_ = fork();
    if (pid_ < 0) {
        error_ = "fork failed";
        return;
    }
    // The death signal set here follows the thread that forked, not the whole process: a server
    // launched from a short-lived thread is killed when that thread ends.
    if (pid_ == 0) {
        // The server goes with the test process, also when that one crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Append mode keeps the output of earlier launches when restart() uses the same log.
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    // The cheap connect comes first, so pactl is not spawned until the socket accepts. Its "info"
    // request then shows that the daemon answers the protocol as well.
    bool up = eventually([&] { return socket_answers(socket_path) && pactl({"info"}) == 0; },
                         std::chrono::seconds(20));
    if (!up) {
        int status = 0;
        // Collects a daemon that has already exited and forgets its pid, which the system may
        // reuse. One still running keeps its pid for kill_server().
        if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        error_ = "server did not come up (see " + log_path + ")";
        return;
    }
    for (auto& s : sinks_) {
        if (!load_sink(s)) {
            error_ = "loading sink " + s.name + " failed";
            return;
        }
    }
    // An empty default falls back to the first sink: sinks "a" and "b" with no default choose "a".
    // With no sinks either, the daemon's own choice stands.
    std::string chosen = default_sink_.empty() && !sinks_.empty() ? sinks_.front().name : default_sink_;
    if (!chosen.empty() && !set_default(chosen)) {
        error_ = "setting the default sink failed";
        return;
    }
    ready_ = true;
}

bool PulseServer::pause_server(bool pause) {
    // The pid check matters because kill() with 0 or -1 addresses a group of processes instead of
    // one.
    if (pid_ <= 0 || kill(pid_, pause ? SIGSTOP : SIGCONT) != 0) return false;
    // kill() returns before the server has stopped or gone on: wait for its state report, so a
    // test's next request meets the state it asked for.
    return eventually([&] {
        int status = 0;
        // Each stop or continue is reported once, so this relies on a real change of state.
        // Pausing a server that is already stopped brings no new report, and the wait runs out.
        const pid_t changed = waitpid(pid_, &status, WNOHANG | (pause ? WUNTRACED : WCONTINUED));
        return changed == pid_ && (pause ? WIFSTOPPED(status) : WIFCONTINUED(status));
    }, std::chrono::seconds(2));
}

PulseServer::~PulseServer() {
    kill_server();
    // Clients started later must not find this server's folder through the environment (the
    // client library would recreate it for its cookie).
    const char* cookie = std::getenv("PULSE_COOKIE");
    // rfind at position 0 is a prefix test. The variables are cleared if they still point into
    // this folder; when another server's use() has replaced them since, they stay.
    if (!dir_.empty() && cookie && std::string(cookie).rfind(dir_ + "/", 0) == 0) {
        unsetenv("PULSE_COOKIE");
        unsetenv("PULSE_SERVER");
    }
    if (!dir_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// Asks with SIGTERM, allows five seconds, then forces the end with SIGKILL, which also works on a
// stopped process. Both ways reap the child, so no zombie remains, and a second call does nothing.
void PulseServer::kill_server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a stopped server takes its signal only once it runs
    int status = 0;
    bool reaped = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
    if (!reaped) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

// Ends the daemon without a chance to clean up, as a crash would. The folder, ready_ and the
// module list stay as they were; restart() resets the latter two.
void PulseServer::crash_server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Changes the environment of the whole process, and setenv is not thread-safe against readers, so
// call this before starting threads that may read it.
void PulseServer::use() const {
    setenv("PULSE_SERVER", address().c_str(), 1);
    // The client library keeps its cookie and state away from the user's home.
    setenv("PULSE_COOKIE", (dir_ + "/home/cookie").c_str(), 1);
}

void use_no_server(const std::string& dir) {
    setenv("PULSE_SERVER", ("unix:" + dir + "/no-server-here").c_str(), 1);
    setenv("PULSE_COOKIE", (dir + "/cookie").c_str(), 1);
}

// Names the server explicitly, so it works without use() having been called. Returns pactl's exit
// code, or -1 if it could not be run or was killed.
int PulseServer::pactl(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> argv = {"pactl", "--server=" + address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {"PULSE_COOKIE=" + dir_ + "/home/cookie", "HOME=" + dir_ + "/home"}, out);
}

bool PulseServer::load_sink(const NullSink& sink) {
    std::string out;
    if (pactl({"load-module", "module-null-sink", sink_arguments(sink)}, &out) != 0) return false;
    // pactl prints the new module's index; atoi stops at the newline, so "23\n" is stored as 23
    // for unload_sink().
    modules_.emplace_back(sink.name, std::atoi(out.c_str()));
    return true;
}

int PulseServer::module_of(const std::string& sink) const {
    for (auto& m : modules_)
        if (m.first == sink) return m.second;
    return -1;
}

bool PulseServer::unload_sink(const std::string& sink) {
    int index = module_of(sink);
    return index >= 0 && pactl({"unload-module", std::to_string(index)}) == 0;
}

bool PulseServer::suspend_sink(const std::string& sink, bool suspend) {
    return pactl({"suspend-sink", sink, suspend ? "1" : "0"}) == 0;
}

bool PulseServer::set_default(const std::string& sink) { return pactl({"set-default-sink", sink}) == 0; }

// Connects to the server and then to the sink's monitor, blocking until each is ready or has
// failed. An early return or a failed step leaves ok_ unset, and stop() releases whatever was
// created.
MonitorRecorder::MonitorRecorder(const std::string& server, const std::string& sink, int rate, int channels,
                                 int fragment_ms)
    : channels_(channels) {
    auto* loop = pa_threaded_mainloop_new();
    loop_ = loop;
    if (!loop) return;
    auto* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "monitor-recorder");
    context_ = context;
    if (!context || pa_threaded_mainloop_start(loop) < 0) return;
    // State callbacks run on the loop thread. Holding the lock from here means no change slips
    // between a state check and its wait; the wait releases the lock while it sleeps.
    pa_threaded_mainloop_lock(loop);
    pa_context_set_state_callback(
        context, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop);
    bool ready = false;
    // Without NOAUTOSPAWN the client library could start a daemon of its own when the requested
    // one is absent.
    if (pa_context_connect(context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        pa_context_state_t s;
        while ((s = pa_context_get_state(context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(s))
            pa_threaded_mainloop_wait(loop);
        ready = s == PA_CONTEXT_READY;
    }
    if (ready) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, (uint32_t)rate, (uint8_t)channels};
        auto* stream = pa_stream_new(context, "record", &spec, nullptr);
        stream_ = stream;
        pa_buffer_attr attr;
        // A value of -1 leaves the choice to the server; fragsize below is the one that is set.
        attr.maxlength = (uint32_t)-1;
        attr.tlength = attr.prebuf = attr.minreq = (uint32_t)-1;
        // Bytes per delivery: 48000 Hz, 10 ms and 2 channels give 480 * 2 * 4 = 3840. The max
        // keeps at least one frame when the division rounds to zero.
        attr.fragsize = (uint32_t)(std::max(1, rate * fragment_ms / 1000) * channels * 4);
        pa_stream_set_state_callback(
            stream, [](pa_stream*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
            loop);
        pa_stream_set_read_callback(stream, [](pa_stream* s, size_t n, void* self) { on_read(s, n, self); }, this);
        const std::string monitor = sink + ".monitor";
        if (pa_stream_connect_record(stream, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) >= 0) {
            pa_stream_state_t s;
            while ((s = pa_stream_get_state(stream)) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(loop);
            ok_ = s == PA_STREAM_READY;
        }
    }
    pa_threaded_mainloop_unlock(loop);
}

// Runs on the loop thread. The mutex covers both vectors together, so readers see samples and
// arrival entries that match.
void MonitorRecorder::on_read(void* s, size_t, void* self) {
    auto* stream = static_cast<pa_stream*>(s);
    auto* r = static_cast<MonitorRecorder*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    // Several fragments may be waiting, hence the loop. Zero bytes means an empty buffer, which
    // must not be dropped; null data with a size is a hole, which must be.
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        // Taken before the lock, so a reader holding the mutex does not delay the recorded time.
        auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(r->mutex_);
            if (data) {
                const float* f = static_cast<const float*>(data);
                r->data_.insert(r->data_.end(), f, f + bytes / sizeof(float));
            } else {
                r->data_.insert(r->data_.end(), bytes / sizeof(float), 0.0f);  // a hole reads as silence
            }
            // Stores the total sample count after this fragment. Two fragments of 960 samples give
            // 960 and 1920, so sample 960 belongs to the second.
            r->arrivals_.emplace_back(r->data_.size(), now);
        }
        // The peeked pointer is invalid after the drop, so the copy has to come first.
        pa_stream_drop(stream);
    }
}

MonitorRecorder::~MonitorRecorder() { stop(); }

// Safe to repeat, since loop_ is null after the first call. Recorded samples stay readable
// afterwards.
void MonitorRecorder::stop() {
    auto* loop = static_cast<pa_threaded_mainloop*>(loop_);
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    if (stream_) {
        auto* stream = static_cast<pa_stream*>(stream_);
        // Callbacks are detached before disconnecting, so none of them runs against an object
        // being torn down.
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream_ = nullptr;
    }
    if (context_) {
        auto* context = static_cast<pa_context*>(context_);
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context_ = nullptr;
    }
    // Stopping joins the loop thread, which needs this lock to finish, so the lock must be
    // released first.
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop_ = nullptr;
}

std::vector<float> MonitorRecorder::samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

size_t MonitorRecorder::frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.size() / channels_;
}

// Looks at the first channel and starts a burst wherever the level rises to the threshold. One
// frame below it ends the burst: with 0.5, the values 0, 0.6, 0.9, 0.1, 0.7 give two bursts with
// peaks 0.9 and 0.7. The time is that of the fragment's arrival, not of the exact sample.
std::vector<MonitorRecorder::Burst> MonitorRecorder::bursts(float threshold) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Burst> out;
    bool inside = false;
    // Moves forward along with i, so both vectors are walked once.
    size_t chunk = 0;
    for (size_t i = 0; i < data_.size(); i += (size_t)channels_) {
        while (chunk < arrivals_.size() && arrivals_[chunk].first <= i) ++chunk;
        const float v = std::fabs(data_[i]);
        if (v >= threshold) {
            if (!inside && chunk < arrivals_.size()) out.push_back({arrivals_[chunk].second, v});
            if (!out.empty()) out.back().peak = std::max(out.back().peak, v);
            inside = true;
        } else {
            inside = false;
        }
    }
    return out;
}

// Checks samples of all channels in fragments that arrived at or after "since". "at" is written on
// success and left untouched on timeout.
bool MonitorRecorder::wait_for_level(float threshold, std::chrono::steady_clock::time_point since,
                                     std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point* at) {
    // Number of samples already dealt with, kept between polls so that each poll examines just the
    // new ones.
    size_t checked = 0;
    bool found = false;
    eventually(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t a = 0; a < arrivals_.size(); ++a) {
                if (arrivals_[a].second < since) {
                    checked = std::max(checked, arrivals_[a].first);
                    continue;
                }
                // A fragment starts where the previous one ended: with counts 960 and 1920 the
                // second covers 960 to 1919. If checked is already 1920, the inner loop has
                // nothing to do.
                size_t begin = a == 0 ? 0 : arrivals_[a - 1].first;
                begin = std::max(begin, checked);
                for (size_t i = begin; i < arrivals_[a].first; ++i) {
                    if (std::fabs(data_[i]) >= threshold) {
                        *at = arrivals_[a].second;
                        found = true;
                        return true;
                    }
                }
                checked = arrivals_[a].first;
            }
            return false;
        },
        timeout);
    return found;
}

// Expects well-formed UTF-8. The lead byte gives the length and top bits, and each following byte
// adds six: C3 A9 becomes (3 << 6) | 0x29 = 0xE9.
std::u16string u16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        uint32_t cp;
        int len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; len = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; len = 3; }
        else { cp = c & 0x07; len = 4; }
        // The size check keeps a sequence cut off at the end of the string from reading past it.
        for (int k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | ((unsigned char)utf8[i + k] & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            // Code points beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // giving 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back((char16_t)(0xD800 + (cp >> 10)));
            out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back((char16_t)cp);
        }
    }
    return out;
}

std::string u8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // Joins a surrogate pair and consumes its second half: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600. A high surrogate at the very end has no partner and is encoded alone as
        // three bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (cp < 0x80) out += (char)cp;
        else if (cp < 0x800) { out += (char)(0xC0 | (cp >> 6)); out += (char)(0x80 | (cp & 0x3F)); }
        else if (cp < 0x10000) { out += (char)(0xE0 | (cp >> 12)); out += (char)(0x80 | ((cp >> 6) & 0x3F)); out += (char)(0x80 | (cp & 0x3F)); }
        else { out += (char)(0xF0 | (cp >> 18)); out += (char)(0x80 | ((cp >> 12) & 0x3F)); out += (char)(0x80 | ((cp >> 6) & 0x3F)); out += (char)(0x80 | (cp & 0x3F)); }
    }
    return out;
}

SilentStream::SilentStream(const PulseServer& server, const char* sink, const char* name) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int err = 0;
    stream_ = pa_simple_new(server.address().c_str(), name, PA_STREAM_PLAYBACK, sink, name, &spec, nullptr, nullptr,
                            &err);
    // With no connection no thread starts, and the destructor then has nothing to join or free.
    if (!stream_) return;
    thread_ = std::thread([this] {
        // 480 stereo frames are 10 ms at 48000 Hz. The blocking write paces the loop once the
        // server's buffer is full, so no sleep is needed.
        std::vector<float> silence(480 * 2, 0.0f);
        int e = 0;
        while (!quit_ && pa_simple_write(stream_, silence.data(), silence.size() * sizeof(float), &e) == 0) {
        }
    });
}

SilentStream::~SilentStream() {
    // The flag is read between writes, so the join may wait for one write to finish. Freeing comes
    // last because the thread uses the stream until it ends.
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_) pa_simple_free(stream_);
}

}  // namespace audiotest
