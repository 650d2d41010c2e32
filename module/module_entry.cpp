// Entry point of the `vyx` extension module and its exec step.
#include <Python.h>

#include "module/module_body.h"
#include "module/module_init.h"
#include "module/version_check.h"

namespace py = pybind11;

// "major.minor" of the Python the module was compiled for; a test build overrides it.
#ifndef VYX_PYTHON_BUILT_FOR
#define VYX_PYTHON_BUILT_FOR PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION)
#endif

namespace {

int pybind11_exec_vyx(PyObject* module) {
    return vyx::module::exec_cached_module(module, &pybind11_init_vyx);
}

PyModuleDef_Slot* module_slots() {
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(&vyx::module::create_cached_module)},
        {Py_mod_exec, reinterpret_cast<void*>(&pybind11_exec_vyx)},
#ifdef Py_mod_multiple_interpreters
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
        {0, nullptr},
    };
    return slots;
}

PyModuleDef* module_def() {
    static PyModuleDef def = {
        PyModuleDef_HEAD_INIT,
        "vyx",          // m_name
        nullptr,        // m_doc: the body sets __doc__
        0,              // m_size
        nullptr,        // m_methods
        module_slots(), // m_slots
        nullptr,        // m_traverse
        nullptr,        // m_clear
        nullptr,        // m_free
    };
    return &def;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_vyx() {
    const char* running = Py_GetVersion();
    if (!vyx::module::version_matches(VYX_PYTHON_BUILT_FOR, running)) {
        const std::string text = vyx::module::version_mismatch_text(VYX_PYTHON_BUILT_FOR, running);
        PyErr_SetString(PyExc_ImportError, text.c_str());
        return nullptr;
    }
    if (!vyx::module::require_main_interpreter("vyx")) {
        return nullptr;
    }
    try {
        py::detail::get_internals();
        return PyModuleDef_Init(module_def());
    } catch (...) {
        vyx::module::set_init_error();
        return nullptr;
    }
}
