// Interpreter version test of the module entry. Kept free of Python headers so the rule can be
// checked against any pair of version strings.
#pragma once

#include <cstring>
#include <string>

namespace vyx::module {

// True when `running` (a Py_GetVersion() string) begins with `built_for` ("major.minor") and the
// character after it is not a decimal digit, so "3.13.1" and "3.13 ..." match "3.13" but
// "3.130" does not. The end of the string counts as a non-digit.
inline bool version_matches(const char* built_for, const char* running) {
    const std::size_t len = std::strlen(built_for);
    if (std::strncmp(running, built_for, len) != 0) {
        return false;
    }
    const char next = running[len];
    return next < '0' || next > '9';
}

// The ImportError text for an interpreter that fails version_matches().
inline std::string version_mismatch_text(const char* built_for, const char* running) {
    return std::string("Python version mismatch: module was compiled for Python ") + built_for +
           ", but the interpreter version is incompatible: " + running + ".";
}

}  // namespace vyx::module
