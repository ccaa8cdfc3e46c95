#include "bind/python/classes.hpp"

namespace tovarin::bind {

py::object make_unlisted_class(py::handle module_name, const char* name, py::tuple bases) {
    if (bases.empty()) bases = py::make_tuple(builtin("object"));
    py::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = name;
    ns["__doc__"] = py::none();
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
}

py::object make_class(py::module_& module, const char* name, py::tuple bases) {
    py::object cls = make_unlisted_class(module.attr("__name__"), name, bases);
    module.attr(name) = cls;
    return cls;
}

void as_plain_method(py::handle method) {
    py::handle function = py::detail::get_function(method);
    py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()))->is_constructor = false;
}

}  // namespace tovarin::bind
