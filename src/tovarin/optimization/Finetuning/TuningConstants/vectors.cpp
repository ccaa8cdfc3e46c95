// Constants as one float vector with a description of their structure, and
// the limit vectors of a bounds mapping.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/recursion.hpp"
#include "bind/python/text.hpp"
#include "core/element_kind.hpp"
#include "tovarin/optimization/Finetuning/TuningConstants/parts.hpp"

#include <utility>
#include <vector>

namespace tovarin::tuning {
namespace {
using bind::cat;
using bind::RecursionGuard;
using bind::text;
using bind::type_text;

// The tag stored under "type" is what reconstruct branches on, so a new kind of node needs a
// branch there as well.
py::dict typed_node(const char* type) {
    py::dict node;
    node["type"] = type;
    return node;
}

// The depth-first walk of linearize_c. Numbers become floats when they are
// met; elements of arrays that only Python can convert wait for the end, so
// that an unsupported value later in the walk is reported first.
class Flattening {
public:
    explicit Flattening(const bind::ModuleGlobals& g) : g_(g) {}

    // Numbers get their positions in the order the walk meets them, so two values with the same
    // structure and key order yield vectors that line up element by element. A tuple shares the
    // list branch and therefore comes back as a list.
    py::object node_of(py::handle value) {
        // Nesting has no fixed depth, and a list that contains itself would recurse without end,
        // so the guard watches the depth.
        RecursionGuard guard(" while linearizing constants");
        if (bind::is_dict(value)) return dict_node(value);
        if (bind::is_list(value) || bind::is_tuple(value)) return list_node(value);
        if (bind::is_ndarray(value)) return array_node(py::reinterpret_borrow<py::array>(value));
        if (bind::is_any_number(value)) return scalar_node(value);
        g_.error(cat("Unsupported type: ", type_text(value)));
        // Reached only if error returns instead of raising.
        return py::none();
    }

    // Call this after the walk has finished; until then the vector lacks the numbers still to be
    // met.
    py::object vector() const {
        if (pending_.empty()) {
            py::array_t<double> out(static_cast<py::ssize_t>(values_.size()));
            std::copy(values_.begin(), values_.end(), out.mutable_data());
            return std::move(out);
        }
        // What np.array(values, dtype=float) makes of the whole list, with
        // numpy's own error for an element it cannot convert.
        py::list all;
        std::size_t next = 0;
        // Each offset says how many converted numbers precede the waiting elements. With values 1,
        // 2, 5 and elements a, b at offset 2, the list becomes 1, 2, a, b, 5. Offsets never
        // decrease because the walk appends them in order, so one forward sweep is enough.
        for (const auto& [offset, elements] : pending_) {
            for (; next < offset; ++next) all.append(values_[next]);
            for (py::handle element : elements) all.append(element);
        }
        // Numbers met after the last waiting array still have to follow it.
        for (; next < values_.size(); ++next) all.append(values_[next]);
        py::object np = g_["np"];
        return np.attr("array")(all, py::arg("dtype") = np.attr("float64"));
    }

private:
    py::object dict_node(py::handle value) {
        py::dict items;
        if (bind::is_exact_dict(value)) {
            for (auto [key, child] : py::reinterpret_borrow<py::dict>(value)) {
                // These references keep key and child alive during the recursive call, which can
                // run Python code that changes the dict.
                py::object owned_key = py::reinterpret_borrow<py::object>(key);
                py::object owned_child = py::reinterpret_borrow<py::object>(child);
                items[owned_key] = node_of(owned_child);
            }
        } else {
            // A subclass iterates in its own order (an OrderedDict after move_to_end).
            for (py::handle pair : value.attr("items")()) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
                items[kv[0]] = node_of(kv[1]);
            }
        }
        py::dict node = typed_node("dict");
        node["items"] = items;
        return std::move(node);
    }

    // The node records only the elements, not whether they came from a list or a tuple.
    py::object list_node(py::handle value) {
        py::list elements;
        for (py::handle child : value) elements.append(node_of(child));
        py::dict node = typed_node("list");
        node["elements"] = elements;
        return std::move(node);
    }

