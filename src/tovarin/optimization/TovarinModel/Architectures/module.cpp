/*
 * Fills the Architectures Python module: torch, numpy and the helper names become module globals,
 * then one ModuleGlobals over the module goes to three define calls, each named for a network.
 */
#include "bind/python/module.hpp"
#include "tovarin/optimization/TovarinModel/Architectures/parts.hpp"

namespace py = pybind11;

TOVARIN_MODULE(Architectures, m) {
    tovarin::bind::import_as(m, "torch", "torch");
    tovarin::bind::import_as(m, "numpy", "np");
    tovarin::bind::import_as(m, "torch.nn", "nn");
    tovarin::bind::import_as(m, "torch.nn.functional", "F");
    tovarin::bind::import_names(m, "tovarin.utils.utils", {"assert_error"});

    tovarin::bind::ModuleGlobals g(m);
    tovarin::architectures::define_clause_net(m, g);
    tovarin::architectures::define_wide_clause_net(m, g);
    tovarin::architectures::define_proposal_net(m, g);
}
