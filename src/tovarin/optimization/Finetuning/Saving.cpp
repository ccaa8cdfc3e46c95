// Stand-in for the platform's tovarin.optimization.Finetuning.Saving: the
// keeper of the best epoch of one preference training. It remembers the
// lowest value it was told and has the model save itself at each new lowest
// value. It is not TovarinModel.Saving's keeper, which evaluates the model
// itself; the two share nothing but the name.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"

#include <limits>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// True exactly when the model was just stored; a failing save leaves the
// best value as it was.
bool update(const ModuleGlobals& g, py::handle self, py::handle value) {
    require(g, value, "value", kind::any_number);
    if (!compare(value, self.attr("best_value"), Py_LT)) return false;
    self.attr("model").attr("save")();
    py::setattr(self, "best_value", py::float_(py::reinterpret_borrow<py::object>(value)));
    return true;
}

void define_saving_job(py::module_& m, const ModuleGlobals& g) {
    py::object cls = make_class(m, "SavingJob");
    add_model_repr(cls, {shown_attribute("model"), shown_attribute("best_value")});
    cls.attr("__doc__") =
        "Stand-in keeper of the best epoch of one preference training.\n"
        "\n"
        "It remembers the lowest value it was told (best_value) and has the model save itself at each new lowest\n"
        "value.\n"
        "\n"
        "Args:\n"
        "    model (object): the model under training; it must offer save().\n"
        "\n"
        "Attributes:\n"
        "    model (object): the model under training.\n"
        "    best_value (float): the lowest value told so far; inf at first.";
    add_method(cls, "__init__",
               [](py::object self, py::object model) {
                   py::setattr(self, "model", model);
                   py::setattr(self, "best_value", py::float_(std::numeric_limits<double>::infinity()));
               },
               py::arg("model"),
               "Starts with best_value = inf.\n"
               "\n"
               "Args:\n"
               "    model (object): the model under training; it must offer save().");
    add_method(cls, "update", [g](py::object self, py::object value) { return update(g, self, value); },
               py::arg("value"),
               "Reports one epoch's value; a new lowest value has the model save itself.\n"
               "\n"
               "Args:\n"
               "    value (int or float): the epoch's value, lower is better.\n"
               "\n"
               "Returns:\n"
               "    bool: True exactly when the model was just saved; best_value then holds the value as a float.\n"
               "\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing \"'value' must be a number, but got type\n"
               "        ...\".\n"
               "    Errors of model.save() pass through; best_value is then unchanged.");
}

}  // namespace

TOVARIN_MODULE(Saving, m) {
    m.doc() = "Stand-in for the platform's best-epoch keeper of preference training: SavingJob(model) has the "
              "model save itself whenever update() is given a new lowest value.";

    import_names(m, "tovarin.utils.utils", {"assert_error"});
    ModuleGlobals g(m);
    define_saving_job(m, g);
}
