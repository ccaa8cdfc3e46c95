/*
 * Collects the values of a solved Pyomo model's active variables into a pair of dicts, with and
 * without the helper variables. read_back_solution first chooses the model and the source of the
 * values, then gathers keys and values per component and asks range_shape whether they fill a
 * dense box. If they do, flat_index places each value in a float64 array; otherwise a dict keeps
 * the original keys. The first None ends the walk, and what was gathered until then is dropped.
 */
#include "bind/pyomo_readback.hpp"

#include <optional>

namespace tovarin::bind {

namespace {

// bool is a subclass of int in Python, so without the second test a key of True would pass as 1.
bool is_plain_int(PyObject* h) { return PyLong_Check(h) && !PyBool_Check(h); }

bool hidden(const std::string& name) {
    // rfind with a start of 0 can match only at the beginning of the name, which makes it a prefix
    // test.
    auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    return name == "binary_aux" || starts("__tovarin_aux_binary_var") || starts("___d_") || starts("___z_");
}

// The non-negative int at key, as a position.
std::optional<Py_ssize_t> position(PyObject* key) {
    if (!is_plain_int(key)) return std::nullopt;
    Py_ssize_t value = PyLong_AsSsize_t(key);
    // The conversion returns -1 on overflow as well as for a real -1, so the error flag decides.
    // It is cleared because an oversized key only means that a dict is used, and a pending
    // exception would disturb later Python calls.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (value < 0) return std::nullopt;
    return value;
}

// The shape (n1, ..., nk) when the keys are exactly range(n1) x ... x
// range(nk), each key once; nothing otherwise.
std::optional<std::vector<Py_ssize_t>> range_shape(const std::vector<py::object>& keys, py::handle dimen) {
    // A dimen that is not an int, such as None, gives no fixed key length, so the caller falls
    // back to a dict.
    if (!is_plain_int(dimen.ptr())) return std::nullopt;
    const long k = dimen.cast<long>();
    if (k < 1) return std::nullopt;
    // With no keys, one dimension can only be range(0), an empty array. With more dimensions the
    // extents cannot be told.
    if (keys.empty()) {
        if (k == 1) return std::vector<Py_ssize_t>{0};
        return std::nullopt;
    }
    std::vector<Py_ssize_t> shape(k, 0);
    for (const py::object& key : keys) {
        for (long i = 0; i < k; ++i) {
            PyObject* part = key.ptr();
            // In one dimension the key itself is the position; beyond that it has to be a tuple of
            // exactly k parts.
            if (k > 1) {
                if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != k) return std::nullopt;
                part = PyTuple_GET_ITEM(part, i);
            }
            auto at = position(part);
            if (!at) return std::nullopt;
            shape[i] = std::max(shape[i], *at + 1);
        }
    }
    // Distinct keys inside the box fill it exactly when their count is its size.
    const auto count = static_cast<Py_ssize_t>(keys.size());
    // Keys 0, 1, 2 give shape {3} and size 3 for 3 keys; keys 0 and 2 also give size 3, but for 2
    // keys, and are refused. Each extent is at least 1, so the product never shrinks and the loop
    // can stop once it passes count.
    Py_ssize_t size = 1;
    for (Py_ssize_t n : shape)
        if (__builtin_mul_overflow(size, n, &size) || size > count) return std::nullopt;
    if (size != count) return std::nullopt;
    return shape;
}

// Row-major offset, matching the layout of a new numpy array: with shape (2, 3), key (1, 2) gives
// 0 * 2 + 1 = 1, then 1 * 3 + 2 = 5. The positions are dereferenced untested, so the keys must be
// ones that range_shape has accepted.
Py_ssize_t flat_index(py::handle key, const std::vector<Py_ssize_t>& shape) {
    if (shape.size() == 1) return *position(key.ptr());
    Py_ssize_t index = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) index = index * shape[i] + *position(PyTuple_GET_ITEM(key.ptr(), i));
    return index;
}

}  // namespace

py::tuple read_back_solution(py::handle model, py::handle opt) {
    py::object pyo = py::module_::import("pyomo.environ");
    py::object source = py::reinterpret_borrow<py::object>(model);
    py::object var_map = py::none();
    if (!opt.is_none()) {
        source = opt.attr("_pyomo_model");
        var_map = opt.attr("_pyomo_var_to_solver_var_map");
    }
    auto value_of = [&](py::handle var) -> py::object {
        if (var_map.is_none()) return var.attr("value");
        return var_map[var].attr("Xn");
    };
    const py::tuple unset = py::make_tuple(py::none(), py::none());

    py::dict x, x_complete;
    py::object components = source.attr("component_objects")(pyo.attr("Var"), py::arg("active") = true);
    for (py::handle component : components) {
        py::object name = component.attr("name");
        py::object value;
        if (!component.attr("is_indexed")().cast<bool>()) {
            py::object raw = value_of(component);
            // Names are tested against hidden only after the values are read, so an unset helper
            // variable ends the read-back too.
            if (raw.is_none()) return unset;
            value = py::float_(raw);
        } else {
            std::vector<py::object> keys, values;
            for (py::handle pair : component.attr("items")()) {
                py::object raw = value_of(pair[py::int_(1)]);
                if (raw.is_none()) return unset;
                keys.push_back(pair[py::int_(0)]);
                values.push_back(py::float_(raw));
            }
            // Asked only once all items are read, since a single key can change the answer. The
            // dimension comes from the index set because a Var without members has no key to
            // count.
            auto shape = range_shape(keys, component.attr("index_set")().attr("dimen"));
            if (shape) {
                py::array_t<double> array(*shape);
                double* data = array.mutable_data();
                // Values go to computed offsets, so the items may come in any order. The key count
                // that range_shape checked ensures that no cell of the uninitialised array is left
                // unwritten.
                for (std::size_t i = 0; i < keys.size(); ++i)
                    data[flat_index(keys[i], *shape)] = values[i].cast<double>();
                value = array;
            } else {
                py::dict by_key;
                for (std::size_t i = 0; i < keys.size(); ++i) by_key[keys[i]] = values[i];
                value = by_key;
            }
        }
        x_complete[name] = value;
        // x shares the value object with x_complete, so an in-place change to an array shows in
        // both.
        if (!hidden(name.cast<std::string>())) x[name] = value;
    }
    return py::make_tuple(x, x_complete);
}

}  // namespace tovarin::bind
