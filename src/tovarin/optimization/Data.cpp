// Stand-in for the platform's user-front results module
// tovarin.optimization.Data. Data is what Model.optimize returns: the
// instance, the constants, the solutions found and, when measured, the
// solving time. Each class of the module has its own define_ function below.
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/globals.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

void define_data(py::module_& m) {
    py::object cls = make_class(m, "Data");
    add_method(
        cls, "__init__",
        [](py::object self, py::object p, py::object c, py::object list_of_x, py::object pyomo_values,
           py::object objective_values, py::object solving_time) {
            py::list values(py::module_::import("builtins").attr("list")(pyomo_values));
            py::setattr(self, "p", p);
            py::setattr(self, "c", c);
            py::setattr(self, "list_of_x", py::module_::import("builtins").attr("list")(list_of_x));
            py::setattr(self, "pyomo_values", values);
            py::setattr(self, "objective_values", objective_values.is_none()
                                                      ? py::module_::import("builtins").attr("list")(values)
                                                      : py::module_::import("builtins").attr("list")(objective_values));
            // A result without timing has no such attribute: readers fall
            // back to the time limit they asked for.
            if (!solving_time.is_none()) py::setattr(self, "solving_time", solving_time);
            py::setattr(self, "chosen_idx", py::none());
            py::setattr(self, "rw_obj_value", py::none());
        },
        py::arg("p"), py::arg("c") = py::none(), py::arg("list_of_x") = py::tuple(),
        py::arg("pyomo_values") = py::tuple(), py::arg("objective_values") = py::none(),
        py::arg("solving_time") = py::none());
    add_method(cls, "get_list_of_x", [](py::object self) { return self.attr("list_of_x"); });
    add_method(cls, "get_c", [](py::object self) { return self.attr("c"); });
}

// The instance as a new dict in its own order (a Series too); list values
// become arrays, every other value is the stored object itself.
py::dict instance_of(py::handle data) {
    py::dict p;
    py::object as_array = py::module_::import("numpy").attr("asarray");
    for (py::handle pair : data.attr("p").attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        p[kv[0]] = is_list(kv[1]) ? as_array(kv[1]) : py::reinterpret_borrow<py::object>(kv[1]);
    }
    return p;
}

void define_choice(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "get_p", [](py::object self) { return instance_of(self); });
    add_method(
        cls, "set_chosen_idx",
        [g](py::object self, py::object i) {
            const py::int_ count(py::len(self.attr("list_of_x")));
            const bool whole = (is_int(i) && !PyBool_Check(i.ptr())) || is_np_integer(i);
            if (!whole || compare(i, py::int_(0), Py_LT) || !compare(i, count, Py_LT)) {
                g.fail(cat("'chosen_idx' must be an int in [0, ", count, "), but got ", i));
                return;
            }
            py::setattr(self, "chosen_idx", py::int_(i));
        },
        py::arg("i"));
    // float()'s own error passes before anything is stored.
    add_method(
        cls, "set_rw_obj_value",
        [](py::object self, py::object v) {
            py::setattr(self, "rw_obj_value", py::module_::import("builtins").attr("float")(v));
        },
        py::arg("v"));
    add_method(cls, "get_chosen_x", [g](py::object self) -> py::object {
        py::object chosen = self.attr("chosen_idx");
        if (chosen.is_none()) {
            g.fail("No solution has been chosen yet: call set_chosen_idx first.");
            return py::none();
        }
        return self.attr("list_of_x")[chosen];
    });
}

// A table of rows, one per Data, with a 0..m-1 index; cells keep arrays.
py::object frame_of(const py::list& rows) {
    return py::module_::import("pandas").attr("DataFrame")(rows);
}

void define_dataset(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_class(m, "Dataset");
    add_method(cls, "__init__", [](py::object self) { py::setattr(self, "data", py::list()); });
    add_method(
        cls, "append",
        [g](py::object self, py::object d) {
            if (!isinstance_of(d, g["Data"])) {
                g.fail(cat("'data' must be a Data object, but got type ", type_text(d)));
                return;
            }
            self.attr("data").attr("append")(d);
        },
        py::arg("d"));
    add_method(cls, "get_P", [](py::object self) {
        py::list rows;
        for (py::handle d : self.attr("data")) rows.append(d.attr("get_p")());
        return frame_of(rows);
    });
    add_method(cls, "get_X", [](py::object self) {
        py::list rows;
        for (py::handle d : self.attr("data")) rows.append(d.attr("get_chosen_x")());
        return frame_of(rows);
    });
}

}  // namespace

TOVARIN_MODULE(Data, m) {
    m.doc() = "Stand-in for the platform's user-front results: Data, the result of Model.optimize, with the "
              "solution a user chose and its real-world value, and Dataset, runs with their chosen solutions as "
              "tables.";
    import_names(m, "tovarin.utils.utils", {"assert_error"});
    ModuleGlobals g(m);
    define_data(m);
    define_choice(m.attr("Data"), g);
    define_dataset(m, g);
}
