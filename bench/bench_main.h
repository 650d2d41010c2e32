// The entry point that every benchmark program shares: it runs the benchmarks as the library's own
// entry point does and exits non-zero when any of them failed (ended with SkipWithError), so that a
// benchmark whose servers did not come up fails instead of printing zeros.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace vyxbench {

// Ends the benchmark as failed with `message`, which the report shows; the program then exits 1.
void fail(benchmark::State& state, const std::string& message);

// The last `lines` lines of a text (a server's log), joined on one line, for a failure message.
std::string log_tail_text(const std::string& text, int lines = 8);
// The same of a file.
std::string log_tail(const std::string& path, int lines = 8);

}  // namespace vyxbench
