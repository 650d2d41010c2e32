// Test-only extension module: reaches the `type` parser from Python. It takes ColorType from the
// `vyx` module (shared pybind11 registry) rather than registering it again.
#include <pybind11/pybind11.h>

#include "module/color_type.h"

namespace py = pybind11;

PYBIND11_MODULE(_vyx_testing, m) {
    py::module_::import("vyx");
    m.def(
        "parse_color_type",
        [](const py::object& type) { return static_cast<int>(parse_color_type(type)); },
        py::arg("type"));
}
