// Model.train_model: compiles both linearizers on the tables, checks the
// flat arrays and the declared ranges, splits or linearizes validation data,
// then trains the inner models. Ctrl-C ends it quietly with None.
#include "bind/learn/best_epoch.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/solutions/solution_bits.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "tovarin/optimization/TovarinModel/CoreModel/parts.hpp"

#include <optional>

namespace tovarin::core_model {
using namespace tovarin::bind;

namespace {

// The training and validation sets handed to the inner models.
struct Sets {
    // Objects without an initializer start as null handles, not as None, so both split routes must
    // assign them before dispatch passes them on. The plain tables come from dataset_linearizer,
    // the _full ones from dataset_linearizer_full.
    py::object P_lin_train, P_mask_train, X_lin_train, X_mask_train;
    py::object P_lin_val, P_mask_val, X_lin_val, X_mask_val;
    py::object P_lin_train_full, P_mask_train_full, P_lin_val_full, P_mask_val_full;
    // These six start as None because dispatch hands them to the inner model or returns them even
    // when no peer answers or objective values were given.
    py::object A_lin_train = py::none(), A_lin_val = py::none();
    py::object Obj_X_train = py::none(), Obj_A_train = py::none(), Obj_X_val = py::none(), Obj_A_val = py::none();
};

// The compiled tables.
struct Tables {
    // Row i of each table belongs to row i of P and X. The solutions are held only in the form
    // dataset_linearizer gives them; prepare drops the two solution arrays of the full compile.
    py::object P_lin, P_mask, X_lin, X_mask, P_lin_full, P_mask_full;
};

// The Python arguments of train_model in their order there. The struct is filled by position and
// all fields have one type, so reordering them would compile and silently swap arguments.
struct Inputs {
    py::object P, X, P_val, X_val, A, Obj_X, Obj_A, p_vars_finetuning;
};

// The count stays a Python object, so it can be compared with Python equality and put into a
// message without a conversion.
py::object rows_of(py::handle array) { return array.attr("shape")[py::int_(0)]; }
py::object shape_of(py::handle array) { return array.attr("shape"); }

bool same_rows(py::handle a, py::handle b) { return equals(rows_of(a), rows_of(b)); }

// One scan yields both findings. NaN is tested first, so an array holding both NaN and an infinity
// is reported for NaN.
void check_finite(const ModuleGlobals& g, py::handle array, const char* name) {
    FiniteFindings found = scan_finite(g, array);
    g.check(!found.has_nan, cat("'", name, "' must not contain nan values."));
    g.check(!found.has_non_finite, cat("'", name, "' must not contain inf values."));
}

void check_arrays(const ModuleGlobals& g, const Tables& t) {
    // Reads .shape before any type check: a mask without one fails here.
    g.check(same_rows(t.P_mask, t.X_mask), cat("Shape mismatch: ", shape_of(t.P_mask), " vs. ", shape_of(t.X_mask)));
    // The type check comes first because ndim is then read from a real ndarray, and a wrong type
    // gets its own message.
    auto check_table = [&](py::handle array, const char* name) {
        require(g, array, name, kind::ndarray);
        g.check(equals(array.attr("ndim"), py::int_(2)),
                cat("'", name, "' must have dimension 2, but got shape ", shape_of(array)));
    };
    check_table(t.P_lin, "P_lin");
    check_table(t.X_lin, "X_lin");
    // The masks are checked for type here but not for dimension or for finite values, unlike the
    // two value tables.
    require(g, t.P_mask, "P_mask", kind::ndarray);
    require(g, t.X_mask, "X_mask", kind::ndarray);
    check_finite(g, t.P_lin, "P_lin");
    check_finite(g, t.X_lin, "X_lin");
    // Equal row counts matter because random_split later indexes the tables with one shared set of
    // row numbers.
    g.check(same_rows(t.P_lin, t.X_lin), cat("Shape mismatch: ", shape_of(t.P_lin), " vs. ", shape_of(t.X_lin)));
    g.check(same_rows(t.P_lin, t.P_mask), cat("Shape mismatch: ", shape_of(t.P_lin), " vs. ", shape_of(t.P_mask)));
    g.check(same_rows(t.X_lin, t.X_mask), cat("Shape mismatch: ", shape_of(t.X_lin), " vs. ", shape_of(t.X_mask)));
}

// binary_only and the declared range of every element, over the elements
// present in each row: an absent element holds a filler 0 that may lie
// outside a range that excludes 0.
void check_elements(py::handle self, const ModuleGlobals& g, const Tables& t) {
    // Types and bounds come from the full linearizer, while the values checked below are X_lin of
    // the other one. Position j must therefore mean the same element in both.
    py::object full = self.attr("dataset_linearizer_full");
    py::object types = full.attr("get_variable_types")();
    py::object mins = full.attr("get_minimum_bounds")();
    py::object maxs = full.attr("get_maximum_bounds")();
    const auto elements = static_cast<std::ptrdiff_t>(py::len(types));
    std::ptrdiff_t binary = 0;
    // Type code 0 counts as binary. With types 0, 0, 1 the count is 2 of 3 and binary_only is
    // False; with no elements at all, 0 equals 0 and it is True.
    for (py::handle code : types)
        if (equals(code, py::int_(0))) ++binary;
    py::bool_ binary_only(binary == elements);
    // Stored on the object because dispatch reads it back to decide whether the proposal network
    // is needed.
    py::setattr(self, "binary_only", binary_only);
    g.info(self.attr("verbose"), cat("binary_only = ", binary_only));

    // A negative column is the signal for no violation. Otherwise the column number also indexes
    // mins and maxs for the message.
    ColumnViolation found = first_bound_violation(g, t.X_lin, t.X_mask, mins, maxs, elements);
    if (found.column < 0) return;
    py::int_ j(found.column);
    g.fail(cat("Column ", j, ": found values outside the allowed range [", mins[j], ", ", maxs[j],
               "]: ", py::make_tuple(found.smallest, found.largest)));
}

// Indexing with an integer array copies the rows in the order of the indices, so tables taken with
// the same array stay aligned.
py::object take(py::handle array, py::handle rows) { return array[rows]; }

// A Python list cannot be indexed by an array, so the items are fetched one at a time. The order
// matches take for the same rows, which keeps answers beside their instances.
py::list pick(py::handle items, py::handle rows) {
    py::list out;
    for (py::handle i : rows) out.append(items[i]);
    return out;
}

// The peer answers, linearized per instance: a matrix of its answers' rows,
// or 0 rows when it has none.
py::list linearized_answers(py::handle self, const ModuleGlobals& g, py::handle A, py::handle X_lin) {
    py::object linearizer = self.attr("dataset_linearizer");
    py::object np = g["np"];
    py::list A_lin;
    for (py::handle answers : A) {
        py::list rows;
        for (py::handle answer : answers) {
            // Only the values of the pair are kept; the second part is dropped, so the resulting
            // matrices carry no masks.
            py::object a_lin = unpack_pair(linearizer.attr("linearize_x")(answer))[0];
            // One dimension is required so that vstack adds exactly one row per answer; it would
            // also accept a matrix and add several.
            g.check(is_ndarray(a_lin) && equals(a_lin.attr("ndim"), py::int_(1)),
                    "Linearised peer answer must be 1\u2011D");
            rows.append(a_lin);
        }
        // vstack raises on an empty list, so an instance without answers gets an empty matrix of
        // the same width as X_lin. For an X_lin of 200 by 12, three answers of 12 values give 3 by
        // 12, and no answers give 0 by 12.
        if (py::len(rows) > 0)
            A_lin.append(np.attr("vstack")(rows));
        else
            A_lin.append(np.attr("empty")(py::make_tuple(0, X_lin.attr("shape")[py::int_(1)])));
    }
    g.check(is_list(A_lin), "'A_lin' must be a list");
    for (py::handle matrix : A_lin)
        g.check(is_ndarray(matrix) && equals(matrix.attr("ndim"), py::int_(2)),
                "Each element of 'A_lin' must be a 2\u2011D numpy array");
    return A_lin;
}

// Fills the peer and objective fields of s with the train and val index arrays that random_split
// used for the tables. Without A it returns at once, so objective values given alone are neither
// checked nor used.
void preference_sets(py::handle self, const ModuleGlobals& g, const Inputs& in, py::handle X_lin,
                     py::handle data_size, py::handle train, py::handle val, Sets& s) {
    if (in.A.is_none()) return;
    g.check(is_list(in.A), "'A' must be a list (samples)");
    // The nesting is checked in full before any answer is linearized. The inner lists may differ
    // in length and may be empty; only the outer length must match the rows.
    for (py::handle answers : in.A) {
        g.check(is_list(answers), "'A' must be list of lists (peer answers)");
        for (py::handle answer : answers) g.check(is_dict(answer), "Each peer answer must be a dict");
    }
    g.check(equals(py::int_(py::len(in.A)), data_size), "'A' must have the same number of samples as 'P'/'X'");
    py::list A_lin = linearized_answers(self, g, in.A, X_lin);
    s.A_lin_train = pick(A_lin, train);
    s.A_lin_val = pick(A_lin, val);
    // Objective values are used only as a pair. If either list is None, all four objective fields
    // stay None, while the peer answers set above are kept.
    if (in.Obj_X.is_none() || in.Obj_A.is_none()) return;
    g.check(equals(py::int_(py::len(in.Obj_X)), data_size),
            "'Obj_X' must have the same number of samples as 'P'/'X'");
    g.check(equals(py::int_(py::len(in.Obj_A)), data_size),
            "'Obj_A' must have the same number of samples as 'P'/'X'");
    s.Obj_X_train = pick(in.Obj_X, train);
    s.Obj_A_train = pick(in.Obj_A, train);
    s.Obj_X_val = pick(in.Obj_X, val);
    s.Obj_A_val = pick(in.Obj_A, val);
}

Sets random_split(py::handle self, const ModuleGlobals& g, const Inputs& in, const Tables& t) {
    g.info(self.attr("verbose"), "Data is being randomly split into training and validation sets.");
    // Converting with Python's float and storing the result means an integer setting such as 1
    // becomes 1.0 on the object. A value float() refuses raises here, before the range check.
    py::setattr(self, "train_val_split", py::float_(py::object(self.attr("train_val_split"))));
    const double share = self.attr("train_val_split").cast<double>();
    // Written as two comparisons that must hold, so a NaN share fails as well.
    g.check(0.0 <= share && share <= 1.0, "'train_val_split' must be a float between 0.0 and 1.0");
    py::object data_size = rows_of(t.P_lin);
    const auto size = data_size.cast<long long>();
    // int() of the product, as the interpreter truncates it.
    auto split = static_cast<long long>(share * static_cast<double>(size));
    // Keeps at least one row for validation when the share is 1.0: 100 rows give split 100,
    // lowered to 99. The later minimum of five validation rows in prepare then still refuses that
    // split. Truncation can also cost a row: 0.29 of 100 is just under 29 as a double and gives
    // 28.
    if (split == size) split = size - 1;
    py::object np = g["np"];
    py::object indices = np.attr("arange")(data_size);
    // Shuffles in place with numpy's global random state, so the split depends on that state and
    // also advances it. Seeding it beforehand makes the split repeatable.
    np.attr("random").attr("shuffle")(indices);
    // The two slices meet at split, so no row is in both sets and none is lost.
    py::object train = indices[py::slice(py::none(), py::int_(split), py::none())];
    py::object val = indices[py::slice(py::int_(split), py::none(), py::none())];
    Sets s;
    // All twelve selections must use the same two index arrays; a separate shuffle for any table
    // would pair instances with foreign solutions or masks.
    s.P_lin_train = take(t.P_lin, train), s.P_lin_val = take(t.P_lin, val);
    s.P_mask_train = take(t.P_mask, train), s.P_mask_val = take(t.P_mask, val);
    s.X_lin_train = take(t.X_lin, train), s.X_lin_val = take(t.X_lin, val);
    s.X_mask_train = take(t.X_mask, train), s.X_mask_val = take(t.X_mask, val);
    s.P_lin_train_full = take(t.P_lin_full, train), s.P_lin_val_full = take(t.P_lin_full, val);
    s.P_mask_train_full = take(t.P_mask_full, train), s.P_mask_val_full = take(t.P_mask_full, val);
    preference_sets(self, g, in, t.X_lin, data_size, train, val, s);
    return s;
}

// Runs only when both validation inputs are given. All compiled rows then go to training and
// train_val_split is not read. Given peer answers cause a warning and are ignored, so the fields
// for them stay None.
Sets custom_validation(py::handle self, const ModuleGlobals& g, const Inputs& in, const Tables& t) {
    py::object verbose = self.attr("verbose");
    if (!in.A.is_none()) g["warning"](verbose, "Peer check cannot be used with custom validation data.");
    g.info(verbose, "Custom validation data is being used.");
    Sets s;
    // These assignments share the compiled arrays with Tables; nothing is copied.
    s.P_lin_train = t.P_lin, s.P_mask_train = t.P_mask, s.X_lin_train = t.X_lin, s.X_mask_train = t.X_mask;
    s.P_lin_train_full = t.P_lin_full, s.P_mask_train_full = t.P_mask_full;
    py::object convert = g["PublicTools"].attr("convert_to_pandas");
    py::object P_val = convert(in.P_val);
    py::object X_val = convert(in.X_val);
    py::object linearizer = self.attr("dataset_linearizer"), full = self.attr("dataset_linearizer_full");
    py::list p_lin, p_mask, p_lin_full, p_mask_full, x_lin, x_mask;
    // iterrows yields pairs of index label and row, hence the [1]. Both linearizers see the same
    // row in the same pass, so the restricted and full validation tables keep one row order.
    for (py::handle item : P_val.attr("iterrows")()) {
        py::object row = py::reinterpret_borrow<py::tuple>(item)[1];
        py::tuple restricted = unpack_pair(linearizer.attr("linearize_p")(row));
        py::tuple all = unpack_pair(full.attr("linearize_p")(row));
        p_lin.append(restricted[0]), p_mask.append(restricted[1]);
        p_lin_full.append(all[0]), p_mask_full.append(all[1]);
    }
    for (py::handle item : X_val.attr("iterrows")()) {
        py::tuple x = unpack_pair(linearizer.attr("linearize_x")(py::reinterpret_borrow<py::tuple>(item)[1]));
        x_lin.append(x[0]), x_mask.append(x[1]);
    }
    // vstack raises on an empty list, so validation data without rows ends here, before the named
    // checks below.
    py::object vstack = g["np"].attr("vstack");
    s.P_lin_val = vstack(p_lin), s.P_mask_val = vstack(p_mask);
    s.P_lin_val_full = vstack(p_lin_full), s.P_mask_val_full = vstack(p_mask_full);
    s.X_lin_val = vstack(x_lin), s.X_mask_val = vstack(x_mask);

    // Pointers let one loop check the fields inside s. P_lin_val must stay first, because the row
    // check starts at index 1 and compares the rest with it.
    const std::pair<const char*, py::object*> named[] = {
        {"P_lin_val", &s.P_lin_val},         {"P_mask_val", &s.P_mask_val}, {"P_lin_val_full", &s.P_lin_val_full},
        {"P_mask_val_full", &s.P_mask_val_full}, {"X_lin_val", &s.X_lin_val}, {"X_mask_val", &s.X_mask_val}};
    for (const auto& [name, array] : named) {
        g.check(is_ndarray(*array), cat("'", name, "' must be a numpy array"));
        g.check(equals(array->attr("ndim"), py::int_(2)),
                cat("'", name, "' must have dimension 2, got shape ", shape_of(*array)));
    }
    // This is where P_val and X_val of different lengths are caught: 20 instances against 19
    // solutions fail at X_lin_val.
    for (std::size_t i = 1; i < std::size(named); ++i)
        g.check(same_rows(*named[i].second, s.P_lin_val), cat("'", named[i].first, "' must have same rows as 'P_lin_val'"));
    auto columns = [](py::handle a) { return a.attr("shape")[py::int_(1)]; };
    g.check(equals(columns(s.P_lin_val), columns(s.P_mask_val)), "'P_lin_val' and 'P_mask_val' must have same columns");
    g.check(equals(columns(s.X_lin_val), columns(s.X_mask_val)), "'X_lin_val' and 'X_mask_val' must have same columns");
    // NaN or an infinity would poison the validation losses and so the
    // choice of the best epoch.
    check_finite(g, s.P_lin_val, "P_lin_val");
    check_finite(g, s.X_lin_val, "X_lin_val");
    return s;
}

// The order matters: the mode conflict is refused before any compile, and the tables are checked
// before they are split, so range errors are found in rows of either later set.
Sets prepare(py::handle self, const ModuleGlobals& g, const Inputs& in) {
    py::object DataFrame = g["pd"].attr("DataFrame");
    g.check(isinstance_of(in.P, DataFrame), "'P' must be a pandas DataFrame");
    g.check(isinstance_of(in.X, DataFrame), "'X' must be a pandas DataFrame");
    // Preference training splits its rows itself: its answers and values
    // come with the rows of P and X and have no validation counterpart.
    const bool custom_tables = !in.P_val.is_none() && !in.X_val.is_none();
    g.check(!(custom_tables && compare(self.attr("finetuning_mode"), py::int_(0), Py_GE)),
            "Preference training (finetuning modes 0 to 3) takes no 'P_val' and 'X_val': leave them None, and "
            "'train_val_split' splits the rows.");
    py::object objective = self.attr("python_objective_function"), c = self.attr("c");
    Tables t;
    // Only this linearizer receives the chosen columns of P. The full one below gets an empty
    // list, which stands for all columns.
    py::tuple compiled = unpack(self.attr("dataset_linearizer").attr("compile")(objective, c, in.P, in.X,
                                                                                in.p_vars_finetuning), 4);
    t.P_lin = compiled[0], t.P_mask = compiled[1], t.X_lin = compiled[2], t.X_mask = compiled[3];
    py::tuple compiled_full =
        unpack(self.attr("dataset_linearizer_full").attr("compile")(objective, c, in.P, in.X, py::list()), 4);
    t.P_lin_full = compiled_full[0], t.P_mask_full = compiled_full[1];
    // Must come before check_elements, which reads X_lin and X_mask together and relies on their
    // being arrays with equal row counts.
    check_arrays(g, t);
    check_elements(self, g, t);

    // One missing validation input is enough for the random split; the other one, if given, is
    // then not used.
    Sets s = in.P_val.is_none() || in.X_val.is_none() ? random_split(self, g, in, t) : custom_validation(self, g, in, t);
    py::object training_rows = rows_of(s.P_lin_train), validation_rows = rows_of(s.P_lin_val);
    // Both sets need at least five rows, whichever route made them. With a share of 0.8, 20 rows
    // split into 16 and 4 and are refused, while 24 rows split into 19 and 5 and pass.
    g.check(compare(training_rows, py::int_(5), Py_GE),
            cat("'train_val_split' is too low, resulting in too few samples for training (", training_rows, ")."));
    g.check(compare(validation_rows, py::int_(5), Py_GE),
            cat("'train_val_split' is too high, resulting in too few samples for validation (", validation_rows,
                ")."));
    // The literal 1 takes the place of the object's verbose setting, so these two messages do not
    // depend on it.
    py::int_ one(1);
    g.info(one, cat(training_rows, " samples will be used for training and ", validation_rows, " for validation."));
    // Drops the row count from the shape: (800, 12) is shown as (12,).
    py::slice rest(py::int_(1), py::none(), py::none());
    g.info(one, cat("Dimension of p: ", shape_of(s.P_lin_train)[rest], ". Dimension of x: ",
                    shape_of(s.X_lin_train)[rest], "."));
    return s;
}

// Modes from 0 up return whatever the inner model returns and use neither the full tables nor the
// proposal network. The other path returns the validation data, whatever the inner training
// returns.
py::object dispatch(py::handle self, const ModuleGlobals& g, const Sets& s) {
    py::object inner = self.attr("tovarinModel");
    if (compare(self.attr("finetuning_mode"), py::int_(0), Py_GE))
        return inner.attr("train_model")(s.P_lin_train, s.X_lin_train, s.P_mask_train, s.X_mask_train, s.P_lin_val,
                                         s.X_lin_val, s.P_mask_val, s.X_mask_val, s.A_lin_train, s.A_lin_val,
                                         s.Obj_X_train, s.Obj_A_train, s.Obj_X_val, s.Obj_A_val);
    // A value that is already set is respected. Left at None, it becomes True only if no entry of
    // the training mask is 0; a single absent element makes it False. The validation mask plays no
    // part.
    if (self.attr("intraBatchOptimization").is_none()) {
        py::object any_absent = comparison(s.X_mask_train, py::int_(0), Py_EQ).attr("any")();
        py::bool_ value(!py::bool_(any_absent));
        // Set on both objects so that they agree. Once stored, the value is no longer None, so
        // another call skips this step unless the attribute is reset.
        py::setattr(self, "intraBatchOptimization", value);
        py::setattr(inner, "intraBatchOptimization", value);
        g.info(self.attr("verbose"), cat("Setting intraBatchOptimization to value ", value));
    }
    py::object full = self.attr("dataset_linearizer_full");
    // Only the solution matrices differ between the two callers; the masks stay those of the
    // original solutions, which is why replacement bits must keep the shape.
    auto train_inner = [&](py::handle X_train, py::handle X_val) {
        inner.attr("train_model")(s.P_lin_train, X_train, s.P_mask_train, s.X_mask_train, s.P_lin_val, X_val,
                                  s.P_mask_val, s.X_mask_val, full, s.A_lin_train, s.A_lin_val, s.P_lin_train_full,
                                  s.P_mask_train_full, s.P_lin_val_full, s.P_mask_val_full);
    };
    if (py::bool_(self.attr("binary_only"))) {
        // With binary elements alone the solutions already are the bits, so the proposal network
        // is neither trained nor asked.
        train_inner(s.X_lin_train, s.X_lin_val);
    } else {
        // The proposal network must be trained first: create_binary_dataset runs it and records
        // which of its two candidates lies nearer to the true value. If those are 2 and 8 and the
        // true value is 7, the bit is 1.
        py::object proposal = self.attr("proposal_net");
        proposal.attr("train_model")(s.P_lin_train, s.X_lin_train, s.P_mask_train, s.X_mask_train, s.P_lin_val,
                                     s.X_lin_val, s.P_mask_val, s.X_mask_val, full);
        py::tuple bits = unpack_pair(proposal.attr("create_binary_dataset")(
            s.P_lin_train, s.X_lin_train, s.X_mask_train, s.P_lin_val, s.X_lin_val, s.X_mask_val, full));
        py::object train_bits = bits[0], val_bits = bits[1];
        // The bits are used with the original masks, so a different shape would pair values with
        // the wrong mask entries.
        g.check(equals(shape_of(train_bits), shape_of(s.X_lin_train)),
                cat("Binary training-set shape mismatch: expected ", shape_of(s.X_lin_train), ", got ",
                    shape_of(train_bits), "."));
        g.check(equals(shape_of(val_bits), shape_of(s.X_lin_val)),
                cat("Binary validation-set shape mismatch: expected ", shape_of(s.X_lin_val), ", got ",
                    shape_of(val_bits), "."));
        train_inner(train_bits, val_bits);
    }
    // The validation solutions returned are the original values, not the bits the inner model was
    // trained on.
    return py::make_tuple(s.P_lin_val, s.X_lin_val, s.A_lin_val, s.Obj_X_val, s.Obj_A_val);
}

py::object train_model(py::handle self, const ModuleGlobals& g, const Inputs& in) {
    GuardOptions options;
    // The guard lets an interrupt through instead of reporting it as a failed training, so that
    // run_until_interrupted around it can end the call.
    options.on_interrupt = OnInterrupt::pass_on;
    // The exception class sits behind a function, so torch is asked for it only when that function
    // is called. The globals are captured by copy.
    options.typed.push_back({[g] { return py::object(g["torch"].attr("cuda").attr("OutOfMemoryError")); },
                             "CUDA out of memory during model training. Consider reducing the batch or model size."});
    // The result is assigned only after the guarded call finishes, so an interrupt at any point
    // before that leaves None.
    py::object result = py::none();
    run_until_interrupted(g, [&] {
        // prepare runs inside the guard together with dispatch, so errors from compiling and
        // checking the data take the same failure path as errors from training.
        result = guarded(g, self.attr("key"), failure_message("Training"), options,
                         [&] { return dispatch(self, g, prepare(self, g, in)); });
    });
    return result;
}

}  // namespace

void define_training(py::handle cls, const ModuleGlobals& g) {
    // One default list for every call, never changed.
    py::list all_columns;
    // The lambda holds its own copy of g, since it outlives this function. The py::arg entries
    // must follow the order of the lambda's parameters after self, because names and defaults are
    // matched to them by position.
    add_method(
        cls, "train_model",
        [g](py::object self, py::object P, py::object X, py::object P_val, py::object X_val, py::object A,
            py::object Obj_X, py::object Obj_A, py::object p_vars_finetuning) {
            return train_model(self, g, {P, X, P_val, X_val, A, Obj_X, Obj_A, p_vars_finetuning});
        },
        py::arg("P"), py::arg("X"), py::arg("P_val") = py::none(), py::arg("X_val") = py::none(),
        py::arg("A") = py::none(), py::arg("Obj_X") = py::none(), py::arg("Obj_A") = py::none(),
        py::arg("p_vars_finetuning") = all_columns,
        "Trains the model on instances P and chosen solutions X.\n\n"
        "Compiles both linearizers, checks types, missing values and bounds, then trains the proposal network\n"
        "and the clause-weight model (finetuning_mode -1) or the preference model (modes 0 to 3). Ctrl-C prints\n"
        "\"Training interrupted by user.\" and returns None.\n\n"
        "Args:\n"
        "    P (pandas.DataFrame): the instances, aligned with X row by row.\n"
        "    X (pandas.DataFrame): the chosen solutions.\n"
        "    P_val (object, default None): validation instances in any form convert_to_pandas takes; None keeps\n"
        "        back a shuffled share train_val_split of the rows.\n"
        "    X_val (object, default None): validation solutions, likewise.\n"
        "    A (list or None, default None): per row a list of alternative solution dicts.\n"
        "    Obj_X (list or None, default None): the objective values of the chosen solutions.\n"
        "    Obj_A (list or None, default None): the objective values of the alternative solutions.\n"
        "    p_vars_finetuning (list, default []): the columns of P the model reads; empty for all.\n\n"
        "Returns:\n"
        "    tuple[Any, Any, Any, Any, Any] or float or None: the validation rows (P_lin_val, X_lin_val, A_lin_val,\n"
        "        Obj_X_val, Obj_A_val) in mode -1, the accuracy in modes 0 to 3; None after Ctrl-C.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when a data check fails; for any other\n"
        "        failure, after showing \"Training failed. Please contact\" and the support address (or \"CUDA out of\n"
        "        memory during model training. ...\" for that failure) and filing a failure record under the key.");
}

}  // namespace tovarin::core_model
