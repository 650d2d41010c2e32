/*
 * Turns a WString into a Python str through CPython's UTF-16 decoder and reports failures as C++
 * exceptions.
 */
#include "module/wide_text.h"

#include <climits>
#include <stdexcept>

namespace py = pybind11;

namespace vyx::module {

pybind11::str decode_wide(const WString& units) {
    static_assert(sizeof(WCHAR) == 2, "wide strings hold UTF-16 code units");
    // Keeps the byte count passed below within Py_ssize_t, since a unit takes two bytes.
    if (units.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(WCHAR)) {
        throw std::length_error("wide string too long");
    }
    int byte_order = -1;  // little endian, no byte-order mark handling
    PyObject* text = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(units.data()),
                                           static_cast<Py_ssize_t>(units.size() * sizeof(WCHAR)),
                                           "strict", &byte_order);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    // The decoder returned a new reference, which the str takes over without another increment.
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace vyx::module
