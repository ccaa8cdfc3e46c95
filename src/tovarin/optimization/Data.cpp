// Stand-in for the platform's user-front results module
// tovarin.optimization.Data. Data is what Model.optimize returns: the
// instance, the constants, the solutions found and, when measured, the
// solving time. Each class of the module has its own define_ function below.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Builds the class with its repr, constructor and plain getters. The methods that can fail through
// the module's globals, and get_p, are added to the same class afterwards by define_choice. Each
// method is a lambda that takes self as a Python object, so a run's state lives in ordinary
// instance attributes and can be read or replaced from Python.
void define_data(py::module_& m) {
    py::object cls = make_class(m, "Data");
    add_model_repr(cls, {shown_size("solutions", "list_of_x"), shown_attribute("objective_values"),
                         shown_attribute("chosen_idx")});
    cls.attr("__doc__") =
        "The result of one optimisation run (what Model.optimize returns).\n"
        "\n"
        "Attributes:\n"
        "    p: the instance.\n"
        "    c: the constants.\n"
        "    list_of_x (list): the solutions found, best first.\n"
        "    pyomo_values (list): the Pyomo objective value of each solution.\n"
        "    objective_values (list): the reference objective value of each solution.\n"
        "    solving_time: the seconds the solve took; only when measured.\n"
        "    chosen_idx: the index of the solution the user chose; None until set by the user.\n"
        "    rw_obj_value: the chosen solution's real-world objective value; None until set by the user.\n"
        "\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance of the run.\n"
        "    c (dict or None, default None): the constants of the run.\n"
        "    list_of_x (iterable of dict, default ()): the solutions found.\n"
        "    pyomo_values (iterable of float, default ()): the Pyomo objective value of each solution.\n"
        "    objective_values (iterable of float or None, default None): the reference objective value of each\n"
        "        solution; None copies pyomo_values.\n"
        "    solving_time (float or None, default None): seconds; None leaves the attribute unset.";
    add_method(
        cls, "__init__",
        [](py::object self, py::object p, py::object c, py::object list_of_x, py::object pyomo_values,
           py::object objective_values, py::object solving_time) {
            // The iterable is drained once into a list, because a generator could not be read a
            // second time for the objective_values fallback below.
            py::list values(builtin("list")(pyomo_values));
            // p is stored as given, without a copy or a check. An object lacking items() is
            // accepted here and fails later, when get_p reads it.
            py::setattr(self, "p", p);
            py::setattr(self, "c", c);
            // list() gives the run its own list, so later appends to the caller's list do not show
            // up here. The solution dicts inside stay shared with the caller.
            py::setattr(self, "list_of_x", builtin("list")(list_of_x));
            py::setattr(self, "pyomo_values", values);
            // None means "same as pyomo_values" but still makes a second list: with pyomo_values
            // (3.0, 5.0) both attributes hold [3.0, 5.0], and editing one leaves the other as it
            // was. An empty iterable is not None and is stored as an empty list.
            py::setattr(self, "objective_values",
                        objective_values.is_none() ? builtin("list")(values) : builtin("list")(objective_values));
            // A result without timing has no such attribute: readers fall
            // back to the time limit they asked for.
            if (!solving_time.is_none()) py::setattr(self, "solving_time", solving_time);
            // Set even though nothing is chosen yet: get_chosen_x reads this attribute and takes
            // None as "no choice".
            py::setattr(self, "chosen_idx", py::none());
            py::setattr(self, "rw_obj_value", py::none());
        },
        py::arg("p"), py::arg("c") = py::none(), py::arg("list_of_x") = py::tuple(),
        py::arg("pyomo_values") = py::tuple(), py::arg("objective_values") = py::none(),
        py::arg("solving_time") = py::none(),
        "Stores one run's result.\n"
        "\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance of the run.\n"
        "    c (dict or None, default None): the constants of the run.\n"
        "    list_of_x (iterable of dict, default ()): the solutions found, stored as a list.\n"
        "    pyomo_values (iterable of float, default ()): the Pyomo objective value of each solution.\n"
        "    objective_values (iterable of float or None, default None): the reference objective value of each\n"
        "        solution; None copies pyomo_values.\n"
        "    solving_time (float or None, default None): seconds; None leaves the attribute unset.");
    add_method(cls, "get_list_of_x", [](py::object self) { return self.attr("list_of_x"); },
               "The solutions found.\n"
               "\n"
               "Returns:\n"
               "    list of dict: the stored list itself, possibly empty.");
    add_method(cls, "get_c", [](py::object self) { return self.attr("c"); },
               "The constants of the run.\n"
               "\n"
               "Returns:\n"
               "    dict or None: the stored constants.");
}

