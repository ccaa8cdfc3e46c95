// Shift roster of five employees over fourteen days: staffing instances, five
// employee preferences and their mean, and a data set that marks the
// preferred roster among the candidates of each optimised instance.
#include "bind/python/checks.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"

#include <array>

namespace py = pybind11;
using namespace tovarin;
using namespace pybind11::literals;

namespace {

// Scores rosters and builds the data that goes with them. generate_P draws staffing instances, and
// create_dataset has a model optimise each one, scores every candidate with team_preference and
// marks the highest. team_preference averages five employee scores, each computed from the
// schedule array, with employees 0, 1 and 3 also using the working-day counts. The functions call
// each other through Python names rather than directly in C++, so the names registered at the end
// must agree with the ones looked up here.
py::object schedule_of(py::handle x) { return x["schedule"]; }
py::object working_days(py::handle p) { return p["working_days_per_employee"]; }

// schedule[:, e], employee e's entries in day order.
py::object column(py::handle schedule, int e) {
    // The index is a (slice, int) tuple, so the schedule must be a two-dimensional numpy array; a
    // nested list would reject it.
    return schedule[py::make_tuple(py::slice(py::none(), py::none(), py::none()), e)];
}

// The longest run of consecutive entries == value (Python's ==, so 1.0 and
// True count as 1; 2 or NaN break a run of either kind).
py::int_ longest_run(py::handle arr, int value) {
    // For entries 1, 1, 0, 1, 1, 1 and value 1, current goes 1, 2, 0, 1, 2, 3 and longest ends at
    // 3. An empty column gives 0.
    long longest = 0, current = 0;
    const py::int_ target(value);
    for (py::handle day : arr) {
        if (bind::equals(day, target)) {
            ++current;
            // Updated while the run is still growing, so a run that lasts to the final day counts
            // without a check after the loop.
            if (current > longest) longest = current;
        } else {
            current = 0;
        }
    }
    return py::int_(longest);
}

py::object employee_0_preference(const bind::ModuleGlobals& g, py::object p, py::object x) {
    py::object schedule = schedule_of(x);
    py::object w = working_days(p);
    // With 0/1 entries the product is 1 just on days when both work, so its sum counts the shared
    // days.
    py::object product = column(schedule, 0) * column(schedule, 1);
    py::object days_together = bind::builtin("int")(g["np"].attr("sum")(product));
    // Four shared days with working days 5 and 8 give 4 / 5 = 0.8. The smaller count is the most
    // days the two could share, so the score stays within 1 while neither works more than their
    // count.
    return days_together / bind::builtin("min")(w[py::int_(0)], w[py::int_(1)]);
}

py::object employee_1_preference(py::object p, py::object x) {
    py::object schedule = schedule_of(x);
    py::object w = working_days(p);
    py::object max_block = longest_run(column(schedule, 1), 1);
    // A longest run of 3 in 6 working days gives 1 - 3 / 6 = 0.5. The divisor is the instance's
    // count, not the days found in the schedule, so a roster exceeding that count can push the
    // score below 0.
    return py::int_(1) - max_block / py::object(w[py::int_(1)]);
}

py::object employee_2_preference(py::object, py::object x) {
    py::object schedule = schedule_of(x);
    py::object weekend_workdays = py::int_(0);
    // Rows count from 0, so these are the sixth and seventh day of each of the two weeks. The
    // entries are added as they are, which counts days only for a 0/1 schedule.
    for (int day : {5, 6, 12, 13}) weekend_workdays = weekend_workdays + py::object(schedule[py::make_tuple(day, 2)]);
    // One weekend day worked gives 1 - 1 / 4 = 0.75; all four give 0.
    return py::int_(1) - weekend_workdays / py::float_(4.0);
}

py::object employee_3_preference(py::object p, py::object x) {
    py::object schedule = schedule_of(x);
    py::object w = working_days(p);
    py::object max_free_block = longest_run(column(schedule, 3), 0);
    // With 8 working days and a longest break of 3 days the result is 3 / (14 - 8) = 0.5. It stays
    // within 1 as long as the schedule gives employee 3 at least the working days of the instance.
    // Counts from generate_P are at most 9, which keeps the divisor at 5 or more.
    return max_free_block / (py::float_(14.0) - py::object(w[py::int_(3)]));
}

py::object employee_4_preference(const bind::ModuleGlobals& g, py::object, py::object x) {
    py::object schedule = schedule_of(x);
    const py::int_ one(1);
    py::object with_4 = bind::comparison(column(schedule, 4), one, Py_EQ);
    py::object with_0 = bind::comparison(column(schedule, 0), one, Py_EQ);
    py::object with_1 = bind::comparison(column(schedule, 1), one, Py_EQ);
    // The comparisons give boolean arrays, which & and | combine day by day. The "or" comes first,
    // so a day shared with both employee 0 and employee 1 counts once, not twice.
    py::object days_together = g["np"].attr("sum")(with_4 & (with_0 | with_1));
    // Seven shared days give 1 - 7 / 14 = 0.5.
    return py::int_(1) - days_together / py::float_(14.0);
}

py::object team_preference(const bind::ModuleGlobals& g, py::object p, py::object x) {
    // These strings are looked up in the module at each call and must equal the names registered
    // below; renaming a function means changing both places.
    static constexpr std::array<const char*, 5> kPreferences = {
        "employee_0_preference", "employee_1_preference", "employee_2_preference", "employee_3_preference",
        "employee_4_preference"};
    std::array<py::object, 5> prefs;
    for (std::size_t k = 0; k < prefs.size(); ++k) prefs[k] = g[kPreferences[k]](p, x);
    // The sum runs strictly from 0 to 4, since another order could change the last bits of the
    // floating-point result. Scores 0.8, 0.5, 0.75, 0.5 and 0.5 add up to 3.05, a mean of about
    // 0.61.
    py::object total = prefs[0];
    for (std::size_t k = 1; k < prefs.size(); ++k) total = total + prefs[k];
    return total / py::float_(5.0);
}

py::object generate_P(const bind::ModuleGlobals& g, py::object n) {
    py::list P;
    py::list days, workloads;
    for (int v : {1, 2, 3}) days.append(v);
    for (int v : {5, 6, 7, 8, 9}) workloads.append(v);
    // The condition counts accepted instances, not draws, so the number of passes is random. An n
    // of 0 or less returns the conversion of an empty list.
    while (bind::compare(py::int_(py::len(P)), n, Py_LT)) {
        py::object np = g["np"];
        // The minimums are drawn before the workloads; swapping the two calls would change what a
        // given numpy seed produces.
        py::object min_employees = np.attr("random").attr("choice")(days, "size"_a = 14);
        py::object working_days_per_employee = np.attr("random").attr("choice")(workloads, "size"_a = 5);
        py::dict p;
        p["min_employees"] = min_employees;
        p["working_days_per_employee"] = working_days_per_employee;
        // Both sums are whole numbers, so the strict comparison requires a surplus of at least 4.
        // Minimums adding up to 28 give a need of 31: workloads totalling 32 pass, while 31
        // discards both draws and starts again.
        py::object need = np.attr("sum")(min_employees) + py::int_(3);
        if (bind::compare(need, np.attr("sum")(working_days_per_employee), Py_LT)) P.append(p);
    }
    return g["convert_to_pandas"](P);
}

py::object create_dataset(const bind::ModuleGlobals& g, py::object model, py::object P_train) {
    model.attr("set_verbose")(0);
    // Declared outside the try block because it is returned after the verbosity has been set back.
    py::object dataset;
    // The caller's model speaks again however the loop ends.
    try {
        dataset = g["Dataset"]();
        const auto rows = static_cast<std::int64_t>(py::len(P_train));
        for (std::int64_t i = 0; i < rows; ++i) {
            // iloc selects by position, so a filtered or reordered table with gaps in its index
            // labels still works.
            py::object p = P_train.attr("iloc")[py::int_(i)];
            py::object data = model.attr("optimize")(p, "num_solutions"_a = 10);
            // A new list per row keeps positions in step with the candidate list, which is what
            // makes the argmax below a valid candidate index.
            py::list mean_prefs;
            for (py::handle x : data.attr("get_list_of_x")()) {
                // Fetched through the package path instead of g, so it depends on the tovarin name
                // bound at import below.
                py::object preference =
                    g["tovarin"].attr("Demos").attr("ShiftRoster").attr("team_preference");
                mean_prefs.append(preference(p, x));
            }
            // On a tie argmax takes the first candidate: scores 0.4, 0.6, 0.6 choose index 1. With
            // no candidates it raises ValueError, which leaves through the handler below.
            py::object best_solution = g["np"].attr("argmax")(mean_prefs);
            data.attr("set_chosen_idx")(best_solution);
            dataset.attr("append")(data);
        }
    } catch (py::error_already_set&) {
        model.attr("set_verbose")(1);
        // A bare throw passes on the same Python error, so the caller sees its original type and
        // traceback.
        throw;
    }
    // The handler covers just the failing path, so the normal one needs its own call.
    model.attr("set_verbose")(1);
    return dataset;
}

}  // namespace