    // start and end mark a half-open range of the final vector: a 2 by 3 array met after four
    // numbers gets start 4 and end 10. An empty array gets equal ends.
    py::object array_node(const py::array& a) {
        const std::size_t start = count();
        if (auto kind = bind::element_kind(a)) {
            // append_buffer reads elements one after another, so an array laid out otherwise is
            // first copied into row order. The shape below is still taken from a, since
            // ascontiguousarray turns a 0-d array into one of length 1.
            py::array plain = bind::is_plain_buffer(a) ? a : py::array(g_["np"].attr("ascontiguousarray")(a));
            append_buffer(plain, *kind);
        } else {
            // ravel also yields row order, so both branches number the elements alike and reshape
            // can restore them.
            py::list elements = a.attr("ravel")().attr("tolist")();
            // The offset counts converted numbers only, not count(), because vector() uses it to
            // walk through values_.
            pending_.emplace_back(values_.size(), elements);
            pending_count_ += elements.size();
        }
        py::dict node = typed_node("ndarray");
        node["shape"] = a.attr("shape");
        // The dtype is kept as a description; reconstruct does not read it, so an integer array
        // comes back with the vector's element type.
        node["dtype"] = py::str(a.attr("dtype"));
        node["start"] = start;
        node["end"] = count();
        return std::move(node);
    }

    py::object scalar_node(py::handle value) {
        // Taken before the push, so it is the position this number is about to fill; the first
        // number gets 0.
        const std::size_t index = count();
        py::object as_float = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
        // The conversion can fail even for a number, for example with an OverflowError for an int
        // as large as 10**400.
        if (!as_float) throw py::error_already_set();
        values_.push_back(PyFloat_AS_DOUBLE(as_float.ptr()));
        py::dict node = typed_node("scalar");
        node["index"] = index;
        return std::move(node);
    }

    void append_buffer(const py::array& plain, core::ElementKind kind) {
        const auto n = static_cast<std::size_t>(plain.size());
        core::with_element_type(kind, [&]<typename T>() {
            const T* data = static_cast<const T*>(plain.data());
            // Integers above 2**53 can lose their last digits here: 9007199254740993 becomes
            // 9007199254740992.
            for (std::size_t i = 0; i < n; ++i) values_.push_back(static_cast<double>(data[i]));
        });
    }

    // The next free position in the final vector, with waiting elements counted as if already
    // converted. Without them, indices recorded after such an array would point too far left.
    std::size_t count() const { return values_.size() + pending_count_; }

    const bind::ModuleGlobals& g_;
    std::vector<double> values_;
    // Each entry pairs a number of preceding values_ with the elements that belong right after
    // them.
    std::vector<std::pair<std::size_t, py::list>> pending_;
    std::size_t pending_count_ = 0;
};

// Follows the tree that Flattening built and picks each number from the position stored in it, so
// the vector must have the layout of the same linearize_c call; the search changes values but not
// positions.
py::object reconstruct(const bind::ModuleGlobals& g, py::handle c_lin, py::handle node) {
    RecursionGuard guard(" while rebuilding constants");
    py::object kind = node[py::str("type")];
    if (bind::equals(kind, py::str("dict"))) {
        py::dict out;
        py::object items = node[py::str("items")];
        for (py::handle pair : items.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            out[kv[0]] = reconstruct(g, c_lin, kv[1]);
        }
        return std::move(out);
    }
    if (bind::equals(kind, py::str("list"))) {
        py::list out;
        for (py::handle child : node[py::str("elements")]) out.append(reconstruct(g, c_lin, child));
        return std::move(out);
    }
    if (bind::equals(kind, py::str("ndarray"))) {
        // A numpy slice is a view, so writing into a returned array also changes the vector. A
        // vector that is too short yields a shorter slice, and reshape then raises because the
        // sizes differ.
        py::object part = py::reinterpret_steal<py::object>(
            PySlice_New(py::object(node[py::str("start")]).ptr(), py::object(node[py::str("end")]).ptr(), nullptr));
        if (!part) throw py::error_already_set();
        return c_lin[part].attr("reshape")(node[py::str("shape")]);
    }
    if (bind::equals(kind, py::str("scalar"))) return c_lin[node[py::str("index")]];
    g.error(cat("Unknown type in info_dict: ", kind));
    return py::none();
}

// The checks of a bounds mapping, each a pass of its own over the mapping.
class BoundsChecks {
public:
    BoundsChecks(const bind::ModuleGlobals& g, const LoadTimeUtilities& fixed) : g_(g), fixed_(fixed) {}

