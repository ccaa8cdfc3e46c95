/*
 * Builds the fixed lists of names that decide which attributes checked Python code may use, on
 * modules and on values. Each module's names sit in a constant, and two functions copy those
 * constants into tables keyed by dotted module name, the modelling table starting from the numeric
 * one. The two value lists work in opposite senses: one holds what is allowed, the other what is
 * refused. Tables and value lists are built on first call and kept until the process ends, so a
 * CodeRules can hold plain pointers to them. Nothing here asks Python whether a name exists.
 */
#include "bind/code/code_names.hpp"

namespace tovarin::bind {

namespace {

const NameSet kNumpyNames = {
    // Submodules with lists of their own.
    "linalg", "random",
    // Constants and types.
    "pi", "e", "euler_gamma", "inf", "nan", "newaxis", "ndarray", "dtype", "generic", "number", "integer",
    "signedinteger", "unsignedinteger", "floating", "complexfloating", "bool", "bool_", "int_", "intc", "intp",
    "int8", "int16", "int32", "int64", "uint", "uint8", "uint16", "uint32", "uint64", "float16", "float32",
    "float64", "longdouble", "complex64", "complex128", "str_", "finfo", "iinfo",
    // Making arrays.
    "array", "asarray", "ascontiguousarray", "arange", "linspace", "logspace", "geomspace", "zeros", "zeros_like",
    "ones", "ones_like", "empty", "empty_like", "full", "full_like", "eye", "identity", "diag", "diagflat", "tri",
    "tril", "triu", "meshgrid", "indices", "fromiter", "copy", "vander",
    // Shapes and joins.
    "reshape", "ravel", "transpose", "swapaxes", "moveaxis", "expand_dims", "squeeze", "atleast_1d",
    "atleast_2d", "atleast_3d", "broadcast_to", "broadcast_arrays", "concatenate", "concat", "stack", "vstack",
    "hstack", "dstack", "column_stack", "block", "split", "array_split", "hsplit", "vsplit", "tile", "repeat",
    "flip", "fliplr", "flipud", "roll", "rot90", "append", "insert", "delete", "resize", "trim_zeros", "shape",
    "size", "ndim", "permute_dims",
    // Elementwise arithmetic and functions.
    "abs", "absolute", "fabs", "add", "subtract", "multiply", "divide", "true_divide", "floor_divide", "mod",
    "remainder", "fmod", "divmod", "modf", "power", "pow", "float_power", "negative", "positive", "reciprocal",
    "sign", "signbit", "copysign", "sqrt", "cbrt", "square", "exp", "exp2", "expm1", "log", "log2", "log10",
    "log1p", "logaddexp", "logaddexp2", "sin", "cos", "tan", "arcsin", "arccos", "arctan", "arctan2", "asin",
    "acos", "atan", "atan2", "sinh", "cosh", "tanh", "arcsinh", "arccosh", "arctanh", "asinh", "acosh", "atanh",
    "hypot", "deg2rad", "rad2deg", "degrees", "radians", "sinc", "floor", "ceil", "trunc", "rint", "round",
    "around", "fix", "clip", "maximum", "minimum", "fmax", "fmin", "heaviside", "gcd", "lcm", "ldexp", "frexp",
    "nextafter", "spacing", "real", "imag", "conj", "conjugate", "angle", "nan_to_num", "interp",
    // Comparisons and logic.
    "equal", "not_equal", "less", "less_equal", "greater", "greater_equal", "isclose", "allclose",
    "array_equal", "array_equiv", "isnan", "isinf", "isfinite", "isposinf", "isneginf", "isreal", "iscomplex",
    "isscalar", "logical_and", "logical_or", "logical_not", "logical_xor", "bitwise_and", "bitwise_or",
    "bitwise_xor", "bitwise_not", "invert", "left_shift", "right_shift", "all", "any", "where", "select",
    "piecewise", "isin",
    // Reductions and statistics.
    "sum", "prod", "cumsum", "cumprod", "cumulative_sum", "cumulative_prod", "mean", "average", "median",
    "std", "var", "min", "max", "amin", "amax", "ptp", "percentile", "quantile", "nansum", "nanprod", "nanmean",
    "nanmedian", "nanstd", "nanvar", "nanmin", "nanmax", "nanargmin", "nanargmax", "nancumsum", "nancumprod",
    "nanpercentile", "nanquantile", "argmin", "argmax", "count_nonzero", "nonzero", "flatnonzero", "argwhere",
    "bincount", "histogram", "histogram2d", "histogramdd", "histogram_bin_edges", "digitize", "corrcoef", "cov",
    "correlate", "convolve", "diff", "ediff1d", "gradient", "trapezoid", "cross", "dot", "vdot", "inner",
    "outer", "matmul", "tensordot", "einsum", "kron", "trace", "diagonal",
    // Sorting, searching and sets.
    "sort", "argsort", "lexsort", "partition", "argpartition", "searchsorted", "unique", "unique_values",
    "unique_counts", "unique_inverse", "unique_all", "intersect1d", "union1d", "setdiff1d", "setxor1d", "take",
    "take_along_axis", "put", "put_along_axis", "place", "extract", "compress", "choose", "fill_diagonal",
    "unravel_index", "ravel_multi_index", "ix_", "diag_indices", "tril_indices", "triu_indices",
    // Polynomials.
    "polyfit", "polyval", "poly1d", "roots",
};

// Some names, such as cross, outer and trace, are also on the numpy list. Each list answers only
// for its own module, so dropping one here still leaves np.trace usable. LinAlgError is an
// exception class, listed so that code can catch what solve or inv raises on a singular matrix.
const NameSet kLinalgNames = {
    "norm", "vector_norm", "matrix_norm", "det", "slogdet", "inv", "pinv", "solve", "lstsq", "eig", "eigh",
    "eigvals", "eigvalsh", "svd", "svdvals", "qr", "cholesky", "matrix_rank", "matrix_power", "cond",
    "multi_dot", "tensorinv", "tensorsolve", "cross", "outer", "matmul", "trace", "diagonal", "vecdot",
    "matrix_transpose", "LinAlgError",
};

// These are names taken from the module itself. Methods of a generator object are attributes of a
// value and are judged by the value lists instead: in rng = np.random.default_rng(1) followed by
// rng.integers(5), default_rng is found here, but integers is not and has to pass as a value
// attribute. A new distribution may therefore need adding in both places.
const NameSet kRandomNames = {
    "default_rng", "Generator", "RandomState", "seed", "rand", "randn", "randint", "random", "random_sample",
    "choice", "permutation", "shuffle", "uniform", "normal", "standard_normal", "binomial", "poisson",
    "exponential", "gamma", "beta", "lognormal", "geometric", "multinomial", "multivariate_normal", "triangular",
    "weibull", "logistic", "laplace", "gumbel", "pareto", "rayleigh", "chisquare", "dirichlet", "hypergeometric",
    "negative_binomial", "standard_exponential", "standard_gamma", "standard_t", "vonmises", "wald", "zipf",
};

// The same word can stand for different things in different modules, so the lists are not merged:
// gamma is here and on the random list but not on numpy's, which lets math.gamma(5) and
// np.random.gamma(2.0) through and refuses np.gamma.
const NameSet kMathNames = {
    "pi", "e", "tau", "inf", "nan", "sqrt", "isqrt", "cbrt", "exp", "exp2", "expm1", "log", "log2", "log10",
    "log1p", "pow", "fabs", "floor", "ceil", "trunc", "fmod", "modf", "frexp", "ldexp", "remainder", "copysign",
    "isnan", "isinf", "isfinite", "isclose", "sin", "cos", "tan", "asin", "acos", "atan", "atan2", "sinh",
    "cosh", "tanh", "asinh", "acosh", "atanh", "degrees", "radians", "hypot", "dist", "factorial", "comb",
    "perm", "gcd", "lcm", "prod", "fsum", "sumprod", "erf", "erfc", "gamma", "lgamma", "nextafter", "ulp",
};

// Reached only through modelling_module_names; the numeric table has no itertools entry. A listed
// name need not exist in the running interpreter: batched came late to Python, so on an older one
// itertools.batched is on the list yet raises AttributeError when the code runs.
const NameSet kItertoolsNames = {
    "product", "permutations", "combinations", "combinations_with_replacement", "chain", "islice", "accumulate",
    "count", "cycle", "repeat", "starmap", "zip_longest", "groupby", "compress", "dropwhile", "takewhile",
    "filterfalse", "pairwise", "tee", "batched",
};

// pyomo.environ's modelling names: components, sets and domains, senses,
// expressions and their functions, and reading a value. Not its solver,
// transformation and data-file factories, external functions, unit
// registry, writers or submodules.
const NameSet kPyomoEnvironNames = {
    "ConcreteModel", "Block", "Var", "VarList", "Param", "Set", "RangeSet", "SetOf", "Constraint",
    "ConstraintList", "Objective", "ObjectiveList", "Expression", "BooleanVar", "BooleanVarList",
    "LogicalConstraint", "LogicalConstraintList", "SOSConstraint", "Piecewise", "Suffix", "Reference",
    "ComponentMap", "Any", "AnyWithNone", "Binary", "Boolean", "Integers", "PositiveIntegers",
    "NonPositiveIntegers", "NegativeIntegers", "NonNegativeIntegers", "Reals", "PositiveReals",
    "NonPositiveReals", "NegativeReals", "NonNegativeReals", "PercentFraction", "UnitInterval", "EmptySet",
    "RealInterval", "IntegerInterval", "maximize", "minimize", "quicksum", "summation", "sum_product",
    "dot_product", "prod", "sequence", "value", "inequality", "Expr_if", "exp", "log", "log10", "sqrt", "sin",
    "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "ceil", "floor",
    "land", "lor", "lnot", "xor", "implies", "equivalent", "exactly", "atleast", "atmost", "all_different",
    "count_if", "as_boolean", "is_fixed", "is_constant", "is_variable_type", "is_potentially_variable",
    "polynomial_degree", "linear_expression", "nonlinear_expression",
};

}  // namespace

// The first call must come after this file's constants have been initialised. A call from another
// file's static initialiser could run before that, and since the table is built only once,
// whatever it copied then would stay.
const ModuleNames& numeric_module_names() {
    // Allocated once and not deleted, so the returned reference stays valid even while other
    // statics are destroyed at exit. The keys are full dotted names; the table does not nest
    // numpy.linalg under numpy.
    static const ModuleNames* names = new ModuleNames{
        {"numpy", kNumpyNames}, {"numpy.linalg", kLinalgNames}, {"numpy.random", kRandomNames}, {"math", kMathNames}};
    return *names;
}

// A superset of the numeric table, seven modules against four. A name added to a numeric list
// therefore becomes usable in modelling code as well, while the three entries added here stay out
// of the numeric table.
const ModuleNames& modelling_module_names() {
    static const ModuleNames* names = [] {
        // Works on a copy, because the numeric table is shared and must not gain itertools or
        // pyomo. The call also builds that table if nobody has asked for it yet, so the two
        // functions can be called in either order.
        auto* all = new ModuleNames(numeric_module_names());
        all->emplace("itertools", kItertoolsNames);
        // The parent package offers just the step to its submodule: pyomo.environ.Var finds
        // environ here and Var under the next key, while any other attribute of pyomo is refused.
        all->emplace("pyomo", NameSet{"environ"});
        all->emplace("pyomo.environ", kPyomoEnvironNames);
        return all;
    }();
    return *names;
}

// The check sees syntax and not types, so a name is allowed on every kind of value, whichever
// heading it stands under. The headings share names: partition, under arrays, also serves texts,
// sort and copy also serve lists, and pop, under lists, also serves dicts. Before removing a name,
// look for other types that rely on it.
const NameSet& metric_value_attributes() {
    static const NameSet* names = new NameSet{
        // Arrays and NumPy numbers.
        "T", "mT", "shape", "size", "ndim", "dtype", "itemsize", "nbytes", "strides", "flat", "real", "imag",
        "sum", "prod", "mean", "std", "var", "min", "max", "ptp", "cumsum", "cumprod", "argmin", "argmax",
        "argsort", "argpartition", "partition", "sort", "searchsorted", "nonzero", "any", "all", "astype",
        "reshape", "resize", "ravel", "flatten", "squeeze", "swapaxes", "transpose", "tolist", "item", "copy",
        "fill", "clip", "round", "conj", "conjugate", "dot", "trace", "diagonal", "take", "put", "repeat",
        "choose", "compress", "view", "tobytes", "byteswap",
        // Types and limits of numbers.
        "type", "kind", "char", "name", "eps", "epsneg", "tiny", "smallest_normal",
        "smallest_subnormal", "resolution", "precision", "bits", "maxexp", "minexp",
        // Python numbers.
        "bit_length", "bit_count", "as_integer_ratio", "numerator", "denominator", "is_integer", "hex", "fromhex",
        "to_bytes", "from_bytes",
        // Lists, tuples, ranges and slices.
        "append", "extend", "insert", "pop", "remove", "reverse", "index", "count", "clear", "start", "stop",
        "step", "indices",
        // Dicts and sets.
        "keys", "values", "items", "get", "setdefault", "update", "popitem", "fromkeys", "add", "discard",
        "union", "intersection", "difference", "symmetric_difference", "issubset", "issuperset", "isdisjoint",
        "intersection_update", "difference_update", "symmetric_difference_update",
        // Texts.
        "format", "join", "split", "rsplit", "splitlines", "strip", "lstrip", "rstrip", "upper", "lower",
        "capitalize", "title", "casefold", "swapcase", "replace", "startswith", "endswith", "find", "rfind",
        "rindex", "center", "ljust", "rjust", "zfill", "expandtabs", "rpartition", "removeprefix",
        "removesuffix", "encode", "decode", "isalnum", "isalpha", "isascii", "isdecimal", "isdigit",
        "isidentifier", "islower", "isnumeric", "isprintable", "isspace", "istitle", "isupper", "maketrans",
        "translate",
        // Random generators.
        "integers", "random", "choice", "permutation", "permuted", "shuffle", "uniform", "normal",
        "standard_normal", "binomial", "poisson", "exponential", "gamma", "beta", "lognormal", "geometric",
        "multinomial", "multivariate_normal", "triangular", "rand", "randn", "randint", "random_sample", "seed",
        // Exceptions.
        "args",
    };
    return *names;
}

// Used when a rule set has no value_names, and then any name not listed passes. That leaves code
// free to name its own attributes, as in m.flow = Var(), but matching is by name alone: m.load =
// Param() is refused although it touches no file. Each name added here is also taken away from
// such code.
const NameSet& refused_value_attributes() {
    // Names with a leading underscore are missing because the shared rules already refuse them as
    // attributes. The frame and code names need listing since they have none: a generator's
    // gi_frame leads to f_back and f_globals, and so to the variables of the code around it.
    static const NameSet* names = new NameSet{
        // Files, raw memory and libraries.
        "tofile", "fromfile", "dump", "dumps", "load", "loads", "save", "savez", "savetxt", "loadtxt", "genfromtxt",
        "write", "writelines", "display", "ctypes", "cffi", "DataSource", "system", "popen",
        // Frames, code and tracebacks.
        "gi_frame", "gi_code", "gi_yieldfrom", "cr_frame", "cr_code", "cr_await", "ag_frame", "ag_code",
        "ag_await", "f_globals", "f_builtins", "f_locals", "f_back", "f_code", "tb_frame", "tb_next", "co_code",
        "co_consts", "mro",
        // Modules reached from a value.
        "os", "sys", "subprocess", "builtins", "modules", "importlib", "f2py", "ctypeslib", "lib", "testing",
        "distutils", "pyomo",
        // Formatting that walks attributes and keys.
        "format", "format_map",
    };
    return *names;
}

}  // namespace tovarin::bind
