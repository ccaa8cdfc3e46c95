// tovarin.optimization.TovarinModel.Saving: SavingJob, the keeper of the best
// epoch of one training run of the clause-weight model. It remembers the
// lowest validation value accepted so far and has the model save itself at
// each new lowest value.
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/globals.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

bool is_plain_or_numpy_number(py::handle value) {
    return is_number(value) || is_np_integer(value) || is_np_floating(value);
}

void define_saving_job(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_class(m, "SavingJob");
    add_method(cls, "__init__",
               [g](py::object self, py::object model, py::object obj_function, py::object output_dim_encoded,
                   py::object num_reasoning_cycles, py::object dataset_linearizer_full) {
                   py::setattr(self, "model", model);
                   py::setattr(self, "dataset_linearizer_full", dataset_linearizer_full);
                   py::setattr(self, "best_value_val", g["np"].attr("inf"));
                   py::setattr(self, "obj_function", obj_function);
                   py::object clauses = g["helper_function1"](output_dim_encoded, num_reasoning_cycles);
                   py::setattr(self, "all_clauses", g["np"].attr("asarray")(clauses));
               },
               py::arg("model"), py::arg("obj_function"), py::arg("output_dim_encoded"),
               py::arg("num_reasoning_cycles"), py::arg("dataset_linearizer_full"));
    add_method(cls, "update",
               [g](py::object self, py::object value_val) {
                   g.check(is_plain_or_numpy_number(value_val),
                           cat("'value_val' must be a number, but got type ", type_text(value_val)));
                   if (!compare(value_val, self.attr("best_value_val"), Py_LT)) return false;
                   py::setattr(self, "best_value_val", py::float_(value_val));
                   self.attr("model").attr("save")();
                   return true;
               },
               py::arg("value_val"));
}

}  // namespace

TOVARIN_MODULE(Saving, m) {
    py::options options;
    options.disable_function_signatures();

    import_as(m, "numpy", "np");
    import_as(m, "torch", "torch");
    import_as(m, "traceback", "traceback");
    import_names(m, "tovarin.utils.utils",
                 {"error", "get_value", "assert_error", "warning", "log", "error_log", "helper_function1"});

    ModuleGlobals g(m);
    define_saving_job(m, g);
}
