/*
 * Builds the surroundings that a stream player needs in a test: temporary folders, child
 * processes, an nginx RTMP server, ffmpeg publishers and a scripted HTTP server, all on the
 * loopback address. ffmpeg command lines are put together from a Source, and each child runs under
 * Process, which logs its output and ends it. Every generated picture carries its frame number as
 * black and white bars, which read_frame_number turns back into a number. Waiting is done by
 * polling against a steady deadline, so callers must check the returned result.
 */
#include "tests/player/stream_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace playertest {

namespace {

constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr const char* kNginx = "/usr/sbin/nginx";

// Truncates first, so a second attempt's configuration keeps nothing of the one before.
bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string number(int n) { return std::to_string(n); }

}  // namespace

TempDir::TempDir() {
    // mkdtemp writes the chosen name into this array, so it must be writable and not a pointer to
    // a literal. On failure path_ stays empty.
    char pattern[] = "/tmp/vyx-player-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // An empty path means no folder was made. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// Binds to port 0, which lets the kernel choose, and reads the choice back. The socket is closed
// again, so the port is only likely to be free and the caller should bind it soon. Returns -1 on
// failure.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Makes a real connection, which the server sees as a client. For a server that takes a single
// client use port_listening, or the probe uses up its one connection.
bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

bool port_listening(int port) {
    // Local address 0100007F:PORT in state 0A (listen).
    char wanted[32];
    // The table prints the address bytes reversed and the port as four upper-case hex digits: port
    // 1935 gives 0100007F:078F.
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

// A missing file reads as an empty string. Reading to the end rather than by file size also suits
// /proc files, which report a size of zero.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The argument pointers refer to this constructor's own copy of argv and are ready before the
// fork, so the child has little left to do before exec. Linux ties the death signal to the thread
// that forked, so create a Process on a thread that outlives it.
Process::Process(std::vector<std::string> argv, const std::string& log) : log_(log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Goes with the test process, also when that one crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // id reveals that case.
        if (getppid() != parent) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        // Appends, so several runs with the same log, such as repeated server starts, keep each
        // other's output.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execvp(args[0], args.data());
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which would otherwise run or print twice.
        _exit(127);
    }
}

Process::~Process() { stop(std::chrono::milliseconds(1000)); }

// Collects the exit status once and returns true when nothing is left to wait for, also if the
// fork failed. After that the kernel may give the pid to another process, so every kill checks
// reaped_ first.
bool Process::reap(bool block) {
    if (pid_ <= 0 || reaped_) return true;
    int status = 0;
    rusage usage{};
    const pid_t r = wait4(pid_, &status, block ? 0 : WNOHANG, &usage);
    if (r != pid_) return false;
    reaped_ = true;
    // Follows the shell's convention: a normal exit gives its own code, death by signal gives 128
    // plus the signal, so SIGKILL reads as 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // User plus system time in seconds. It is known only once the process has been reaped.
    cpu_ = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return true;
}

// Not a pure query: a process found to have ended is reaped here and its status kept.
bool Process::alive() { return pid_ > 0 && !reap(false); }

void Process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGTERM);
    // Statuses are never negative, so a negative result means that the grace period ran out.
    if (wait(grace) >= 0 || reaped_) return;
    kill_now();
}

void Process::kill_now() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    // Blocking is fine here because SIGKILL cannot be caught or ignored.
    reap(true);
}

// Checks the process before the deadline, so even a zero timeout notices one that has already
// ended. Returns -1 on timeout and leaves the process running.
int Process::wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

