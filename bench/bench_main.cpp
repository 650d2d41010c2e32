/*
 * Runs the registered benchmarks through a reporter that counts failures on their way to the
 * normal display, and turns that count into the exit code. main picks the display from the command
 * line, run_with builds the counting reporter around it, and the library calls back into
 * ReportRuns as results arrive. The helpers in vyxbench let a benchmark mark itself failed and
 * quote the end of a server's log in the message.
 */
#include "bench/bench_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vyxbench {

// This only marks the run; it does not leave the benchmark function, so callers return or break
// right after it.
void fail(benchmark::State& state, const std::string& message) {
    state.SkipWithError(message.c_str());
}

std::string log_tail_text(const std::string& text, int lines) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) all.push_back(line);
    std::string out;
    // Empty lines were dropped before counting. With 10 lines left and a limit of 8 the loop
    // starts at index 2; with fewer than the limit it starts at 0.
    for (size_t i = all.size() > size_t(lines) ? all.size() - size_t(lines) : 0; i < all.size(); ++i)
        out += (out.empty() ? "" : " | ") + all[i];
    return out.empty() ? "(empty log)" : out;
}

std::string log_tail(const std::string& path, int lines) {
    std::ifstream in(path);
    if (!in) return "(no log at " + path + ")";
    std::stringstream text;
    text << in.rdbuf();
    return log_tail_text(text.str(), lines);
}

}  // namespace vyxbench

namespace {

// Passes every run on to the chosen display and counts the failed ones.
template <class Display>
class Counting : public Display {
public:
    using Display::Display;
    // Counts first, then lets the display print the runs unchanged.
    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
        for (const auto& run : runs)
            if (run.error_occurred) ++failed;
        Display::ReportRuns(runs);
    }
    int failed = 0;
};

template <class Display, class... Options>
int run_with(Options... options) {
    Counting<Display> reporter(options...);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed) {
        std::fprintf(stderr, "%d benchmark(s) failed\n", reporter.failed);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The library keeps its display options to itself: read the two that choose the display.
    std::string format = "console", color = "auto";
    // Done before Initialize, which removes the options it recognises from argv. If an option is
    // repeated, the last one wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0) format = argv[i] + 19;
        if (std::strncmp(argv[i], "--benchmark_color=", 18) == 0) color = argv[i] + 18;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (format == "json") return run_with<benchmark::JSONReporter>();
    // In "auto" mode colour is used only when standard output is a terminal, so redirected output
    // stays plain.
    const bool colored = color == "true" || color == "yes" || (color == "auto" && isatty(STDOUT_FILENO));
    return run_with<benchmark::ConsoleReporter>(
        colored ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
}
