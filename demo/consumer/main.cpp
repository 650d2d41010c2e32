// The demo's consumer: a capture program in a process of its own. It opens the virtual cameras
// through the DirectShow layer as soon as they deliver a picture, reports what arrives while it
// runs, listens to the default speaker, and at the end writes a PNG snapshot of each camera.
//
//   vyx_demo_consumer [--duration SECONDS] [--wait SECONDS] [--out DIR] [--camera NAME]...
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo/consumer/audio_monitor.h"
#include "demo/consumer/camera_session.h"
#include "demo/consumer/png_snapshot.h"
#include "platform/com/objbase.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    double duration = 10;  // measuring time once the first camera delivers
    double wait = 20;      // longest wait for a camera to appear
    std::string out = ".";
    std::vector<std::string> cameras;
};

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: vyx_demo_consumer [--duration SECONDS] [--wait SECONDS] [--out DIR] [--camera NAME]...\n"
                 "  --duration  how long to measure once a camera delivers (default 10)\n"
                 "  --wait      how long to wait for the cameras to appear (default 20)\n"
                 "  --out       folder for the PNG snapshots (default .)\n"
                 "  --camera    friendly name of a camera to open; repeatable\n"
                 "              (default: \"VYX HD Webcam\" and \"VYX HD Camera\")\n"
                 "Frames received counts every sample a camera delivered; new pictures those that differ from\n"
                 "the one before (a camera repeats its last picture while its sender has none newer).\n");
}

// Fills the options from the command line and returns false on the first unknown option, missing
// value or bad number. Help prints the usage and ends the process at once.
bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        }
        // Past the help check each option takes a value, so a trailing option without one is an
        // error.
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        char* end = nullptr;
        if (a == "--duration" || a == "--wait") {
            const double seconds = std::strtod(v, &end);
            // Rejects text without a number, trailing characters, and anything outside 0
            // (exclusive) to 86400. Writing the test as !(seconds > 0) also catches NaN, for which
            // every comparison is false.
            if (end == v || *end || !(seconds > 0) || seconds > 86400) return false;
            (a == "--duration" ? o->duration : o->wait) = seconds;
        } else if (a == "--out") {
            o->out = v;
        } else if (a == "--camera") {
            o->cameras.push_back(v);
        } else {
            return false;
        }
    }
    if (o->cameras.empty()) o->cameras = {"VYX HD Webcam", "VYX HD Camera"};
    return true;
}