NginxRtmp::NginxRtmp(bool keep_subscribers) {
    // Every path nginx writes is set here, inside the prefix: its built-in defaults are system
    // folders that an ordinary user cannot write (and root should not).
    const std::string in_prefix = "error_log " + dir_.file("error.log") + " info;\n" +
                                  "pid " + dir_.file("nginx.pid") + ";\n" +
                                  "events { worker_connections 256; }\n"
                                  "http {\n"
                                  "  access_log " + dir_.file("http-access.log") + ";\n"
                                  "  client_body_temp_path " + dir_.file("client_body") + ";\n"
                                  "  proxy_temp_path " + dir_.file("proxy") + ";\n"
                                  "  fastcgi_temp_path " + dir_.file("fastcgi") + ";\n"
                                  "  uwsgi_temp_path " + dir_.file("uwsgi") + ";\n"
                                  "  scgi_temp_path " + dir_.file("scgi") + ";\n"
                                  "}\n";
    // With idle_streams off, nginx disconnects the subscribers when the publisher leaves; with on
    // they stay and wait for the next one.
    const std::string idle = keep_subscribers ? "on" : "off";
    // The port may be taken between the probe and nginx's bind: a few attempts.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = free_port();
        const std::string conf = dir_.file("nginx.conf");
        // Without daemon and master process, the child started below is the very process that
        // serves, so signals, exit and CPU time seen by Process are the server's own.
        write_file(conf, "load_module " + std::string(kRtmpModule) +
                             ";\n"
                             "daemon off;\n"
                             "master_process off;\n"
                             "worker_processes 1;\n" +
                             in_prefix +
                             "rtmp {\n"
                             "  access_log " + dir_.file("rtmp-access.log") + ";\n"
                             "  server {\n"
                             "    listen 127.0.0.1:" + number(port_) + ";\n"
                             "    chunk_size 4096;\n"
                             "    application live { live on; record off; wait_key on; wait_video on; idle_streams " +
                             idle + "; }\n"
                             "  }\n"
                             "}\n");
        // Deleting the previous attempt's Process also stops it.
        delete server_;
        server_ = new Process({kNginx, "-p", dir_.path(), "-e", dir_.file("error.log"), "-c", conf},
                              dir_.file("nginx.out"));
        // Each attempt has up to five seconds, but a server that exits early, as on a failed bind,
        // moves on to the next port at once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end && server_->alive()) {
            if (port_open(port_)) {
                ok_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

NginxRtmp::~NginxRtmp() {
    // Stopped in the body, before the members are destroyed, so nginx no longer writes into dir_
    // when that folder is removed.
    if (server_) server_->stop();
    delete server_;
}

std::string NginxRtmp::url(const std::string& stream) const {
    return "rtmp://127.0.0.1:" + number(port_) + "/live/" + stream;
}

std::string NginxRtmp::error_log() const { return read_file(dir_.file("error.log")); }

// Counts publish entries in nginx's log, which appear there because the configuration sets the
// info level. The closing quote in the needle keeps "cam" from matching "cam2".
size_t NginxRtmp::publishes(const std::string& stream) const {
    const std::string log = error_log(), needle = "publish: name='" + stream + "'";
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
}

// The count covers the server's whole life, so waiting for a second publish of the same stream
// needs times = 2.
bool NginxRtmp::wait_published(const std::string& stream, std::chrono::milliseconds timeout, size_t times) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (publishes(stream) < times) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> source_arguments(const Source& s, double seconds) {
    // Bars: bit k of the frame number N is the k-th sixteenth of the top sixth, white when set.
    const std::string bars = "if(mod(floor(N/pow(2,floor(X*16/W))),2),235,16)";
    // Luma outside the top sixth is the test picture's own. Frame 5 has bits 0 and 2 set, so the
    // first and third bars from the left are white.
    std::string lum = "if(lt(Y,H/6)," + bars + ",lum(X,Y))";
    std::string chroma_keep = "lt(Y,H/6)";
    if (s.flashes) {
        // The first thirtieth of every second, as long as the beep.
        const std::string flash = "lt(mod(N," + number(s.rate) + ")," + number(s.rate) + "/30)";
        // At 30 frames per second this is frame 0 of each second, at 60 it is frames 0 and 1. The
        // flash covers the bars too, so such a frame reads back as number 65535.
        lum = "if(" + flash + ",235," + lum + ")";
        // The sum works as a logical or. Where it is non-zero, chroma becomes the neutral 128,
        // which leaves bars and flash without colour.
        chroma_keep = flash + "+lt(Y,H/6)";
    }
    // The single quotes keep the filter parser from taking the commas inside the expressions as
    // separators between filters.
    const std::string video = "testsrc2=size=" + number(s.width) + "x" + number(s.height) + ":rate=" + number(s.rate) +
                              ",format=yuv420p,geq=lum='" + lum + "':cb='if(" + chroma_keep + ",128,cb(X,Y))':cr='if(" +
                              chroma_keep + ",128,cr(X,Y))'";
    std::vector<std::string> args = {"-re", "-f", "lavfi", "-i", video};
    if (s.audio) {
        // A quiet tone, or a loud 1 kHz beep during the first frame period of every second.
        const std::string audio = s.flashes ? "aevalsrc=exprs='if(lt(mod(t,1),1/30),0.8*sin(2*PI*1000*t),0)':s=48000"
                                            : "sine=frequency=440:sample_rate=48000";
        // -re applies only to the input that follows it, so the sound needs its own to run in real
        // time as well.
        args.insert(args.end(), {"-re", "-f", "lavfi", "-i", audio});
    }
    // Placed after the inputs, -t limits the output. Zero or less leaves the source endless.
    if (seconds > 0) args.insert(args.end(), {"-t", std::to_string(seconds)});
    return args;
}

std::vector<std::string> encoder_arguments(const Source& s) {
    // zerolatency turns off B-frames, so packets leave in display order. The keyframe interval
    // counts frames, not seconds.
    std::vector<std::string> args = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "18",
                                     "-g", number(s.keyframe_interval), "-pix_fmt", "yuv420p"};
    if (s.audio)
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"});
    else
        args.push_back("-an");
    return args;
}

// Leaves out -re so that the clip is made as fast as the machine allows. Needs a positive
// duration: an endless source would run into the timeout and return false.
bool make_clip(const std::string& path, const Source& source, double seconds) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    for (auto& a : source_arguments(source, seconds))
        if (a != "-re") args.push_back(a);
    for (auto& a : encoder_arguments(source)) args.push_back(a);
    args.insert(args.end(), {"-f", "flv", path});
    Process p(args, path + ".log");
    return p.wait(std::chrono::seconds(120)) == 0;
}

