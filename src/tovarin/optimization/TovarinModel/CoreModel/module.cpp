// tovarin.optimization.TovarinModel.CoreModel: the core surrogate model, the
// engine behind every learned model kind. It owns the two dataset
// linearizers, the proposal network and one inner clause-weight model, and
// trains, predicts, values and writes them as one model text.
#include "bind/classes.hpp"
#include "bind/module.hpp"
#include "tovarin/optimization/TovarinModel/CoreModel/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

TOVARIN_MODULE(CoreModel, m) {
    import_names(m, "tovarin.optimization.TovarinModel.BitModel2", {"BitModel2"});
    import_names(m, "tovarin.optimization.Finetuning.TuningNets", {"Finetuning"});
    import_as(m, "numpy", "np");
    import_as(m, "torch", "torch");
    import_as(m, "os", "os");
    import_as(m, "traceback", "traceback");
    import_names(m, "tovarin.optimization.Bounds", {"Dataset_Linearizer"});
    import_as(m, "json", "json");
    import_as(m, "tovarin.utils.PublicTools", "PublicTools");
    import_as(m, "pandas", "pd");
    import_names(m, "tovarin.optimization.TovarinModel.ProposalNet", {"ProposalNet"});
    import_names(m, "tovarin.utils.utils",
                 {"error", "assert_error", "info", "warning", "error_log", "xor_encrypt", "xor_decrypt"});

    ModuleGlobals g(m);
    py::object cls = make_class(m, "Model");
    tovarin::core_model::define_construction(cls, g);
    tovarin::core_model::define_model_text(cls, g);
    tovarin::core_model::define_training(cls, g);
    tovarin::core_model::define_prediction(cls, g);
}
