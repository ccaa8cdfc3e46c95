// ProposalNet's constructor: the settings read from `params`, the compute
// device and the private checkpoint folder; a new object holds no network.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/store/log_folder.hpp"
#include "bind/learn/model_settings.hpp"
#include "tovarin/optimization/TovarinModel/ProposalNet/parts.hpp"

namespace tovarin::proposal {
using namespace tovarin::bind;

namespace {

// Gives a new model its fields straight on the Python object, then validates them by reading them
// back from it. Construction therefore has to store the output level and the settings before the
// checks run, and it makes the checkpoint folder only once they have passed. Values missing from
// the caller's dict fall back to the defaults passed here.
void read_settings(py::handle self, py::handle params) {
    py::object get = params.attr("get");
    read_setting(self, get, "nEpochs", py::int_(100));
    // The default list is built anew on each call, so two models never share one default list.
    read_setting(self, get, "nHiddens", py::list(py::make_tuple(128, 128, 128)));
    read_setting(self, get, "batchSize", py::int_(500));
    read_setting(self, get, "lr", py::float_(0.0013));
    read_setting(self, get, "val_freq", py::int_(20));
}

void check_settings(py::handle self, const ModuleGlobals& g) {
    auto at = [&](const char* name) { return py::object(self.attr(name)); };
    // With batches of one row, train_pass would skip every batch of a network that has entries in
    // bns, and nothing would be learned.
    g.check(integer_at_least(at("batchSize"), 2), "'batchSize' must be an integer >= 2");
    g.check(integer_at_least(at("nEpochs"), 1), "'nEpochs' must be an integer >= 1");
    g.check(float_above(at("lr"), 0.0), "'lr' must be a float > 0");
    g.check(is_output_level(at("verbose")), "'verbose' must be 0, 1 or 2");
    g.check(is_integer(at("val_freq")), "'val_freq' must be an integer");
    // The integer check comes first, so this ordering never meets a value such as a string, which
    // Python cannot order against 0.
    g.check(compare(at("val_freq"), py::int_(0), Py_GT), "'val_freq' must be > 0");
}

void construct(py::object self, const ModuleGlobals& g, py::object params, py::object key, py::object verbose) {
    py::setattr(self, "key", key);
    start_network_fields(g, self, params);
    py::setattr(self, "verbose", verbose);
    read_settings(self, params);
    py::setattr(self, "log_dir", draw_log_dir(g));
    py::setattr(self, kNetwork, py::none());
    check_settings(self, g);
    // Last on purpose: a setting that fails a check raises before this point.
    create_log_dir(g, self);
}

}  // namespace

void define_construction(py::handle cls, const ModuleGlobals& g) {
    // The lambda keeps its own copy of g, because the reference leads to a local of the module's
    // initialiser, which is gone when the method is called.
    add_method(cls, "__init__",
               [g](py::object self, py::object params, py::object key, py::object verbose) {
                   construct(self, g, params, key, verbose);
               },
               py::arg("params"), py::arg("key"), py::arg("verbose"),
               "Reads and checks the settings, starts with no network and makes the checkpoint folder log_dir.\n\n"
               "Args:\n"
               "    params (dict): the training settings, each with a default: nEpochs 100, nHiddens [128, 128,\n"
               "        128], batchSize 500, lr 0.0013, val_freq 20.\n"
               "    key (str): the account key, for failure records.\n"
               "    verbose (int): the output level, 0, 1 or 2.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a bad setting.");
}

}  // namespace tovarin::proposal