// Returns the frames as packed planar 4:2:0, or nothing if ffmpeg fails. Passthrough neither
// repeats nor drops frames, so index i is the i-th decoded frame.
std::vector<std::vector<uint8_t>> decode_clip(const std::string& path, int width, int height) {
    const std::string raw = path + ".yuv";
    Process p({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", path, "-fps_mode", "passthrough",
               "-f", "rawvideo", "-pix_fmt", "yuv420p", raw},
              raw + ".log");
    std::vector<std::vector<uint8_t>> frames;
    if (p.wait(std::chrono::seconds(120)) != 0) return frames;
    const std::string data = read_file(raw);
    // A full luma plane plus two quarter-size chroma planes: 640x480 gives 460800 bytes. The size
    // passed in must be the clip's own, or frames would be cut at the wrong places.
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    for (size_t at = 0; at + size <= data.size(); at += size)
        frames.emplace_back(reinterpret_cast<const uint8_t*>(data.data()) + at,
                            reinterpret_cast<const uint8_t*>(data.data()) + at + size);
    std::remove(raw.c_str());
    return frames;
}

namespace {

std::vector<std::string> publish_generated(const std::string& url, const Source& source) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning"};
    for (auto& a : source_arguments(source)) args.push_back(a);
    for (auto& a : encoder_arguments(source)) args.push_back(a);
    args.insert(args.end(), {"-f", "flv", url});
    return args;
}

std::vector<std::string> publish_clip(const std::string& url, const std::string& clip, bool loop) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re"};
    // An input option, so it must stand before -i.
    if (loop) args.insert(args.end(), {"-stream_loop", "-1"});
    args.insert(args.end(), {"-i", clip, "-c", "copy", "-f", "flv", url});
    return args;
}