    // The order of the passes matters: each relies on what earlier ones refused. The flag and
    // limit passes index into every value, which works only once all values are known to be tuples
    // of three.
    void run(py::handle c, py::handle bounds) const {
        refuse_unless(bounds, "bounds", bind::kind::dict);
        refuse_unless(c, "c", bind::kind::dict);
        string_keys(c, "c");
        string_keys(bounds, "bounds");
        same_keys(c, bounds);
        for (auto [key, value] : entries(bounds)) {
            if (!bind::is_tuple(value))
                g_.error(cat("bounds['", key, "'] must be a tuple of size 3, got ", type_text(value), " instead."));
            else if (py::len(value) != 3)
                g_.error(cat("bounds['", key, "'] must be a tuple of size 3, got tuple of size ", py::int_(py::len(value)),
                             "."));
        }
        for (auto [key, value] : entries(bounds)) {
            py::object flag = value[py::int_(0)];
            // The type is tested as well as the value, so a float flag of 1.0 is refused although
            // it equals 1.
            if (!(bind::is_int(flag) && (bind::equals(flag, py::int_(0)) || bind::equals(flag, py::int_(1)))))
                g_.error(cat("For key '", key, "', bounds['", key,
                             "'][0] must be either 0 (relative bound) or 1 (absolute bound), got ", flag, "."));
        }
        for (auto [key, value] : entries(bounds)) {
            // Lower and upper are not compared with each other; the search puts them in order when
            // it clips.
            for (int position : {1, 2}) {
                py::object limit = value[py::int_(position)];
                if (!bind::is_any_number(limit))
                    g_.error(cat("For key '", key, "', bounds['", key, "'][", py::int_(position),
                                 "] must be a number, got ", type_text(limit), " instead."));
            }
        }
        // This is narrower than what linearize_c accepts, because the limits come from arithmetic
        // on the values: multiplying a list by 2 would repeat it, not scale it.
        for (auto [key, value] : entries(c)) {
            if (!bind::is_ndarray(value) && !bind::is_any_number(value))
                g_.error(cat("For key '", key, "', c['", key, "'] must be a numpy array or a number, got ",
                             type_text(value), " instead."));
        }
    }

    // The vector checks after the limits are built.
    void vector_checks(py::handle c_lin, py::handle min_bounds, py::handle max_bounds) const {
        const std::pair<const char*, py::handle> vectors[] = {
            {"min_bounds", min_bounds}, {"max_bounds", max_bounds}, {"c_lin", c_lin}};
        // All three types are settled before ndim is read from any of them.
        for (auto [name, vector] : vectors) refuse_unless(vector, name, bind::kind::ndarray);
        for (auto [name, vector] : vectors) {
            py::object ndim = vector.attr("ndim");
            if (!bind::equals(ndim, py::int_(1))) assert_fails(cat("Shape mismatch: ", ndim, " vs. 1"));
        }
        const py::int_ length(py::len(c_lin));
        // The limits have one entry per number in c, so a c_lin flattened from constants of
        // another size is caught here, before a search pairs its positions with the wrong limits.
        for (py::handle limits : {min_bounds, max_bounds}) {
            const py::int_ own(py::len(limits));
            if (!bind::equals(own, length)) assert_fails(cat("Shape mismatch: ", own, " vs. ", length));
        }
    }

private:
    // Iterates a mapping's (key, value) pairs as `mapping.items()` does.
    static std::vector<std::pair<py::object, py::object>> entries(py::handle mapping) {
        std::vector<std::pair<py::object, py::object>> out;
        for (py::handle pair : mapping.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            out.emplace_back(kv[0], kv[1]);
        }
        return out;
    }

    void string_keys(py::handle mapping, const char* name) const {
        for (py::handle key : mapping)
            if (!bind::is_str(key)) g_.error(cat("Key '", key, "' in dict '", name, "' is not a string."));
    }

    // A set built from a mapping holds its keys. For c with keys a and b and bounds with keys b
    // and d, the one message names d as missing in c and a as missing in bounds.
    void same_keys(py::handle c, py::handle bounds) const {
        py::object c_keys = py::reinterpret_steal<py::object>(PySet_New(c.ptr()));
        py::object bound_keys = py::reinterpret_steal<py::object>(PySet_New(bounds.ptr()));
        if (!c_keys || !bound_keys) throw py::error_already_set();
        py::object missing_in_c = bound_keys.attr("__sub__")(c_keys);
        py::object missing_in_bounds = c_keys.attr("__sub__")(bound_keys);
        std::vector<std::string> notes;
        if (py::len(missing_in_c) != 0) notes.push_back(cat("Keys ", missing_in_c, " are in bounds but missing in c."));
        if (py::len(missing_in_bounds) != 0)
            notes.push_back(cat("Keys ", missing_in_bounds, " are in c but missing in bounds."));
        if (notes.empty()) return;
        std::string message = "'c' and 'bounds' must contain the same keys.";
        for (const auto& note : notes) message += " " + note;
        g_.error(message);
    }

    void assert_fails(const std::string& message) const { fixed_.assert_error(false, message); }

    // The kit's wording, through the assert_error of load time like every
    // other failure here.
    void refuse_unless(py::handle value, const char* name, const bind::ArgumentKind& kind) const {
        // A refused value goes through assert_fails, so it uses the function captured at load time
        // and not the module's current name.
        if (!kind.admits(value)) assert_fails(bind::type_rule_message(name, kind.words(), value));
    }