// A friendly name given in UTF-8 as wide text; a malformed sequence becomes U+FFFD.
WString wide(const std::string& text) {
    WString out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many continuation bytes follow: 0xxxxxxx none, 110xxxxx one,
        // 1110xxxx two, 11110xxx three. Anything else, including a stray continuation byte, gives
        // -1 and is malformed.
        const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
        char32_t code = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
        // The sequence must end inside the text, otherwise the loop below would read past it.
        bool good = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; good && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            good = (next >> 6) == 0x2;
            // Each continuation byte adds six bits. C3 A9 starts with 3 and becomes (3 << 6) |
            // 0x29 = 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, values past Unicode's end and lone surrogates. C0 80 decodes to
        // 0, below the two-byte minimum of 0x80. Testing good first also keeps an extra of -1 from
        // indexing the table.
        if (good && (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) good = false;
        if (!good) {
            out.push_back(static_cast<WCHAR>(0xFFFD));
            // Only one byte is skipped, so decoding resumes at the next byte and a valid character
            // after a broken lead is not lost.
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            // Code points above 0xFFFF become a UTF-16 surrogate pair: for U+1F600 the offset
            // 0xF600 splits into 0x3D and 0x200, giving D83D DE00.
            out.push_back(static_cast<WCHAR>(0xD800 + ((code - 0x10000) >> 10)));
            out.push_back(static_cast<WCHAR>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<WCHAR>(code));
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// Letters and digits are kept in lower case and every other byte becomes a dash, so spaces and
// slashes cannot alter the path: "VYX HD Webcam" gives "vyx-hd-webcam.png".
std::string file_name(const std::string& camera) {
    std::string f;
    for (char c : camera) f += (std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-');
    return f + ".png";
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// 10, 20, 30, 40 gives 30.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// N samples enclose N - 1 intervals, so 301 samples over 10 s are 30 fps. The time is above zero
// only with two or more samples, which keeps the unsigned subtraction from wrapping.
double fps_of(const demo::CameraStats& s) {
    return s.seconds > 0 ? static_cast<double>(s.samples - 1) / s.seconds : 0.0;
}

struct Camera {
    std::string name;
    std::unique_ptr<demo::CameraSession> session;
    std::string why = "not found yet";
};

// A peak as text; the monitor reports -200 dBFS for a second of nothing but zeros.
std::string peak_text(double dbfs) {
    if (dbfs <= -200.0) return "all zero";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f dBFS", dbfs);
    return text;
}

std::string progress(const std::vector<Camera>& cameras, demo::AudioMonitor& audio, double elapsed) {
    char line[512];
    std::string text;
    std::snprintf(line, sizeof line, "[%5.1f s]", elapsed);
    text += line;
    for (const auto& c : cameras) {
        if (!c.session->is_open()) {
            text += " | " + c.name + ": waiting (" + c.why + ")";
            continue;
        }
        const demo::CameraStats s = c.session->stats();
        std::snprintf(line, sizeof line, " | %s: %llu frames %.1f fps", c.name.c_str(),
                      static_cast<unsigned long long>(s.samples), fps_of(s));
        text += line;
        if (!s.latency_ms.empty()) {
            std::snprintf(line, sizeof line, " latency %.0f ms", s.latency_ms.back());
            text += line;
        }
    }
    const demo::AudioMonitor::Level a = audio.level();
    if (!a.listening) {
        text += " | audio: not measured";
    } else {
        std::snprintf(line, sizeof line, " | audio: %s (%s)",
                      a.peak_dbfs > demo::AudioMonitor::kAudibleDbfs ? "playing" : "silent",
                      peak_text(a.peak_dbfs).c_str());
        text += line;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        usage(stderr);
        return 2;
    }
    if (FAILED(CoInitialize(nullptr))) {
        std::fprintf(stderr, "consumer: COM could not be initialised\n");
        return 1;
    }
    const bool tty = isatty(STDOUT_FILENO);
    std::vector<Camera> cameras;
    for (const auto& name : options.cameras)
        cameras.push_back({name, std::make_unique<demo::CameraSession>(wide(name))});
    demo::AudioMonitor audio;

    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> measuring;  // since the first camera delivered
    Clock::time_point next_report = start + std::chrono::seconds(1);
    for (;;) {
        const Clock::time_point now = Clock::now();
        for (auto& c : cameras) {
            if (c.session->is_open()) continue;
            if (std::chrono::duration<double>(now - start).count() < options.wait && c.session->try_open(&c.why)) {
                std::printf("%sconsumer: %s opened, %dx%d %s\n", tty ? "\r\033[K" : "", c.name.c_str(),
                            c.session->width(), c.session->height(), demo::layout_name(c.session->layout()));
                if (!measuring) measuring = now;
            }
        }
        // The run lasts `duration` from the first picture; a camera that is late gets less of it.
        if (measuring && std::chrono::duration<double>(now - *measuring).count() >= options.duration) break;
        if (!measuring && std::chrono::duration<double>(now - start).count() >= options.wait) break;
        if (now >= next_report) {
            const std::string line = progress(cameras, audio, std::chrono::duration<double>(now - start).count());
            std::printf(tty ? "\r\033[K%s" : "%s\n", line.c_str());
            std::fflush(stdout);
            next_report += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (tty) std::printf("\n");

    int failures = 0;
    for (auto& c : cameras) {
        c.session->close();
        if (!c.session->latest()) {
            std::printf("%s: no picture received (%s)\n", c.name.c_str(), c.why.c_str());
            ++failures;
            continue;
        }
        const demo::CameraStats s = c.session->stats();
        std::string latency = "latency not measurable (no time stamp in the picture)";
        if (!s.latency_ms.empty()) {
            char text[128];
            std::snprintf(text, sizeof text, "latency median %.0f ms (min %.0f, max %.0f)", median(s.latency_ms),
                          *std::min_element(s.latency_ms.begin(), s.latency_ms.end()),
                          *std::max_element(s.latency_ms.begin(), s.latency_ms.end()));
            latency = text;
        }
        std::printf("%s: %llu frames received (%llu new pictures) in %.1f s, %.1f fps, %dx%d %s, %s\n",
                    c.name.c_str(), static_cast<unsigned long long>(s.samples),
                    static_cast<unsigned long long>(s.new_pictures), s.seconds, fps_of(s), c.session->width(),
                    c.session->height(), demo::layout_name(c.session->layout()), latency.c_str());
        const std::string path = options.out + "/" + file_name(c.name);
        std::string error;
        if (demo::write_png(*c.session->latest(), path, &error)) {
            std::printf("%s: snapshot %s\n", c.name.c_str(), path.c_str());
        } else {
            std::printf("%s: snapshot failed: %s\n", c.name.c_str(), error.c_str());
            ++failures;
        }
    }
    const demo::AudioMonitor::Level a = audio.level();
    if (!a.listening)
        std::printf("audio: not measured (%s)\n", a.error.c_str());
    else
        std::printf("audio: %s on the default speaker (%.1f s of sound, last peak %s)\n",
                    a.audible_seconds > 0 ? "playing" : "silent", a.audible_seconds, peak_text(a.peak_dbfs).c_str());
    cameras.clear();
    CoUninitialize();
    return failures ? 1 : 0;
}
