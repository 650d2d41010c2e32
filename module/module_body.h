// The body of the `vyx` module: everything it registers, in registration order.
#pragma once

#include <pybind11/pybind11.h>

void pybind11_init_vyx(pybind11::module_& m);
