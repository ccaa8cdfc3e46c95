// tovarin.optimization.User.Interface: the end user's facade over one trained
// user-front model, and its .tovarin_interface file.
#include "bind/python/classes.hpp"
#include "bind/python/module.hpp"
#include "bind/python/model_repr.hpp"
#include "tovarin/optimization/User/Interface/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

// Runs when Python first imports the module. It puts the imported names into the module, builds
// one lookup object over them, makes the class, and lets define_file and define_operations attach
// the methods to it. Those methods fetch what they need by name while they run, for instance
// g["pickle"] in save, so a name imported here must keep the spelling used there.
TOVARIN_MODULE(Interface, m) {
    m.doc() = "The end user's facade over one user-front model: solutions with the solver's pool parameters, "
              "reports, temporary model variants made from requests in natural language, and the "
              ".tovarin_interface file. An interface file nests model texts; their captured sources run at "
              "the next solve, so load only files you trust like code.";

    import_names(m, "tovarin.utils.utils", {"assert_error", "info", "error_log"});
    for (const char* name : {"copy", "json", "os", "traceback", "pickle"}) import_as(m, name, name);
    import_names(m, "tovarin.optimization.User.Report", {"ReportCreator"});
    // The module itself is kept as well as some of its functions, because the methods read the
    // attributes error and IP from it when they need them.
    import_as(m, "tovarin.utils.utils", "utils");
    import_as(m, "pandas", "pd");
    import_names(m, "tovarin.optimization.Model", {"Model"});

    // This object ends with the module's setup; the method lambdas capture copies of it, which
    // stay alive with them.
    ModuleGlobals g(m);
    py::object cls = make_class(m, "Interface");
    // The repr is given the user name and the model only, so the account key is not part of it.
    add_model_repr(cls, {shown_attribute("user_name"), shown_attribute("model")});
    cls.attr("__doc__") =
        "The end user's facade over one user-front model, saved as a .tovarin_interface file.\n"
        "\n"
        "It gets solutions with reports, makes temporary model variants from requests in natural language and\n"
        "passes questions on to the model.\n"
        "\n"
        "The constructor, save and load end the program (SystemExit) after showing a failure; get_solutions,\n"
        "adjust_model and ask return the traceback text of a failure instead of raising it.\n"
        "\n"
        "Args:\n"
        "    key (str): the account key; never written to the interface file.\n"
        "    model (tovarin.optimization.Model.Model or None, default None): the main model.\n"
        "    user_name (str, default \"anonymous\"): the user's name, for the reports.\n"
        "\n"
        "Attributes:\n"
        "    model (tovarin.optimization.Model.Model or None): the main model.\n"
        "    temp_model (tovarin.optimization.Model.Model or None): the active variant.\n"
        "    user_name (str): the user's name.\n"
        "    reportCreator (tovarin.optimization.User.Report.ReportCreator): the report creator.\n"
        "    list_of_temp_models (dict): name -> (model text, request) of each variant.\n"
        "    default_num_solutions (int): the number of solutions the front end asks for (3).\n"
        "    default_poolgap (float): the front end's pool gap (10.0).\n"
        "    list_of_explanations (list): the front end's explanations.\n"
        "    params (dict): the front end's settings (language, date format, uploads, ...).";
    // Both calls add to the same class. Methods from one part reach those of the other through the
    // object at call time, as get_solutions does with get_model.
    tovarin::interface::define_file(cls, g);
    tovarin::interface::define_operations(cls, g);
}