// Here ffmpeg is the HTTP server itself. With -listen 1 it serves one client and does not wait for
// another.
std::vector<std::string> serve_clip(int port, const std::string& clip, bool loop) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re"};
    if (loop) args.insert(args.end(), {"-stream_loop", "-1"});
    args.insert(args.end(), {"-i", clip, "-c", "copy", "-f", "flv", "-listen", "1",
                             "http://127.0.0.1:" + number(port) + "/live.flv"});
    return args;
}

}  // namespace

Publisher::Publisher(const std::string& url, const Source& source, const std::string& log)
    : process_(publish_generated(url, source), log) {}

Publisher::Publisher(const std::string& url, const std::string& clip, const std::string& log, bool loop)
    : process_(publish_clip(url, clip, loop), log) {}

// The command line needs the port, and members are initialised in the order of their declaration,
// so port_ must be declared before process_.
HttpFlv::HttpFlv(const std::string& clip, const std::string& log, bool loop)
    : port_(free_port()), process_(serve_clip(port_, clip, loop), log) {}

// Uses the socket table because a trial connection would be taken for the one client. Gives up
// early if ffmpeg has exited.
bool HttpFlv::wait_listening(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!port_listening(port_)) {
        if (std::chrono::steady_clock::now() > end || !process_.alive()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

FakeHttp::FakeHttp(Mode mode, std::string body) : mode_(mode), body_(std::move(body)) { start(); }

FakeHttp::FakeHttp(std::vector<TimedPiece> pieces) : mode_(Mode::Timed), pieces_(std::move(pieces)) { start(); }

// Any failure returns before the thread exists, and the destructor copes with that half-built
// state. The thread starts last because serve reads everything set up here.
void FakeHttp::start() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    // A fixed seed gives the same bytes in each run. The top byte is used because the low bits of
    // such a generator repeat after a short period. A body given by the caller is kept.
    if (mode_ == Mode::Garbage && body_.empty()) {
        uint32_t x = 12345;
        body_.resize(256 * 1024);
        for (auto& c : body_) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
    }
    thread_ = std::thread(&FakeHttp::serve, this);
}

FakeHttp::~FakeHttp() {
    // The byte is never read, so the pipe stays readable and wakes the thread whether it waits in
    // serve or in send_timed.
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
    // Join before closing: the thread still polls these descriptors.
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

// Handles one connection at a time, so a client that connects during a timed reply waits in the
// listen queue.
void FakeHttp::serve() {
    std::vector<int> held;  // silent connections stay open until the end
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // The request, up to its blank line (or a second of waiting).
        std::string request;
        char buf[2048];
        // Searches all that has arrived so far, so a blank line split between two reads is still
        // found. After a timeout the reply is sent anyway.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd r{fd, POLLIN, 0};
            if (poll(&r, 1, 1000) <= 0) break;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        // Steady-clock time of the latest request, comparable with other steady times taken in the
        // tests.
        request_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
        if (mode_ == Mode::Silent) {
            // Closing would tell the client that the stream ended; kept open, the connection just
            // never answers.
            held.push_back(fd);
            continue;
        }
        // No length is given, so the body lasts until the connection closes.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nConnection: close\r\n\r\n";
        if (mode_ == Mode::Timed) {
            const bool go_on = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size()) && send_timed(fd);
            shutdown(fd, SHUT_RDWR);
            close(fd);
            if (!go_on) break;
            continue;
        }
        std::string reply = head + body_;
        size_t sent = 0;
        while (sent < reply.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
            // client into an error instead of a SIGPIPE that would kill the test process.
            const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    for (int fd : held) close(fd);
}

// Sends each piece at its time in seconds from the start of the reply, so delays do not add up
// from piece to piece. Returns false only when woken to shut down; a client that leaves early
// still gives true.
bool FakeHttp::send_timed(int fd) {
    const auto start = std::chrono::steady_clock::now();
    for (const TimedPiece& piece : pieces_) {
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(piece.at));
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= due) break;
            pollfd p{wake_[0], POLLIN, 0};
            // The cast rounds down, so 0.4 ms left would become a zero timeout and a busy loop;
            // one more millisecond prevents that.
            const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) + 1;
            // Waits on the wake pipe instead of sleeping, so the destructor need not sit out a
            // long gap.
            if (poll(&p, 1, ms) > 0) return false;
        }
        size_t sent = 0;
        while (sent < piece.bytes.size()) {
            const ssize_t n = send(fd, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return true;  // the client went; serve the next one
            sent += static_cast<size_t>(n);
        }
    }
    return true;
}

