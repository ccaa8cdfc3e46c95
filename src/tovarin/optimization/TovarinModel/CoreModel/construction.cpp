// Model's constructor: the stored arguments, the two empty linearizers and
// the two parts built from the caller's own params dict.
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/guard.hpp"
#include "bind/model_settings.hpp"
#include "bind/settings.hpp"
#include "bind/text.hpp"
#include "tovarin/optimization/TovarinModel/CoreModel/parts.hpp"

namespace tovarin::core_model {
using namespace tovarin::bind;

std::string failure_message(const char* what) {
    return cat(what, " failed. Please contact ", settings::support_address);
}

py::object inner_model(const ModuleGlobals& g, py::handle mode, py::handle params, py::handle key, py::handle verbose,
                       py::handle maximize) {
    // (literals per clause, constant network) of the preference modes 0..3.
    static constexpr struct {
        int mode;
        int literals;
        bool is_const;
    } kPreferenceModes[] = {{0, 1, true}, {1, 2, true}, {2, 1, false}, {3, 2, false}};
    for (const auto& entry : kPreferenceModes)
        if (equals(mode, py::int_(entry.mode)))
            return g["Finetuning"](params, key, verbose, py::int_(entry.literals), py::bool_(entry.is_const),
                                   maximize);
    if (equals(mode, py::int_(-1))) return g["BitModel2"](params, key, verbose);
    g.error(cat("'finetuning_mode' value of ", mode, " is not supported."));
    // A patched error may return; nothing is built then.
    return py::none();
}

bool has_preference_network(const ModuleGlobals& g, py::handle self) {
    return isinstance_of(self.attr("tovarinModel"), g["Finetuning"]);
}

namespace {

py::object setting(py::handle params, const char* name, py::object fallback) {
    return params.attr("get")(name, fallback);
}

void construct(py::object self, const ModuleGlobals& g, py::object objective, py::object c, py::object params,
               py::object key, py::object verbose, py::object mode, py::object maximize) {
    check_params_dict(g, params);
    py::setattr(self, "python_objective_function", objective);
    py::setattr(self, "c", c);
    py::setattr(self, "key", key);
    py::setattr(self, "verbose", verbose);
    py::setattr(self, "finetuning_mode", mode);
    py::setattr(self, "maximize", maximize);
    py::setattr(self, "train_val_split", setting(params, "train_val_split", py::float_(0.95)));
    py::setattr(self, "dataset_linearizer", g["Dataset_Linearizer"]());
    py::setattr(self, "dataset_linearizer_full", g["Dataset_Linearizer"]());
    py::setattr(self, "binary_only", py::bool_(false));
    py::setattr(self, "intraBatchOptimization", setting(params, "intraBatchOptimization", py::none()));
    py::setattr(self, "proposal_net", g["ProposalNet"](params, key, verbose));
    py::setattr(self, "tovarinModel", inner_model(g, mode, params, key, verbose, maximize));
}

}  // namespace

void define_construction(py::handle cls, const ModuleGlobals& g) {
    add_method(
        cls, "__init__",
        [g](py::object self, py::object objective, py::object c, py::object params, py::object key,
            py::object verbose, py::object mode, py::object maximize) {
            guarded(g, key, failure_message("Init"), OnInterrupt::end_process, [&] {
                construct(self, g, objective, c, params, key, verbose, mode, maximize);
                return py::none();
            });
        },
        py::arg("python_objective_function"), py::arg("c"), py::arg("params"), py::arg("key"), py::arg("verbose"),
        py::arg("finetuning_mode") = -1, py::arg("maximize") = true);
}

}  // namespace tovarin::core_model
