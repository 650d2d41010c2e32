// Real components for the stream player's tests and benchmarks, each started by the test and
// stopped (killed and reaped) by its destructor:
//   Process      a program with its output in a log file, killed when the test process dies
//   NginxRtmp    nginx with its RTMP module, own prefix, config and free loopback port
//   Publisher    the ffmpeg CLI publishing generated sources or a clip, live (-re), to a URL
//   HttpFlv      the ffmpeg CLI serving a clip as HTTP-FLV (-listen 1)
//   FakeHttp     a loopback HTTP server for what real servers do not send (garbage, silence,
//                a stream cut mid-packet)
//   StdoutTap    what this process prints on standard output, collected while it runs
// and the test picture: frame numbers drawn as 16 bars across the top sixth of the picture, so
// that a consumer knows which frame it holds in any size and layout.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace playertest {

// A fresh temporary directory, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A loopback TCP port that was free a moment ago.
int free_port();
// Whether something accepts TCP connections on the loopback port (connects once).
bool port_open(int port);
// Whether a socket listens on the loopback port, without connecting to it.
bool port_listening(int port);

std::string read_file(const std::string& path);

// A child program (PATH lookup), standard input /dev/null, standard output and error into `log`.
class Process {
public:
    Process(std::vector<std::string> argv, const std::string& log);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool alive();
    // SIGTERM, then SIGKILL after `grace`; reaps. Harmless when already gone.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    void kill_now();  // SIGKILL and reap
    // Exit status (128 + signal when killed); waits at most `timeout`, else -1.
    int wait(std::chrono::milliseconds timeout);
    // CPU seconds (user + system) of the reaped child; 0 before it is reaped.
    double cpu_seconds() const { return cpu_; }
    const std::string& log() const { return log_; }

private:
    bool reap(bool block);
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    double cpu_ = 0;
    std::string log_;
};

// nginx with the RTMP module, as this user, in a prefix of its own on a free loopback port;
// application "live". ok() tells whether it came up. Every file nginx writes stays in its prefix.
class NginxRtmp {
public:
    // With `keep_subscribers` a player stays subscribed while nobody publishes (idle_streams on),
    // so a publisher that restarts on the same key reaches it on the same connection.
    explicit NginxRtmp(bool keep_subscribers = false);
    ~NginxRtmp();
    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::string url(const std::string& stream) const;
    pid_t pid() const { return server_ ? server_->pid() : -1; }
    std::string error_log() const;
    // How often a publisher has started publishing `stream`; waits until that reached `times`.
    // A player is refused a stream that nobody publishes (idle_streams off), and its subscribers
    // are disconnected when the publisher goes.
    size_t publishes(const std::string& stream) const;
    bool wait_published(const std::string& stream, std::chrono::milliseconds timeout, size_t times = 1) const;

private:
    TempDir dir_;
    int port_ = 0;
    bool ok_ = false;
    Process* server_ = nullptr;
};

// What a publisher sends.
struct Source {
    int width = 320;
    int height = 240;
    int rate = 30;
    bool audio = true;
    bool flashes = false;  // the picture flashes white and the tone beeps for 1/30 s every second
    int keyframe_interval = 15;
};

// ffmpeg arguments of the generated sources (inputs and filters), before the encoder options.
std::vector<std::string> source_arguments(const Source& source, double seconds = 0);
// H.264 (zero-latency tuning) and AAC encoder options.
std::vector<std::string> encoder_arguments(const Source& source);

// Writes `seconds` of the source into an FLV clip; true on success.
bool make_clip(const std::string& path, const Source& source, double seconds);
// Every frame of a clip decoded by the ffmpeg CLI as planar 4:2:0 at the clip's size.
std::vector<std::vector<uint8_t>> decode_clip(const std::string& path, int width, int height);

class Publisher {
public:
    // Generated live sources to `url` (-re), until stopped.
    Publisher(const std::string& url, const Source& source, const std::string& log);
    // A clip, live, copied without re-encoding; loops when `loop` is set.
    Publisher(const std::string& url, const std::string& clip, const std::string& log, bool loop = false);
    void kill_now() { process_.kill_now(); }
    void stop() { process_.stop(); }
    bool alive() { return process_.alive(); }
    pid_t pid() const { return process_.pid(); }
    Process& process() { return process_; }

private:
    Process process_;
};

// ffmpeg serving a clip once as HTTP-FLV at http://127.0.0.1:PORT/live.flv.
class HttpFlv {
public:
    HttpFlv(const std::string& clip, const std::string& log, bool loop = false);
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv"; }
    // Waits until ffmpeg listens (without connecting: it serves one client only).
    bool wait_listening(std::chrono::milliseconds timeout);
    pid_t pid() const { return process_.pid(); }
    Process& process() { return process_; }

private:
    int port_;
    Process process_;
};

// A piece of a stream and when to send it, in seconds after the request.
struct TimedPiece {
    double at = 0;
    std::string bytes;
};

// A loopback HTTP server answering every request the same way, on a thread of its own.
class FakeHttp {
public:
    enum class Mode {
        Garbage,    // 200 and then bytes that are no FLV
        Silent,     // accepts, reads the request, sends nothing
        Truncated,  // 200 and the first `cut` bytes of a clip, then closes mid-packet
        Timed,      // 200 and each piece at its time, then closes
    };
    FakeHttp(Mode mode, std::string body = {});
    // Mode::Timed: the pieces in order.
    explicit FakeHttp(std::vector<TimedPiece> pieces);
    // Steady-clock time (nanoseconds) at which the last request was read; 0 before one.
    int64_t request_ns() const { return request_ns_; }
    ~FakeHttp();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv"; }
    int connections() const { return connections_; }

private:
    void serve();
    void start();
    // Sends the pieces at their times; false when the server is being destroyed.
    bool send_timed(int fd);
    Mode mode_;
    std::string body_;
    std::vector<TimedPiece> pieces_;
    std::atomic<int64_t> request_ns_{0};
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Collects what this process writes to standard output (file descriptor 1) while it lives; the
// text is also passed on to the original output.
class StdoutTap {
public:
    StdoutTap();
    ~StdoutTap();
    std::string text();
    size_t count(const std::string& line);  // occurrences of `line` (with its newline) so far
    // Waits until `line` has appeared at least `times` times.
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout, size_t times = 1);

private:
    int saved_ = -1;
    int read_fd_ = -1;
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// The frame number drawn by the test picture into a luma plane (top row first), or -1 when the
// bars are not clean (a flash, a damaged frame).
int read_frame_number(const uint8_t* luma, int width, int height, int stride);

}  // namespace playertest
