/*
 * Builds Python classes at run time by calling type(name, bases, namespace) and adjusts pybind11
 * functions meant to serve as their methods.
 */
#include "bind/classes.hpp"

namespace tovarin::bind {

py::object make_class(py::module_& module, const char* name, py::tuple bases) {
    if (bases.empty()) bases = py::make_tuple(py::module_::import("builtins").attr("object"));
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = py::none();
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
    module.attr(name) = cls;
    return cls;
}

// pybind11 marks functions named __init__ as constructors and then expects self to be an instance
// of a bound C++ type.
void as_plain_method(py::handle method) {
    py::handle function = py::detail::get_function(method);
    py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()))->is_constructor = false;
}

}  // namespace tovarin::bind
