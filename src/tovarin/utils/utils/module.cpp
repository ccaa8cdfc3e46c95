// Stand-in for the platform's shared utility module tovarin.utils.utils. It
// gives the system what it asks of that module and reaches no service.
#include "bind/python/module.hpp"
#include "tovarin/utils/utils/parts.hpp"

namespace py = pybind11;

TOVARIN_MODULE(utils, m) {
    m.doc() = "Stand-in for the platform's shared utility module: checks, messages, status output, "
              "local failure records, clause arrays, solution values, text scrambling, the server host and "
              "the protection and checks of account requests, and prompts to the language-model service that "
              "TOVARIN_LLM_URL names, and the check of metric code. It reaches no other service.";
    tovarin::utils::define_messages(m);
    tovarin::utils::define_account(m);
    tovarin::utils::define_clauses(m);
    tovarin::utils::define_scrambling(m);
    tovarin::utils::define_valuation(m);
    tovarin::utils::define_prompts(m);
    tovarin::utils::define_metric_code(m);
}
