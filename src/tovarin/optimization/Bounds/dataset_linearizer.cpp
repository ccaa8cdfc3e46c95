// Dataset_Linearizer: the common layout of instance and solution tables for
// the learning core, with per-element type codes, declared and empirical
// bounds, and its text form nested in every saved model.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/store/staging.hpp"
#include "bind/python/text.hpp"
#include "core/empirical_bounds.hpp"
#include "tovarin/optimization/Bounds/linearizer.hpp"

#include <algorithm>
#include <limits>

namespace tovarin::bounds {
using namespace tovarin::bind;

namespace {

// These names serve as attribute names, as keys of the JSON text and, behind get_, as method
// names, so renaming one changes all three. A new entry must also be filled in compile and in
// load_dataset_fields, which set the fields one by one.
constexpr const char* kListFields[] = {"minimum_bounds", "maximum_bounds", "minimum_bounds_empirical",
                                       "maximum_bounds_empirical", "variable_types"};

// None marks a field that neither compile nor load_from_string has filled yet; the selection alone
// starts as an empty list.
void init_dataset_linearizer(py::object self) {
    self.attr("linearizer_P") = py::none();
    self.attr("linearizer_X") = py::none();
    self.attr("p_vars_finetuning") = py::list();
    for (const char* field : kListFields) self.attr(field) = py::none();
}

// ---- compile ----

// Row i of P as to_dict("records") gives it: every cell in its own column's
// type (an int column stays int beside a float column).
py::object row_as_dict(py::handle P, Py_ssize_t i) {
    // compile asks for row 0, so an empty P ends here with the IndexError of iloc. The slice below
    // would give an empty frame instead, and the failure would come from the list index.
    if (i >= static_cast<Py_ssize_t>(py::len(P))) return P.attr("iloc")[py::int_(i)];  // pandas' out-of-range error
    // A slice of one row is still a DataFrame. Taking iloc[i] would give a Series with one common
    // dtype, in which an int 3 beside a 0.5 becomes 3.0.
    py::object slice = P.attr("iloc")[py::slice(i, i + 1, 1)];
    return py::list(slice.attr("to_dict")("records"))[0];
}

// The selection of instance columns, checked; nothing is stored yet.
py::list resolve_selection(const ModuleGlobals& g, py::handle P, py::object selection) {
    // None and an empty list both select every column, in the order of P.
    if (selection.is_none() || compare(selection, py::list(), Py_EQ)) return py::list(P.attr("columns"));
    // A lone name is wrapped, as the loops below would otherwise walk through its letters.
    if (is_str(selection)) selection = py::make_tuple(selection);
    bool strings = is_list(selection) || is_tuple(selection);
    if (strings)
        for (py::handle name : selection) strings = strings && is_str(name);
    if (!strings) g.fail("'p_vars_finetuning' must be a list of strings");
    py::object columns = P.attr("columns");
    // One message covers any number of unknown names, so the loop ends at the first.
    for (py::handle name : selection)
        if (!columns.contains(name)) {
            g.fail("All p_vars_finetuning must be columns in P");
            break;
        }
    // A tuple becomes a list here, while a list is passed on as the same object and not copied.
    return py::list(selection);
}

// Gives the absent names sorted and joined, or an empty string when X has them all, which is what
// compile tests. With x, b and a declared and only x in X, the result is "a, b".
std::string missing_columns(py::handle X, const py::list& variable_order) {
    py::object columns = X.attr("columns");
    py::list missing;
    for (py::handle name : variable_order)
        if (!columns.contains(name)) missing.append(name);
    if (missing.empty()) return {};
    return py::str(", ").attr("join")(builtin("sorted")(missing)).cast<std::string>();
}

// One variable's declaration merged over the rows of P. Type and bounds must be the same in each
// row that declares it, whereas the element count may vary, and the largest is kept.
struct VariableInfo {
    py::object name, vtype, vmin, vmax;
    Py_ssize_t max_count;
};

// Asks the objective for every row's variables and merges their declarations.
std::vector<VariableInfo> merged_declarations(const ModuleGlobals& g, py::handle objective, py::handle c,
                                              py::handle P, const py::list& variable_order) {
    std::vector<VariableInfo> infos;
    py::list records(P.attr("to_dict")("records"));
    for (py::handle p : records) {
        py::object declared = objective.attr("get_decision_vars")(p, c);
        // List equality includes the order, and it has to: variable_order fixes which flat
        // positions belong to which variable.
        if (!compare(declared.attr("get_var_names")(), variable_order, Py_EQ))
            g.fail("All problem instances must define the same decision variables");
        for (const VarEntry& e : read_entries(declared)) {
            const Py_ssize_t count = element_count(e.shape);
            auto known = std::find_if(infos.begin(), infos.end(),
                                      [&](const VariableInfo& info) { return compare(info.name, e.name, Py_EQ); });
            // The first row that declares a variable sets its type and bounds, and later rows are
            // held to them.
            if (known == infos.end()) {
                infos.push_back({e.name, e.vtype, e.vmin, e.vmax, count});
                continue;
            }
            if (compare(known->vtype, e.vtype, Py_NE) || compare(known->vmin, e.vmin, Py_NE) ||
                compare(known->vmax, e.vmax, Py_NE))
                g.fail(cat("Bounds/type mismatch for variable '", e.name, "'"));
            // Counts of 3, 5 and 4 in three rows leave 5, so the flat layout has room for the
            // longest row.
            known->max_count = std::max(known->max_count, count);
        }
    }
    return infos;
}

// Spreads one field over the flat width, in the order of variable_order so that it lines up with
// the columns of X_lin. With a of one element and minimum 0, and b of three elements and minimum
// -1, vmin gives 0, -1, -1, -1. The member pointer lets one loop serve vmin, vmax and vtype.
py::list repeated(const std::vector<VariableInfo>& infos, const py::list& variable_order,
                  py::object VariableInfo::*item) {
    py::list out;
    for (py::handle name : variable_order) {
        auto info = std::find_if(infos.begin(), infos.end(),
                                 [&](const VariableInfo& i) { return compare(i.name, name, Py_EQ); });
        // A name without a declaration adds no entries; the width check in compile then compares
        // the shorter list with X_lin.
        if (info == infos.end()) continue;
        for (Py_ssize_t k = 0; k < info->max_count; ++k) out.append((*info).*item);
    }
    return out;
}

// Per column of X_lin, the observed range widened by a tenth, kept inside
// the declared bounds; a column no row holds keeps its declared bounds.
std::pair<py::list, py::list> empirical_bounds(const ModuleGlobals& g, py::handle X_lin, py::handle X_mask,
                                               const py::list& minimum, const py::list& maximum) {
    py::array values = contiguous<double>(X_lin);
    py::array present = presence_flags(X_mask);
    // The loop over raw pointers relies on these shapes, so they are tested first. One column per
    // bound lets the same j index ranges, minimum and maximum.
    if (values.ndim() != 2 || present.ndim() != 2 || values.shape(0) != present.shape(0) ||
        values.shape(1) != present.shape(1) || values.shape(1) != static_cast<py::ssize_t>(py::len(minimum)))
        raise(PyExc_ValueError, "X_lin and X_mask must be matrices of one shape, one column per bound");
    // Both pointers reach into values and present, which must stay alive until the ranges are
    // computed. The work done without the GIL may use only these pointers and plain numbers, no
    // Python objects.
    const auto* data = static_cast<const double*>(values.data());
    const auto* flags = static_cast<const std::uint8_t*>(present.data());
    const py::ssize_t rows = values.shape(0), cols = values.shape(1);
    // One compare per value of X_lin.
    const std::vector<core::ObservedRange> ranges =
        run_without_gil(double(rows) * cols, [&] { return core::widened_ranges(data, flags, rows, cols); });
    // numpy float64 scalars, as numpy's own min and max would give them.
    py::array_t<double> lo_values(cols), hi_values(cols);
    for (py::ssize_t j = 0; j < cols; ++j) {
        lo_values.mutable_at(j) = ranges[static_cast<std::size_t>(j)].lo;
        hi_values.mutable_at(j) = ranges[static_cast<std::size_t>(j)].hi;
    }
    py::list lows, highs;
    for (py::ssize_t j = 0; j < cols; ++j) {
        py::object declared_min = minimum[static_cast<std::size_t>(j)];
        py::object declared_max = maximum[static_cast<std::size_t>(j)];
        py::object lo = declared_min, hi = declared_max;
        if (ranges[static_cast<std::size_t>(j)].observed) {
            lo = lo_values[py::int_(j)];
            hi = hi_values[py::int_(j)];
        }
        // Cuts the widened range back to the declared one. With 1 to 13 observed after widening
        // and 0 to 12.5 declared, lows gets 1 and highs gets 12.5. Where a declared bound wins,
        // the object from the declaration is kept and not a numpy scalar.
        lows.append(compare(declared_min, lo, Py_GT) ? declared_min : lo);
        highs.append(compare(declared_max, hi, Py_LT) ? declared_max : hi);
    }
    return {lows, highs};
}

// Checks the input, fits both layouts, then merges the declarations and derives the lists.
// Attributes are stored as each stage ends, so after an exception from a later stage the object
// must not be used until a compile or load succeeds.
py::tuple compile(const ModuleGlobals& g, py::object self, py::object objective, py::object c, py::object P,
                  py::object X, py::object selection) {
    py::object DataFrame = g["pd"].attr("DataFrame");
    if (!is_dict(c)) g.fail("'c' must be a dict");
    if (!isinstance_of(P, DataFrame)) g.fail("'P' must be a pandas DataFrame");
    if (!isinstance_of(X, DataFrame)) g.fail("'X' must be a pandas DataFrame");
    // The first row settles the names and their order; merged_declarations later holds the other
    // rows to it. It needs the type checks above, since row_as_dict calls pandas methods on P.
    py::list variable_order(objective.attr("get_decision_vars")(row_as_dict(P, 0), c).attr("get_var_names")());
    std::string missing = missing_columns(X, variable_order);
    if (!missing.empty()) g.fail("Column(s) missing from X: " + missing);
    // Selecting by variable_order drops columns that are no decision variables and puts the rest
    // in declaration order, so that flat position j means the same element in X_lin and in the
    // bounds.
    py::object X_narrow = X[variable_order];
    py::list selected = resolve_selection(g, P, selection);

    // The first write to self; the checks up to here raise without touching it.
    self.attr("p_vars_finetuning") = selected;
    py::object Linearizer = g["Linearizer"];
    py::object linearizer_P = Linearizer();
    self.attr("linearizer_P") = linearizer_P;
    linearizer_P.attr("compile")(P[selected]);
    py::object linearizer_X = Linearizer();
    self.attr("linearizer_X") = linearizer_X;
    linearizer_X.attr("compile")(X_narrow);
    // The first item holds the values and the second the presence mask, one row per row of the
    // table.
    py::tuple instance = linearizer_P.attr("get_linearized_D")();
    py::tuple solution = linearizer_X.attr("get_linearized_D")();
    py::object X_lin = solution[0], X_mask = solution[1];

    std::vector<VariableInfo> infos = merged_declarations(g, objective, c, P, variable_order);
    py::list minimum = repeated(infos, variable_order, &VariableInfo::vmin);
    py::list maximum = repeated(infos, variable_order, &VariableInfo::vmax);
    self.attr("minimum_bounds") = minimum;
    self.attr("maximum_bounds") = maximum;
    self.attr("variable_types") = repeated(infos, variable_order, &VariableInfo::vtype);
    // The two widths are found independently: one from the data in X, the other from the largest
    // declared element counts. A list of 6 bounds against 5 columns is refused, because position j
    // would no longer name one element in both.
    if (!compare(py::int_(py::len(minimum)), X_lin.attr("shape")[py::int_(1)], Py_EQ))
        g.fail("Bounds length does not match X_lin width");
    // The declared lists are passed in because they cap the observed ranges and stand in for
    // columns without data.
    auto [lows, highs] = empirical_bounds(g, X_lin, X_mask, minimum, maximum);
    self.attr("minimum_bounds_empirical") = lows;
    self.attr("maximum_bounds_empirical") = highs;
    return py::make_tuple(instance[0], instance[1], X_lin, X_mask);
}

// ---- single rows ----

py::tuple linearize_p(const ModuleGlobals& g, py::object self, py::object p) {
    // A Series is turned into a dict so that both forms share the lookup by column name below.
    if (isinstance_of(p, g["pd"].attr("Series"))) p = p.attr("to_dict")();
    if (!is_dict(p)) g.fail(cat("'p' must be dict or Series, got ", type_text(p)));
    // Picks the compiled columns in their compiled order. Further entries of p are ignored, and a
    // selected column that p lacks raises KeyError.
    py::dict selected;
    for (py::handle name : self.attr("p_vars_finetuning")) selected[name] = p[name];
    return self.attr("linearizer_P").attr("linearize")(selected);
}

// A zero of every variable's canonical form: the mask depends on the shapes
// alone, and zeros exist for any bounds. A variable of one element takes the
// form the training solutions gave it: a number, or an array of one element
// (a shape-1 variable is declared as a number but often stored as such).
py::dict zero_solution(const ModuleGlobals& g, py::handle declared, py::handle ranks) {
    py::object zeros = g["np"].attr("zeros");
    py::dict x;
    for (const VarEntry& e : read_entries(declared)) {
        const bool single = element_count(e.shape) == 1;
        // None stands for a variable whose rank the solution layout does not record; the branches
        // below then go by the declared shape.
        py::object rank = ranks.contains(e.name) ? py::object(ranks[e.name]) : py::none();
        // A single element declared with shape 1 but stored in training with rank 2 becomes
        // zeros((1, 1)); with rank 0 it falls through to the plain number.
        if (single && is_int(rank) && !equals(rank, py::int_(0))) {
            // A tuple made by size starts with unset slots, so each must be filled before the
            // tuple is passed to Python code.
            py::tuple ones(py::int_(rank).cast<Py_ssize_t>());
            for (std::size_t axis = 0; axis < ones.size(); ++axis) ones[axis] = py::int_(1);
            x[e.name] = zeros(ones);
        } else if (single && (is_int(e.shape) || !rank.is_none())) {
            // Reached with a recorded rank of 0, or with an int shape and no recorded rank.
            x[e.name] = py::int_(0);
        } else {
            // Takes the declared shape as it is: for several elements, and for a single one in a
            // tuple shape such as (1,) without a recorded rank.
            x[e.name] = zeros(e.shape);
        }
    }
    return x;
}

// Sends an all-zero solution through linearize_x and keeps only the mask, so the mask follows the
// same rules as that of a real solution and needs no solve. linearizer_X must be filled first, by
// compile or by a load.
py::object x_mask(const ModuleGlobals& g, py::object self, py::object p, py::object c, py::object objective) {
    py::object declared = objective.attr("get_decision_vars")(p, c);
    py::object ranks = self.attr("linearizer_X").attr("dim_counts");
    py::tuple linearized = self.attr("linearize_x")(zero_solution(g, declared, ranks));
    return linearized[1];
}

// ---- text form ----

py::str dataset_text(const ModuleGlobals& g, py::object self) {
    // Each linearizer's own text is parsed and nested as JSON objects; putting the text in
    // directly would give an escaped string within the JSON.
    py::object loads = g["orjson"].attr("loads");
    py::object instance = loads(self.attr("linearizer_P").attr("to_string")().attr("encode")("utf-8"));
    py::object solution = loads(self.attr("linearizer_X").attr("to_string")().attr("encode")("utf-8"));
    py::dict top;
    top["p_vars_finetuning"] = self.attr("p_vars_finetuning");
    for (const char* field : kListFields) top[field] = self.attr(field);
    // loaded_linearizer looks the two layouts up under these same keys, P and X.
    top["P"] = instance;
    top["X"] = solution;
    return dumps_json(g, top);
}

// An infinite bound is written as null; it comes back as the infinity it was.
py::object with_infinities(py::object value, double infinity) {
    // A field that is None, as before compile, passes through unchanged. Since null does not tell
    // the sign, the caller supplies it: with negative infinity, the list 0, null, 2 becomes 0,
    // -inf, 2.
    if (!is_list(value)) return value;
    py::float_ replacement(infinity);
    // Borrowed and not copied, so the replacement happens within the parsed list itself.
    py::list items = py::reinterpret_borrow<py::list>(value);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].is_none()) items[i] = replacement;
    return items;
}

