// Multi-phase initialisation for a pybind11 module: the create and exec slots and a
// per-interpreter cache that makes the module body run at most once in each interpreter.
#pragma once

#include <pybind11/pybind11.h>

namespace vyx::module {

using ModuleBody = void (*)(pybind11::module_&);

// True in the main interpreter; false with ImportError set in any other. pybind11's shared state
// is process-wide and bound to the interpreter that made it, so its classes must never be handed
// to a sub-interpreter, including one whose host ignores the module's declaration.
bool require_main_interpreter(const char* module_name);

// Create slot: the cached module for spec.name in this interpreter, or a new empty module.
PyObject* create_cached_module(PyObject* spec, PyModuleDef* def);

// Exec step: runs `body` on `module` unless this interpreter's cache already holds a module under
// its __spec__.name, then caches it. Returns 0, or -1 with ImportError set.
int exec_cached_module(PyObject* module, ModuleBody body);

// Turns the exception in flight into the ImportError of a failed initialisation: a Python error
// becomes "initialization failed" with that error as cause and context, any other exception
// ImportError with its text. Call only from a catch block.
void set_init_error();

}  // namespace vyx::module
