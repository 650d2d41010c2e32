/*
 * Checks the comparison of the Python version a module was built for with the one the interpreter
 * reports, and the exact text given on a mismatch. The cases run with "3.13" as the built version.
 */
#include "module/version_check.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using vyx::module::version_matches;
using vyx::module::version_mismatch_text;

struct VersionCase {
    const char* running;
    bool matches;
};

// Must stay in the namespace of VersionCase, where GoogleTest finds it by argument-dependent
// lookup; failures then show the version string.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << '"' << c.running << '"';
}

class VersionMatch : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionMatch, ComparesMajorMinorThenNonDigit) {
    EXPECT_EQ(version_matches("3.13", GetParam().running), GetParam().matches) << GetParam().running;
}

// After the prefix "3.13" the next character decides: a dot, space, letter or the end matches,
// while the 0 of "3.130" is a digit and makes it another minor version.
INSTANTIATE_TEST_SUITE_P(BuiltFor313, VersionMatch,
                         testing::Values(VersionCase{"3.13.0 (main, Oct  7 2024) [GCC 12.2.0]", true},
                                         VersionCase{"3.13.1", true},
                                         VersionCase{"3.13 ", true},
                                         VersionCase{"3.13", true},
                                         VersionCase{"3.13a", true},
                                         VersionCase{"3.12.7", false},
                                         VersionCase{"3.14.0", false},
                                         VersionCase{"3.130", false},
                                         VersionCase{"3.131", false},
                                         VersionCase{"3.1", false},
                                         VersionCase{"", false}));

TEST(VersionMismatchText, NamesBothVersions) {
    const char* running = "3.12.7 (main, Oct  1 2024, 08:52:12) [GCC 12.2.0]";
    EXPECT_EQ(version_mismatch_text("3.13", running),
              "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
              "version is incompatible: 3.12.7 (main, Oct  1 2024, 08:52:12) [GCC 12.2.0].");
}

}  // namespace