// The instance as a new dict in its own order (a Series too); list values
// become arrays, every other value is the stored object itself.
py::dict instance_of(py::handle data) {
    py::dict p;
    py::object as_array = py::module_::import("numpy").attr("asarray");
    // items() exists on dicts and Series alike and yields (key, value) pairs for both. If a Series
    // repeats a label, the later value wins but keeps the first one's position.
    for (py::handle pair : data.attr("p").attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        // [1, 2] comes out as array([1, 2]), while a tuple or scalar passes through. An array
        // already in the instance is shared, so writing into it also changes the stored p. The
        // borrow gives both branches of the conditional the same type.
        p[kv[0]] = is_list(kv[1]) ? as_array(kv[1]) : py::reinterpret_borrow<py::object>(kv[1]);
    }
    return p;
}

// Adds the methods around the user's choice to the existing Data class. The lambdas that need g
// capture it by value, because they outlive the module initialiser that owns the original.
void define_choice(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "get_p", [](py::object self) { return instance_of(self); },
               "The instance of the run, as a new dict in its own order.\n"
               "\n"
               "Returns:\n"
               "    dict: list values become numpy arrays; every other value is the stored object itself.");
    add_method(
        cls, "set_chosen_idx",
        [g](py::object self, py::object i) {
            // Counted at call time, so the bound follows the current list_of_x. With 3 solutions
            // 0, 1 and 2 pass while 3 and -1 are refused; an empty list refuses every index.
            const py::int_ count(py::len(self.attr("list_of_x")));
            // The type test must come first: the short circuit keeps values such as strings away
            // from the ordering comparisons, which would raise a TypeError of their own instead of
            // the message below.
            if (!is_integer_not_bool(i) || compare(i, py::int_(0), Py_LT) || !compare(i, count, Py_LT)) {
                g.fail(cat("'chosen_idx' must be an int in [0, ", count, "), but got ", i));
                return;
            }
            // A numpy integer is stored as a plain Python int. Reached after the checks, so a
            // refused index leaves the earlier choice in place.
            py::setattr(self, "chosen_idx", py::int_(i));
        },
        py::arg("i"),
        "Marks solution i as the one the user chose.\n"
        "\n"
        "Args:\n"
        "    i (int): an index into list_of_x (an int or numpy integer, not a bool).\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"'chosen_idx' must be an int in [0, n), but got\n"
        "        ...\".");
    // float()'s own error passes before anything is stored.
    add_method(
        cls, "set_rw_obj_value",
        [](py::object self, py::object v) {
            // Independent of chosen_idx: a value can be stored before any choice, and choosing
            // another solution later does not reset it. Text such as "2.5" is stored as 2.5.
            py::setattr(self, "rw_obj_value", builtin("float")(v));
        },
        py::arg("v"),
        "Stores the real-world objective value of the chosen solution.\n"
        "\n"
        "Args:\n"
        "    v (float): the value; anything float() accepts.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    TypeError or ValueError: float() refuses v; nothing is stored.");
    add_method(cls, "get_chosen_x", [g](py::object self) -> py::object {
        py::object chosen = self.attr("chosen_idx");
        // Tested against None rather than for truth, since index 0 is a valid choice.
        if (chosen.is_none()) {
            g.fail("No solution has been chosen yet: call set_chosen_idx first.");
            return py::none();
        }
        // Returns the stored solution itself, not a copy. The range was checked when the index was
        // set, so a list shortened since then can raise an IndexError here.
        return self.attr("list_of_x")[chosen];
    },
    "The solution chosen with set_chosen_idx.\n"
    "\n"
    "Returns:\n"
    "    dict: that solution.\n"
    "\n"
    "Raises:\n"
    "    Exception: 'InternalErrorForwarding', after showing \"No solution has been chosen yet: call\n"
    "        set_chosen_idx first.\".");
}