TOVARIN_MODULE(ShiftRoster, m) {
    m.doc() = "Shift roster of five employees over fourteen days: staffing instances, five employee preferences "
              "and the team preference, and a data set marking the preferred roster of each optimised instance.";

    bind::import_as(m, "numpy", "np");
    // Supplies names used above but not defined in this module, such as Dataset and
    // convert_to_pandas.
    bind::star_import(m, "tovarin");
    bind::import_as(m, "tovarin", "tovarin");

    bind::ModuleGlobals g(m);
    m.def(
        "employee_0_preference",
        [g](py::object p, py::object x) { return employee_0_preference(g, p, x); }, py::arg("p"), py::arg("x"),
        "Employee 0's wish to work with employee 1: days together over the smaller of their working days.\n"
        "\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance; \"working_days_per_employee\" holds five working-day counts.\n"
        "    x (dict): the roster; x[\"schedule\"] is a 14 x 5 array of 0/1, days by employees.\n"
        "\n"
        "Returns:\n"
        "    float: the preference, higher is better.");
    // Registered by plain function pointer, as it needs nothing from the module; the functions
    // that look up names are wrapped in lambdas holding a copy of g.
    m.def("employee_1_preference", &employee_1_preference, py::arg("p"), py::arg("x"),
          "Employee 1's wish for short runs: 1 - its longest run of working days over its working days.\n"
          "\n"
          "Args:\n"
          "    p (dict or pandas.Series): the instance; \"working_days_per_employee\" holds five working-day\n"
          "        counts.\n"
          "    x (dict): the roster; x[\"schedule\"] is a 14 x 5 array of 0/1, days by employees.\n"
          "\n"
          "Returns:\n"
          "    float: the preference, higher is better.");
    m.def("employee_2_preference", &employee_2_preference, py::arg("p"), py::arg("x"),
          "Employee 2's wish for free weekends: 1 - its working days among days 5, 6, 12, 13, over 4.\n"
          "\n"
          "Args:\n"
          "    p (dict or pandas.Series): the instance; not read.\n"
          "    x (dict): the roster; x[\"schedule\"] is a 14 x 5 array of 0/1, days by employees.\n"
          "\n"
          "Returns:\n"
          "    float: the preference, higher is better.");
    m.def("employee_3_preference", &employee_3_preference, py::arg("p"), py::arg("x"),
          "Employee 3's wish for long breaks: its longest run of free days over its free days.\n"
          "\n"
          "Args:\n"
          "    p (dict or pandas.Series): the instance; \"working_days_per_employee\" holds five working-day\n"
          "        counts.\n"
          "    x (dict): the roster; x[\"schedule\"] is a 14 x 5 array of 0/1, days by employees.\n"
          "\n"
          "Returns:\n"
          "    float: the preference, higher is better.");
    m.def(
        "employee_4_preference",
        [g](py::object p, py::object x) { return employee_4_preference(g, p, x); }, py::arg("p"), py::arg("x"),
        "Employee 4's wish to work apart: 1 - the days it works with employee 0 or 1, over 14.\n"
        "\n"
        "Args:\n"
        "    p (dict or pandas.Series): the instance; not read.\n"
        "    x (dict): the roster; x[\"schedule\"] is a 14 x 5 array of 0/1, days by employees.\n"
        "\n"
        "Returns:\n"
        "    float: the preference, higher is better.");
    // Both create_dataset and outside callers reach the function by this name.
    m.def(
        "team_preference", [g](py::object p, py::object x) { return team_preference(g, p, x); }, py::arg("p"),
        py::arg("x"),
            "The team's preference: the mean of the five employee preferences, added in order 0 to 4.\n"
            "\n"
            "Args:\n"
            "    p (dict or pandas.Series): the instance; \"working_days_per_employee\" holds five working-day\n"
            "        counts.\n"
            "    x (dict): the roster; x[\"schedule\"] is a 14 x 5 array of 0/1, days by employees.\n"
            "\n"
            "Returns:\n"
            "    float: the preference, higher is better.");
    m.def(
        "generate_P", [g](py::object n) { return generate_P(g, n); }, py::arg("n"),
        "Random staffing instances of five employees over fourteen days.\n"
        "\n"
        "Each instance has daily minimums of 1 to 3 staff (\"min_employees\", 14 entries) and 5 to 9 working days\n"
        "per employee (\"working_days_per_employee\", 5 entries); draws from numpy's global generator go on until n\n"
        "instances leave a slack of at least 4 staff-days.\n"
        "\n"
        "Args:\n"
        "    n (int): the number of instances.\n"
        "\n"
        "Returns:\n"
        "    pandas.DataFrame: n rows, through convert_to_pandas.");
    m.def(
        "create_dataset", [g](py::object model, py::object P_train) { return create_dataset(g, model, P_train); },
        py::arg("model"), py::arg("P_train"),
        "A data set of optimised rosters, each marked with the candidate of highest team preference.\n"
        "\n"
        "Optimises each row of P_train with model (up to 10 candidates) and chooses the candidate of the highest\n"
        "team_preference. The model is quiet (verbose 0) meanwhile and set to verbose 1 afterwards, also when an\n"
        "error ends the loop.\n"
        "\n"
        "Args:\n"
        "    model (tovarin.optimization.Model.Model): a compiled user-front model.\n"
        "    P_train (pandas.DataFrame): instances as generate_P gives them.\n"
        "\n"
        "Returns:\n"
        "    tovarin.optimization.Data.Dataset: one result per row of P_train.\n"
        "\n"
        "Raises:\n"
        "    Errors of the model pass through unchanged.");
}
