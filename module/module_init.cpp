/*
 * Provides the create and exec steps of a module around a dict kept in the interpreter's state
 * dictionary and keyed by module name. Create hands back the cached module or makes an empty one;
 * exec runs the body only when the name has no entry yet, then stores the module. An import
 * repeated after the module left sys.modules therefore yields the first module object again. The
 * cache helpers report failure by C++ exceptions, which the two steps turn into a Python error and
 * a failing return value.
 */
#include "module/module_init.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace vyx::module {

namespace {

// Key of the module cache in the interpreter's state dict: per interpreter by construction,
// unlike pybind11's internals, which one process shares across all interpreters.
constexpr const char* kCacheKey = "__vyx_module_cache__";

py::dict interpreter_state_dict() {
    // The returned dict is borrowed, and null comes without a Python error set, so the failure is
    // thrown as a C++ exception.
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr) {
        throw std::runtime_error("interpreter state dictionary is unavailable");
    }
    return py::reinterpret_borrow<py::dict>(state);
}

// The cache dict, or None when it was never made and `create` is false.
py::object module_cache(bool create) {
    py::dict state = interpreter_state_dict();
    PyObject* cache = PyDict_GetItemString(state.ptr(), kCacheKey);
    if (cache != nullptr) {
        if (!PyDict_Check(cache)) {
            throw std::runtime_error("module cache in the interpreter state is not a dict");
        }
        return py::reinterpret_borrow<py::object>(cache);
    }
    if (!create) {
        return py::none();
    }
    py::dict fresh;
    state[kCacheKey] = fresh;
    return fresh;
}

// New reference to the cached module, or a null object.
py::object cached_module(const py::str& name) {
    py::object cache = module_cache(false);
    if (cache.is_none()) {
        return {};
    }
    // Null means either a missing key or a failed lookup; only PyErr_Occurred tells them apart. A
    // missing key gives a null object, which callers test as false.
    PyObject* found = PyDict_GetItemWithError(cache.ptr(), name.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(found);
}

}  // namespace

bool require_main_interpreter(const char* module_name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        return true;
    }
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", module_name);
    return false;
}

void set_init_error() {
    try {
        // Rethrows the current exception to sort it by type. error_already_set derives from
        // std::exception, so its handler must come first to keep the Python error as the cause.
        throw;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "initialization failed");
    }
}

PyObject* create_cached_module(PyObject* spec, PyModuleDef*) {
    try {
        PyObject* raw_name = PyObject_GetAttrString(spec, "name");
        if (raw_name == nullptr) {
            // Only a missing attribute counts as a missing name; any other error raised by the
            // lookup reaches the importer unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return nullptr;
            }
            PyErr_Clear();
        }
        auto name = py::reinterpret_steal<py::object>(raw_name);
        if (!name || name.is_none()) {
            PyErr_SetString(PyExc_ImportError, "module spec is missing a name");
            return nullptr;
        }
        py::str key(name);
        if (py::object cached = cached_module(key)) {
            return cached.release().ptr();
        }
        return PyModule_NewObject(key.ptr());
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}

int exec_cached_module(PyObject* module, ModuleBody body) {
    try {
        py::detail::get_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        py::str key(m.attr("__spec__").attr("name"));
        // True when create returned the cached module. Running the body again would register the
        // same C++ types twice, which pybind11 refuses.
        if (cached_module(key)) {
            return 0;
        }
        body(m);
        // Stored only after the body has returned, so a body that throws leaves no entry and a
        // later import can run it again.
        module_cache(true)[key] = m;
        return 0;
    } catch (...) {
        set_init_error();
        return -1;
    }
}

}  // namespace vyx::module