// Turns the nested object back into text, because load_from_string takes text. The value returned
// by that call is what gets stored, not the Linearizer() it was called on.
py::object loaded_linearizer(const ModuleGlobals& g, py::handle parsed, const char* key) {
    py::object text = g["orjson"].attr("dumps")(parsed[key]).attr("decode")("utf-8");
    return g["Linearizer"]().attr("load_from_string")(text);
}

// On the stage's stand-in: a text that fails to load changes nothing.
void load_dataset_fields(const ModuleGlobals& g, py::handle self, py::handle parsed) {
    // Looking up with get lets a text without one of the lists load, with None in its place, or an
    // empty list for the selection. P and X are looked up by index and must be there.
    py::object get = parsed.attr("get");
    self.attr("p_vars_finetuning") = get("p_vars_finetuning", py::list());
    const double inf = std::numeric_limits<double>::infinity();
    // Minimum lists take negative infinity for null and maximum lists positive infinity; swapping
    // the two would turn an open side into an impossible bound.
    self.attr("minimum_bounds") = with_infinities(get("minimum_bounds"), -inf);
    self.attr("maximum_bounds") = with_infinities(get("maximum_bounds"), inf);
    self.attr("minimum_bounds_empirical") = with_infinities(get("minimum_bounds_empirical"), -inf);
    self.attr("maximum_bounds_empirical") = with_infinities(get("maximum_bounds_empirical"), inf);
    self.attr("variable_types") = get("variable_types");
    self.attr("linearizer_P") = loaded_linearizer(g, parsed, "P");
    self.attr("linearizer_X") = loaded_linearizer(g, parsed, "X");
}

