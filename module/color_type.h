// Output frame layout chosen from Python, and the parser for the `type` argument of both
// `start` methods.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

// Passed unchanged as the format number of the virtual cameras: 0 is BGR24 bottom-up, 1 is NV12
// (named YUY2 for Python).
enum class ColorType : std::int32_t {
    RGB24 = 0,
    YUY2 = 1,
};

// Turns the Python `type` argument into a ColorType. Accepts an instance of the registered
// ColorType class (or a subclass) holding 0 or 1, or an int (bool included) equal to 0 or 1.
// Throws pybind11::value_error for any other value, pybind11::cast_error for an int outside the
// signed 32-bit range, pybind11::type_error for every other object. Must be called with the GIL
// held, after the module has registered ColorType.
ColorType parse_color_type(const pybind11::handle& obj);
