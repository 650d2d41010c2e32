#include "module/color_type.h"

#include <typeinfo>

namespace py = pybind11;

namespace {

constexpr const char* kBadValue = "type must be ColorType.RGB24(0) or ColorType.YUY2(1)";
constexpr const char* kBadType = "type must be a ColorType or int(0/1)";

// The value an instance that passed the isinstance test really holds, or null when it holds none:
// an instance made by __new__ alone never ran __init__ (pybind11 may even have allocated its
// storage lazily, uninitialised), and an object can claim the class through __class__ without
// having the layout at all.
const ColorType* held_value(py::handle obj, const py::detail::type_info* tinfo) {
    if (!PyType_IsSubtype(Py_TYPE(obj.ptr()), tinfo->type)) {
        return nullptr;
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    py::detail::value_and_holder vh = inst->get_value_and_holder(tinfo, /*throw_if_missing=*/false);
    if (!vh || !vh.holder_constructed()) {
        return nullptr;
    }
    return vh.value_ptr<ColorType>();
}

}  // namespace

ColorType parse_color_type(const py::handle& obj) {
    py::detail::type_info* tinfo = py::detail::get_type_info(typeid(ColorType), /*throw_if_missing=*/true);

    const int is_color_type = PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject*>(tinfo->type));
    if (is_color_type < 0) {
        throw py::error_already_set();
    }
    if (is_color_type == 1) {
        const ColorType* value = held_value(obj, tinfo);
        if (value != nullptr && (*value == ColorType::RGB24 || *value == ColorType::YUY2)) {
            return *value;
        }
        throw py::value_error(kBadValue);
    }

    if (PyLong_Check(obj.ptr())) {
        switch (obj.cast<std::int32_t>()) {  // cast_error when outside the 32-bit range
            case 0:
                return ColorType::RGB24;
            case 1:
                return ColorType::YUY2;
            default:
                throw py::value_error(kBadValue);
        }
    }

    throw py::type_error(kBadType);
}
