// Removing duplicate formats, on lists of equal formats next to lists of distinct ones of the
// same length (the baseline: every entry is kept); and listing a declared test camera with that
// many native formats, equal or distinct.
#include "capture/camera_enumeration.h"
#include "platform/mfapi.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// Distinct formats differ in size: even widths and heights, as the test cameras take them.
CameraFormat formatNumber(size_t i, bool equal) {
    if (equal) i = 0;
    return {static_cast<uint32_t>(2 * (i % 1000 + 1)), static_cast<uint32_t>(2 * (i / 1000 + 1)), 30,
            MFVideoFormat_NV12, WTEXT("NV12")};
}

void removeDuplicates(benchmark::State& state, bool equal) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<CameraFormat> listed;
    for (size_t i = 0; i < n; ++i) listed.push_back(formatNumber(i, equal));
    for (auto _ : state) {
        std::vector<CameraFormat> formats = listed;  // the copy is part of both variants
        remove_duplicate_formats(formats);
        benchmark::DoNotOptimize(formats.data());
        if (formats.size() != (equal ? 1u : n)) {
            state.SkipWithError("wrong number of formats kept");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
void distinctFormats(benchmark::State& state) { removeDuplicates(state, false); }
void equalFormats(benchmark::State& state) { removeDuplicates(state, true); }

// A configuration folder of the benchmark's own holding one test camera.
class CameraFolder {
public:
    CameraFolder() {
        char pattern[] = "/tmp/vyx-enumeration-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
        home_ = pattern;
        std::filesystem::create_directories(folder());
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    }
    ~CameraFolder() {
        unsetenv("XDG_CONFIG_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    std::filesystem::path folder() const { return std::filesystem::path(home_) / "vyx" / "test-cameras"; }

    void declare(size_t n, bool equal) const {
        std::ofstream out(folder() / "cam.json");
        out << R"({"name": "Many", "formats": [)";
        for (size_t i = 0; i < n; ++i) {
            const CameraFormat f = formatNumber(i, equal);
            out << (i ? "," : "") << R"({"subtype": "NV12", "width": )" << f.width << R"(, "height": )" << f.height
                << R"(, "fps": 30})";
        }
        out << "]}";
    }

private:
    std::string home_;
};

void listCamera(benchmark::State& state, bool equal) {
    const size_t n = static_cast<size_t>(state.range(0));
    CameraFolder home;
    home.declare(n, equal);
    MFStartup(MF_VERSION, MFSTARTUP_FULL);
    for (auto _ : state) {
        const auto cameras = enumerate_camera_devices();
        if (cameras.size() != 1 || cameras[0].formats.size() != (equal ? 1u : n)) {
            state.SkipWithError("the declared camera was not listed with its formats");
            break;
        }
    }
    MFShutdown();
}
void listDistinctFormats(benchmark::State& state) { listCamera(state, false); }
void listEqualFormats(benchmark::State& state) { listCamera(state, true); }

}  // namespace

BENCHMARK(distinctFormats)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(equalFormats)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(listDistinctFormats)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(listEqualFormats)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