    const bind::ModuleGlobals& g_;
    const LoadTimeUtilities& fixed_;
};

// The lower and upper limit dicts: factors of the value for a relative
// bound, offsets from it for an absolute one, through Python's arithmetic so
// that ints stay exact and arrays combine element-wise.
std::pair<py::dict, py::dict> limit_dicts(py::handle c, py::handle bounds) {
    py::dict lower_limits, upper_limits;
    // Looping over c, not bounds, gives both limit dicts the key order of c. Their flattened
    // positions then match c_lin even when bounds lists its keys in another order.
    for (py::handle pair : c.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        py::object bound = bounds[kv[0]];
        const bool relative = bind::equals(bound[py::int_(0)], py::int_(0));
        auto combine = [&](py::handle limit) {
            PyObject* r = relative ? PyNumber_Multiply(kv[1].ptr(), limit.ptr()) : PyNumber_Add(kv[1].ptr(), limit.ptr());
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        };
        lower_limits[kv[0]] = combine(bound[py::int_(1)]);
        upper_limits[kv[0]] = combine(bound[py::int_(2)]);
    }
    return {lower_limits, upper_limits};
}

}  // namespace

py::tuple linearize_c(const bind::ModuleGlobals& g, py::handle c) {
    Flattening walk(g);
    // The walk needs a statement of its own: inside make_tuple the order of evaluating the
    // arguments is unspecified, and vector() could run before anything was collected.
    py::object node = walk.node_of(c);
    return py::make_tuple(walk.vector(), node);
}

void define_vectors(py::module_& m, const bind::ModuleGlobals& g, const LoadTimeUtilities& fixed) {
    m.def(
        "linearize_c", [g](py::object c) { return linearize_c(g, c); }, py::arg("c"),
        "Flattens constants into one float64 vector, depth-first, and describes their structure.\n\n"
        "Args:\n"
        "    c (dict, list, tuple, numpy.ndarray, int or float): the constants; dicts, lists and tuples may nest\n"
        "        numpy arrays and numbers.\n\n"
        "Returns:\n"
        "    tuple[numpy.ndarray, dict]: (c_lin, info_dict), the numpy.ndarray vector and the dict that describes the\n"
        "        structure.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"Unsupported type: ...\" for a value of another\n"
        "        type.");
    m.def(
        "delinearize_c", [g](py::object c_lin, py::object info_dict) { return reconstruct(g, c_lin, info_dict); },
        py::arg("c_lin"), py::arg("info_dict"),
        "Rebuilds constants of the described structure from a vector.\n\n"
        "Args:\n"
        "    c_lin (numpy.ndarray): the vector, as linearize_c gives it.\n"
        "    info_dict (dict): the structure, as linearize_c gives it.\n\n"
        "Returns:\n"
        "    object: the constants; every number comes back as a float, arrays are views of c_lin.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"Unknown type in info_dict: ...\" for a structure\n"
        "        it does not know.");
    m.def(
        "linearize_bounds",
        [g, fixed](py::object c_lin, py::object c, py::object bounds) {
            BoundsChecks checks(g, fixed);
            // The checks come first because limit_dicts looks up each key of c in bounds and
            // indexes the triple without testing either.
            checks.run(c, bounds);
            auto [lower_limits, upper_limits] = limit_dicts(c, bounds);
            // Only the vectors are kept; the structure of the limits is that of c, which the
            // caller already has from linearize_c.
            py::object min_bounds = linearize_c(g, lower_limits)[0];
            py::object max_bounds = linearize_c(g, upper_limits)[0];
            checks.vector_checks(c_lin, min_bounds, max_bounds);
            return py::make_tuple(min_bounds, max_bounds);
        },
        py::arg("c_lin"), py::arg("c"), py::arg("bounds"),
        "The limit vectors of constants c under a mapping of (flag, lower, upper) triples.\n\n"
        "Flag 0 multiplies the value by the two factors, flag 1 adds the two offsets. The limits are not sorted.\n\n"
        "Args:\n"
        "    c_lin (numpy.ndarray): the constants as one vector, as linearize_c gives it.\n"
        "    c (dict): the constants, str keys -> numbers or numpy arrays.\n"
        "    bounds (dict): the same keys -> (flag, lower, upper).\n\n"
        "Returns:\n"
        "    tuple[numpy.ndarray, numpy.ndarray]: (min_bounds, max_bounds), numpy.ndarray each, of c_lin's length.\n\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, when c, bounds or the vectors fail a check.");
}

}  // namespace tovarin::tuning