// A table of rows, one per Data, with a 0..m-1 index; cells keep arrays.
py::object frame_of(const py::list& rows) {
    // Columns are the union of the rows' keys: rows {"a": 1} and {"b": 2} give columns a and b
    // with NaN in the gaps. No rows give an empty table.
    return py::module_::import("pandas").attr("DataFrame")(rows);
}

// Dataset keeps references to the Data objects and builds its tables anew on request, so a choice
// made after append is still seen by get_X.
void define_dataset(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_class(m, "Dataset");
    add_model_repr(cls, {shown_size("runs", "data")});
    cls.attr("__doc__") =
        "Optimisation runs with their chosen solutions, for fine-tuning: the list data of Data objects.\n"
        "\n"
        "get_P() and get_X() give the instances and the chosen solutions as two aligned tables.\n"
        "\n"
        "Attributes:\n"
        "    data (list): the Data objects, in the order appended.";
    add_method(cls, "__init__", [](py::object self) { py::setattr(self, "data", py::list()); },
               "Starts an empty collection.");
    add_method(
        cls, "append",
        [g](py::object self, py::object d) {
            // The Data class is looked up when append runs. Repeats are not filtered: a run
            // appended twice gives two rows in both tables.
            if (require(g, d, "data", ArgumentKind("a Data object", g["Data"]), AssertCall::on_refusal))
                self.attr("data").attr("append")(d);
        },
        py::arg("data"),
        "Adds one run, in call order.\n"
        "\n"
        "Args:\n"
        "    data (tovarin.optimization.Data.Data): the run; choose its solution before get_X is called.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"'data' must be a Data object, but got type\n"
        "        ...\".");
    add_method(cls, "get_P", [](py::object self) {
        py::list rows;
        // Walks data in the same order as get_X, which is what aligns the two tables; skipping or
        // sorting runs in one of them would break the pairing.
        for (py::handle d : self.attr("data")) rows.append(d.attr("get_p")());
        return frame_of(rows);
    },
    "The instance table: one row per run, from each run's get_p().\n"
    "\n"
    "Returns:\n"
    "    pandas.DataFrame: index 0 .. len(data) - 1; cells keep arrays.");
    add_method(cls, "get_X", [](py::object self) {
        py::list rows;
        // One run without a choice ends the whole call, so no partial table with shifted rows is
        // returned.
        for (py::handle d : self.attr("data")) rows.append(d.attr("get_chosen_x")());
        return frame_of(rows);
    },
    "The table of chosen solutions, aligned row by row with get_P().\n"
    "\n"
    "Returns:\n"
    "    pandas.DataFrame: one row per run, from each run's get_chosen_x().\n"
    "\n"
    "Raises:\n"
    "    Exception: 'InternalErrorForwarding' when a run has no chosen solution.");
}

}  // namespace

TOVARIN_MODULE(Data, m) {
    m.doc() = "Stand-in for the platform's user-front results: Data, the result of Model.optimize, with the "
              "solution a user chose and its real-world value, and Dataset, runs with their chosen solutions as "
              "tables.";
    import_names(m, "tovarin.utils.utils", {"assert_error"});
    ModuleGlobals g(m);
    define_data(m);
    // Must follow define_data, which creates the Data class fetched here from the module.
    define_choice(m.attr("Data"), g);
    define_dataset(m, g);
}