StdoutTap::StdoutTap() {
    // Sends text buffered before the tap to the real stdout, so it is not captured.
    std::fflush(stdout);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // A duplicate numbered 3 or higher stays clear of the standard streams, and close-on-exec
    // keeps it out of child processes.
    saved_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    dup2(fds[1], 1);
    // Leaves descriptor 1 as this process's only write end, so putting the old stdout back ends
    // the reader's loop.
    close(fds[1]);
    read_fd_ = fds[0];
    thread_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(read_fd_, buf, sizeof buf);
            if (n <= 0) break;
            {
                // Held for the append only: the write to the real stdout may block and must not
                // hold up text().
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buf, static_cast<size_t>(n));
            }
            if (write(saved_, buf, static_cast<size_t>(n)) < 0) {
            }
        }
    });
}

StdoutTap::~StdoutTap() {
    // Flushed while the pipe is still in place, so the last output is captured too. saved_ is
    // closed only after the join because the reader forwards to it.
    std::fflush(stdout);
    if (saved_ >= 0) dup2(saved_, 1);  // closes the pipe's last write end: the reader sees its end
    if (thread_.joinable()) thread_.join();
    if (saved_ >= 0) close(saved_);
    if (read_fd_ >= 0) close(read_fd_);
}

// Flushes so that text still in the stdio buffer reaches the pipe. The reader thread may need a
// moment to store it, so use wait_for for output that was just printed.
std::string StdoutTap::text() {
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

size_t StdoutTap::count(const std::string& line) {
    const std::string all = text();
    // The newline rejects lines that merely begin with the text, but a longer line ending in it
    // counts as well.
    const std::string needle = line + "\n";
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
}

bool StdoutTap::wait_for(const std::string& line, std::chrono::milliseconds timeout, size_t times) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (count(line) < times) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Returns the number in the bars, 0 to 65535, or -1 if they cannot be read. Only 16 bits are
// drawn, so at 30 frames per second the number wraps to 0 after about 36 minutes.
int read_frame_number(const uint8_t* luma, int width, int height, int stride) {
    // At this size the margins below are at least one pixel and each bar keeps some columns to
    // measure.
    if (width < 64 || height < 48) return -1;
    int value = 0;
    // Stays inside the bars, away from their edges where compression blurs: at height 480 it reads
    // rows 10 to 59 of the 80 that hold bars.
    const int y0 = height / 48, y1 = height / 8;
    for (int k = 0; k < 16; ++k) {
        // Trims a quarter of the bar's width on each side: at width 640, bar 1 spans columns 40 to
        // 79 and columns 50 to 69 are averaged.
        const int x0 = k * width / 16 + width / 64, x1 = (k + 1) * width / 16 - width / 64;
        uint64_t sum = 0, count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                sum += luma[static_cast<size_t>(y) * stride + x];
                ++count;
            }
        const double mean = count ? static_cast<double>(sum) / count : 0;
        // White is drawn at 235 and black at 16, so both limits leave room for coding errors. A
        // mean from 60 to 190 is neither, and the whole picture is rejected rather than one bit
        // guessed.
        if (mean > 190)
            value |= 1 << k;
        else if (mean >= 60)
            return -1;
    }
    return value;
}

}  // namespace playertest