// Parsing ends before the stage is opened, and the fields are then set on the stage's object and
// not on self. An error in either part thus comes before the commit.
void load_dataset(const ModuleGlobals& g, py::object self, py::object s) {
    py::object parsed = loads_json_text(g, s);
    stage_then_commit(self, [&](Stage& stage) { load_dataset_fields(g, stage.object(), parsed); });
}

}  // namespace

// Linearizer is looked up through g at each compile or load, not here, so that name must be
// present in the module by the time those are called.
void define_dataset_linearizer(py::module_& module, const ModuleGlobals& g) {
    py::object cls = make_class(module, "Dataset_Linearizer");
    add_model_repr(cls, {shown_once_set("linearizer_P", "linearizer_P"),
                         shown_once_set("linearizer_X", "linearizer_X")});
    cls.attr("__doc__") =
        "The flat layout of tables of instances and solutions: Dataset_Linearizer()\n"
        "is empty until compile.\n\n"
        "compile learns, from a table P of instances and X of solutions, one\n"
        "Linearizer per table (linearizer_P over the selected instance columns,\n"
        "linearizer_X over the decision variables in declaration order) and the\n"
        "declared and empirical bounds and type code of every solution element; the\n"
        "learning models read vectors, masks and Pyomo variables through it.\n"
        "\n"
        "Attributes:\n"
        "    linearizer_P (Linearizer): the Linearizer of the instances; None until compile.\n"
        "    linearizer_X (Linearizer): the Linearizer of the solutions; None until compile.\n"
        "    p_vars_finetuning (list): the instance columns in use; empty for all.\n"
        "    minimum_bounds: each solution element's declared minimum; None until compile.\n"
        "    maximum_bounds: each solution element's declared maximum; None until compile.\n"
        "    minimum_bounds_empirical: each solution element's least value in the training table; None until\n"
        "        compile.\n"
        "    maximum_bounds_empirical: each solution element's largest value in the training table; None until\n"
        "        compile.\n"
        "    variable_types: each solution element's type code; None until compile.";
    add_method(cls, "__init__", &init_dataset_linearizer);
    add_method(cls, "compile",
               [g](py::object self, py::object objective, py::object c, py::object P, py::object X,
                   py::object selection) { return compile(g, self, objective, c, P, X, selection); },
               py::arg("python_objective_function"), py::arg("c"), py::arg("P"), py::arg("X"),
               py::arg("p_vars_finetuning") = py::none(),
               "Learns the flat layouts of instances and solutions from a training table.\n\n"
               "Args:\n"
               "    python_objective_function (object): the problem's objective object, whose get_decision_vars(p, c)\n"
               "        gives the DecisionVars.\n"
               "    c (dict): the constants.\n"
               "    P (pandas.DataFrame): the instances, row by row.\n"
               "    X (pandas.DataFrame): the solutions, row by row.\n"
               "    p_vars_finetuning (list or None, default None): the names of the columns of P to use; None takes\n"
               "        every column.\n\n"
               "Returns:\n"
               "    tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray]: (P_lin, P_mask, X_lin,\n"
               "        X_mask), numpy.ndarray each.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when a check fails.");
    add_method(cls, "linearize_p", [g](py::object self, py::object p) { return linearize_p(g, self, p); }, py::arg("p"),
               "One instance in the instance layout.\n\n"
               "Args:\n"
               "    p (dict or pandas.Series): the instance.\n\n"
               "Returns:\n"
               "    tuple[numpy.ndarray, numpy.ndarray]: (p_lin, p_mask) over the selected columns, numpy.ndarray\n"
               "        each.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when p is neither a dict nor a Series.");
    // linearizer_X is None until a compile or load, so a call before that raises AttributeError;
    // the same holds for the other methods that only forward.
    add_method(cls, "linearize_x",
               [](py::object self, py::object x) { return self.attr("linearizer_X").attr("linearize")(x); },
               py::arg("x"),
               "One solution in the solution layout.\n\n"
               "Args:\n"
               "    x (dict): name -> value.\n\n"
               "Returns:\n"
               "    tuple[numpy.ndarray, numpy.ndarray]: (x_lin, x_mask), numpy.ndarray each.");
    // The mask travels with the values because it tells which positions this instance holds.
    add_method(cls, "delinearize_p",
               [](py::object self, py::object p_lin, py::object p_mask) {
                   return self.attr("linearizer_P").attr("delinearize")(p_lin, p_mask);
               },
               py::arg("p_lin"), py::arg("p_mask"),
               "The instance dict of an instance vector and its mask.\n\n"
               "Args:\n"
               "    p_lin (numpy.ndarray): the values, 1-D.\n"
               "    p_mask (numpy.ndarray): the presence mask, 1-D.\n\n"
               "Returns:\n"
               "    dict: column -> value.");
    add_method(cls, "delinearize_x",
               [](py::object self, py::object x_lin, py::object x_mask) {
                   return self.attr("linearizer_X").attr("delinearize")(x_lin, x_mask);
               },
               py::arg("x_lin"), py::arg("x_mask"),
               "The solution dict of a solution vector and its mask.\n\n"
               "Args:\n"
               "    x_lin (numpy.ndarray): the values, 1-D.\n"
               "    x_mask (numpy.ndarray): the presence mask, 1-D.\n\n"
               "Returns:\n"
               "    dict: name -> value.");
    // Callers must skip the None entries, as read_bits in BlankModel does by testing the same mask
    // first.
    add_method(cls, "get_pyomo_vars",
               [](py::object self, py::object m, py::object x_mask) {
                   return self.attr("linearizer_X").attr("get_pyomo_vars")(m, x_mask);
               },
               py::arg("m"), py::arg("x_mask"),
               "The Pyomo variables of the present solution positions.\n\n"
               "Args:\n"
               "    m (pyomo.environ.ConcreteModel): one variable per decision variable.\n"
               "    x_mask (numpy.ndarray): the presence mask.\n\n"
               "Returns:\n"
               "    list: one entry per flat position: the variable where the mask is 1, else None.");
    // Binds get_minimum_bounds, get_variable_types and the other getters. The captured pointer
    // refers to a string literal and stays valid, but getter and doc end with each pass, so
    // add_method must not keep their pointers.
    for (const char* field : kListFields) {
        std::string getter = std::string("get_") + field;
        std::string doc = std::string("The compiled ") + field + " list, one entry per flat solution element.\n\n"
                          "Returns:\n    list or None: the list itself; None before compile.";
        add_method(cls, getter.c_str(), [field](py::object self) { return self.attr(field); }, doc.c_str());
    }
    add_method(cls, "get_x_mask",
               [g](py::object self, py::object p, py::object c, py::object objective) {
                   return x_mask(g, self, p, c, objective);
               },
               py::arg("p"), py::arg("c"), py::arg("python_objective_function"),
               "The presence mask of the solution vector of one instance.\n\n"
               "Args:\n"
               "    p (dict): the instance.\n"
               "    c (dict): the constants.\n"
               "    python_objective_function (object): the objective object, with get_decision_vars.\n\n"
               "Returns:\n"
               "    numpy.ndarray: an integer vector of the solution width.");
    // dataset_text reads its attributes one after another, and they must belong to one state of
    // the object, so the view is taken once for all of them.
    add_method(cls, "to_string", [g](py::object self) { return dataset_text(g, consistent_view(self)); },
               "The layouts and bounds as a JSON text, the two linearizers nested as their own texts.\n\n"
               "Returns:\n"
               "    str: the text; load_from_string reads it back.");
    add_method(cls, "load_from_string", [g](py::object self, py::object s) { load_dataset(g, self, s); }, py::arg("s"),
               "Restores the layouts and bounds from a to_string text.\n\n"
               "Args:\n"
               "    s (str): a to_string text, exactly a str.\n\n"
               "Returns:\n"
               "    None.\n\n"
               "Raises:\n"
               "    TypeError: when s is not exactly a str.\n"
               "    Exception: the parse error of a bad text; the object is left unchanged.");
}

}  // namespace tovarin::bounds
