// Finetuning's constructor: the settings read from `params`, the empty
// learning state and the private checkpoint folder.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/store/log_folder.hpp"
#include "bind/learn/model_settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Finetuning/TuningNets/parts.hpp"

namespace tovarin::tuning {
using namespace tovarin::bind;

namespace {

// Two passes, so that a width of the wrong type is never compared.
bool is_width_list(py::handle widths) {
    // Any non-list, a tuple included, is refused here. An empty list passes both loops and counts
    // as valid. [32, "a"] fails in the first loop, before "a" could meet the comparison with 0,
    // and [32, 0] fails in the second.
    if (!is_list(widths)) return false;
    for (py::handle width : widths)
        if (!is_integer(width)) return false;
    for (py::handle width : widths)
        if (!compare(width, py::int_(0), Py_GT)) return false;
    return true;
}

void read_settings(py::handle self, py::handle params) {
    // The bound method is looked up once and handed to every read_setting call, so params needs a
    // `get`; an object without one raises AttributeError here.
    py::object get = params.attr("get");
    read_setting(self, get, "nEpochs", py::int_(100));
    // Converting a one-element tuple gives the list [32]. It is built anew on each call, so
    // changing the default widths of one object cannot alter those of another.
    read_setting(self, get, "nHiddens", py::list(py::make_tuple(32)));
    read_setting(self, get, "batchSize", py::int_(500));
    read_setting(self, get, "lr", py::float_(0.001));
    read_setting(self, get, "val_freq", py::int_(10));
}

void set_empty_state(py::handle self) {
    py::setattr(self, "num_categories", py::int_(2));
    for (const char* name : {"offset", "output_dim_encoded", "numClauses"}) py::setattr(self, name, py::int_(0));
    // None is the mark of a model without a network: to_string refuses to write a text while it
    // stands. build_network replaces it.
    py::setattr(self, kNetwork, py::none());
    py::setattr(self, "Q", py::none());
}

void check_settings(py::handle self, const ModuleGlobals& g) {
    // Returns an owning reference, so the value stays alive while the checks use it.
    auto at = [&](const char* name) { return py::object(self.attr(name)); };
    py::object is_const = at("is_const"), val_freq = at("val_freq");
    require(g, is_const, "is_const", kind::bool_);
    g.check(integer_at_least(at("batchSize"), 2), "'batchSize' must be an integer >= 2");
    g.check(float_above(at("lr"), 0.0), "'lr' must be a float > 0");
    // Type and sign are checked apart, so a val_freq that is no integer is reported as such before
    // it is compared with 0.
    g.check(is_integer(val_freq), "'val_freq' must be an integer");
    g.check(compare(val_freq, py::int_(0), Py_GT), "'val_freq' must be > 0");
    g.check(integer_at_least(at("num_reasoning_cycles"), 1), "'num_reasoning_cycles' must be an integer >= 1");
    // Checked for both network kinds, although build_network passes the widths on only when
    // is_const is false.
    g.check(is_width_list(at("nHiddens")), "'nHiddens' must be a list of integers > 0");
}

// Puts arguments and settings on self first and validates them there, so check_settings sees the
// values later methods will read, whether they came from the caller or from a default.
void construct(py::handle self, const ModuleGlobals& g, py::handle params, py::handle key, py::handle verbose,
               py::handle num_reasoning_cycles, py::handle is_const, py::handle maximize) {
    py::setattr(self, "key", key);
    py::setattr(self, "verbose", verbose);
    py::setattr(self, "num_reasoning_cycles", num_reasoning_cycles);
    py::setattr(self, "is_const", is_const);
    py::setattr(self, "maximize", maximize);
    start_network_fields(g, self, params);
    read_settings(self, params);
    py::setattr(self, "output_type", py::str("binary"));
    py::setattr(self, "log_dir", draw_log_dir(g));
    set_empty_state(self);
    // Must follow read_settings and the assignments above, because it reads its values back from
    // self. It must also precede create_log_dir, so that a rejected setting ends construction
    // before the folder is made.
    check_settings(self, g);
    create_log_dir(g, self);
}

}  // namespace

void define_construction(py::handle cls, const ModuleGlobals& g) {
    // None of the six arguments has a default; only the entries inside params do. The closure
    // holds its own copy of g, since it is called long after this function has returned.
    add_method(cls, "__init__",
               [g](py::object self, py::object params, py::object key, py::object verbose,
                   py::object num_reasoning_cycles, py::object is_const, py::object maximize) {
                   construct(self, g, params, key, verbose, num_reasoning_cycles, is_const, maximize);
               },
               py::arg("params"), py::arg("key"), py::arg("verbose"), py::arg("num_reasoning_cycles"),
               py::arg("is_const"), py::arg("maximize"),
               "Reads the settings, starts with no network and makes the checkpoint folder log_dir.\n\n"
               "Args:\n"
               "    params (dict): the training settings, each with a default: nEpochs (100), nHiddens ([32]),\n"
               "        batchSize (500), lr (0.001), val_freq (10).\n"
               "    key (str): the account key, for failure records.\n"
               "    verbose (int): the output level.\n"
               "    num_reasoning_cycles (int): the literals per clause, >= 1.\n"
               "    is_const (bool): one weight vector for all instances, else weights per instance.\n"
               "    maximize (bool): whether the objective is maximised.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a bad setting.");
}

}  // namespace tovarin::tuning
