/*
 * Fills one Python module in two stages. Helper names and the aliases np, pd and requests are
 * bound into the module first; then three define functions add its public functions. These share
 * one ModuleGlobals, and the table functions look up np and pd through it each time they run.
 */
#include "bind/python/module.hpp"
#include "bind/python/globals.hpp"
#include "tovarin/utils/PublicTools/parts.hpp"

namespace py = pybind11;

TOVARIN_MODULE(PublicTools, m) {
    m.doc() = "Account tools and table helpers: listings and deletions of what the account stores on the maker's "
              "server, convert_to_pandas and categorical, and a desktop launcher of the graphical front end.";

    tovarin::bind::import_names(m, "tovarin.utils.utils",
                                {"assert_error", "error", "info", "IP", "encrypt", "get_id_and_date_encrypted",
                                 "check_response", "check_name"});
    tovarin::bind::import_as(m, "numpy", "np");
    tovarin::bind::import_as(m, "pandas", "pd");
    tovarin::bind::import_as(m, "requests", "requests");

    tovarin::bind::ModuleGlobals g(m);
    tovarin::public_tools::define_account(m, g);
    tovarin::public_tools::define_tables(m, g);
    tovarin::public_tools::define_launcher(m, g);
}
