// Shared pieces of the capture engine's tests and benchmarks: declared test cameras in a
// configuration folder of the test's own and the engine's console output read while it runs.
#pragma once

#include "capture/py_video_capture.h"
#include "platform/mfapi.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {

inline WString wide(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

// A configuration folder of this process's own ($XDG_CONFIG_HOME), where test cameras are
// declared; removed at the end.
class ConfigHome {
public:
    ConfigHome() {
        char pattern[] = "/tmp/vyx-capture-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        std::filesystem::create_directories(cameras());
    }
    ~ConfigHome() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path cameras() const { return std::filesystem::path(dir_) / "vyx" / "test-cameras"; }
    const std::string& path() const { return dir_; }

    // Declares camera `file` (its link is "test:" + file unless the JSON names one).
    void declare(const std::string& file, const std::string& json) const {
        std::ofstream(cameras() / (file + ".json")) << json;
    }
    void remove(const std::string& file) const { std::filesystem::remove(cameras() / (file + ".json")); }

private:
    std::string dir_;
};

// Standard output redirected into a file while the object lives; text() has everything the
// process printed so far.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char pattern[] = "/tmp/vyx-capture-out-XXXXXX";
        fd_ = mkstemp(pattern);
        path_ = pattern;
        saved_ = dup(STDOUT_FILENO);
        dup2(fd_, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        // gtest reports failures on standard output too: show what was held back.
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- standard output ---\n%s", text().c_str());
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(fd_);
        unlink(path_.c_str());
    }
    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t count(const std::string& line) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
        return n;
    }
    // Waits up to `limit` seconds for `line` to have been printed `times` times.
    bool waitFor(const std::string& line, double limit, size_t times = 1) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        while (std::chrono::steady_clock::now() < until) {
            if (count(line) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return count(line) >= times;
    }

private:
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

template <typename F>
bool eventually(F condition, double limit) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Threads of this process.
inline size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A camera file: formats as (subtype, width, height, fps) and optional extra JSON members.
struct Format {
    std::string subtype;
    int width, height, fps;
};
inline std::string cameraJson(const std::string& name, const std::vector<Format>& formats, int pattern = 0,
                              const std::string& extra = "") {
    std::string json = "{\"name\": \"" + name + "\", \"link\": \"test:" + name + "\", \"pattern\": " +
                       std::to_string(pattern) + ", \"formats\": [";
    for (size_t i = 0; i < formats.size(); ++i) {
        const auto& f = formats[i];
        json += (i ? ", " : "") + std::string("{\"subtype\": \"") + f.subtype + "\", \"width\": " +
                std::to_string(f.width) + ", \"height\": " + std::to_string(f.height) + ", \"fps\": [" +
                std::to_string(f.fps) + ", 1]}";
    }
    json += "]";
    if (!extra.empty()) json += ", " + extra;
    return json + "}";
}

// A sample holding `bytes` in one memory buffer, or no buffer at all.
inline IMFSample* sampleOf(const std::vector<uint8_t>& bytes, bool withBuffer = true) {
    IMFSample* sample = nullptr;
    MFCreateSample(&sample);
    if (!withBuffer) return sample;
    IMFMediaBuffer* buffer = nullptr;
    MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size() ? bytes.size() : 1), &buffer);
    BYTE* data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    std::copy(bytes.begin(), bytes.end(), data);
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
    sample->AddBuffer(buffer);
    buffer->Release();
    return sample;
}

}  // namespace enginetest
