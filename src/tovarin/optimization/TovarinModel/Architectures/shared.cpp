// What the clause networks share: the hidden stack and their argument checks.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/TovarinModel/Architectures/parts.hpp"

namespace tovarin::architectures {
namespace {
using namespace bind;

// In custom mode nHiddens is one integer, the column count the user's module returns, and not a
// list of widths.
void check_custom(const ModuleGlobals& g, py::handle nHiddens, py::handle user_module, py::handle flag,
                  const ClauseNetTexts& texts) {
    // The caller enters this branch on the flag's truth value, so a flag such as 1 gets this far
    // and is turned down here for not being a bool.
    g.check(PyBool_Check(flag.ptr()), "use_custom_neural_module must be bool.");
    g.check(isinstance_of(user_module, g["nn"].attr("Module")), "custom_neural_module must be a torch.nn.Module.");
    g.check(is_positive_integer(nHiddens), texts.custom_width);
}

}  // namespace

// custom_neural_module is an indexable pair, the module at 0 and the flag at 1. The attributes are
// set before the checks run, so a failed check leaves a partly filled object behind its exception.
bool start_clause_net(const ModuleGlobals& g, py::handle self, py::handle nHiddens, py::handle input_dim,
                      py::handle numClauses, py::handle custom_neural_module, const ClauseNetTexts& texts) {
    g["nn"].attr("Module").attr("__init__")(self);
    py::object user_module = custom_neural_module[py::int_(0)];
    py::object flag = custom_neural_module[py::int_(1)];
    // Assigning a torch module to an attribute registers it as a submodule, so the user's
    // parameters appear in parameters() and state_dict().
    py::setattr(self, "custom_neural_module", user_module);
    py::setattr(self, "use_custom_neural_module", flag);
    py::setattr(self, "numClauses", numClauses);
    bool custom = py::bool_(flag);
    if (custom)
        check_custom(g, nHiddens, user_module, flag, texts);
    else
        check_hidden_widths(g, nHiddens, input_dim);
    // Checked last, so a bad width is reported before a bad clause count. The message text is
    // built even when the check passes.
    g.check(is_positive_integer(numClauses), cat(texts.clauses_prefix, numClauses));
    return custom;
}

// ModuleList is used because layers kept in a plain Python list would not be registered with the
// network and its optimizer would miss them.
void add_module_lists(const ModuleGlobals& g, py::handle self, std::initializer_list<const char*> names) {
    for (const char* name : names) py::setattr(self, name, g["nn"].attr("ModuleList")());
}

// Each layer's input width is the width before it. Widths [128, 64] with input_dim 20 give
// Linear(20, 128) with BatchNorm1d(128), then Linear(128, 64) with BatchNorm1d(64), and 64 is
// returned for the output layer.
py::object append_hidden_layers(const ModuleGlobals& g, py::handle self, py::handle widths, py::handle input_dim) {
    py::object nn = g["nn"];
    py::object layers = self.attr("layers"), bns = self.attr("bns");
    py::object previous = py::reinterpret_borrow<py::object>(input_dim);
    for (py::handle width : widths) {
        layers.attr("append")(nn.attr("Linear")(previous, width));
        bns.attr("append")(nn.attr("BatchNorm1d")(width));
        previous = py::reinterpret_borrow<py::object>(width);
    }
    return previous;
}

// zip stops at the shorter list, so layers and bns must stay equally long, as append_hidden_layers
// keeps them. With both empty, x comes back unchanged. In training mode BatchNorm1d refuses a
// batch of a single row.
py::object run_hidden_stack(const ModuleGlobals& g, py::handle self, py::object x) {
    py::object relu = g["F"].attr("relu");
    py::object pairs = builtin("zip")(self.attr("layers"), self.attr("bns"));
    for (py::handle pair : pairs) {
        py::tuple layer_and_norm = py::reinterpret_borrow<py::tuple>(pair);
        x = relu(layer_and_norm[1](layer_and_norm[0](x)));
    }
    return x;
}

// A custom module gets the raw instance rows and skips layers and bns. Its result has to have
// nHiddens columns, since the output layers are sized from that number.
py::object run_clause_hidden_part(const ModuleGlobals& g, py::handle self, py::object x) {
    if (py::bool_(self.attr("use_custom_neural_module"))) return self.attr("custom_neural_module")(x);
    return run_hidden_stack(g, self, std::move(x));
}

}  // namespace tovarin::architectures
