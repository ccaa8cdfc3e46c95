/*
 * Turns the active Var components of a solved Pyomo model into two dicts, x and x_complete.
 * read_pyomo_solution settles where values come from, walks the components and lets grid_shape
 * decide whether an indexed Var becomes an array or a dict. An empty optional means that a
 * variable belonging in x had no value, and read_pyomo_pair passes this on as (None, None).
 */
#include "bind/pyomo/pyomo_readback.hpp"

#include "bind/python/checks.hpp"

#include <cstdint>

namespace tovarin::bind {

namespace {

bool left_out_of_x(const std::string& name) {
    // compare stops at the end of the name, so a name shorter than the prefix simply does not
    // match.
    auto starts = [&](std::string_view prefix) { return name.compare(0, prefix.size(), prefix) == 0; };
    return name == "binary_aux" || starts("__tovarin_aux_binary_var") || starts("___d_") || starts("___z_");
}

// The shape of an index set that is exactly range(n1) x ... x range(nk), or
// nothing. Unique keys of non-negative ints that fill their bounding box
// are such a grid, whatever their order.
std::optional<std::vector<std::int64_t>> grid_shape(const std::vector<py::object>& keys) {
    // Without keys there is no number of dimensions to take, and the caller stores an empty dict.
    if (keys.empty()) return std::nullopt;
    std::vector<std::int64_t> shape;
    for (const py::object& key : keys) {
        std::vector<py::object> parts;
        if (is_tuple(key)) {
            for (py::handle part : key) parts.push_back(py::reinterpret_borrow<py::object>(part));
        } else {
            parts.push_back(key);
        }
        // The first key fixes the number of dimensions, and a later key with another count rules
        // the grid out. An empty tuple leaves shape empty, which is why parts.empty() is tested
        // too.
        if (shape.empty()) shape.assign(parts.size(), 0);
        if (parts.empty() || parts.size() != shape.size()) return std::nullopt;
        for (std::size_t d = 0; d < parts.size(); ++d) {
            if (!is_int_not_bool(parts[d])) return std::nullopt;
            std::optional<std::int64_t> v = fitting_int64(parts[d]);
            // The bound of 2^40 keeps *v + 1 far from overflow.
            if (!v || *v < 0 || *v >= (std::int64_t(1) << 40)) return std::nullopt;
            shape[d] = std::max(shape[d], *v + 1);
        }
    }
    // Keys (0,0), (0,1), (1,0), (1,1) give shape {2, 2}, 4 cells for 4 keys, so a grid. (0,0) and
    // (1,1) alone also give 4 cells, but for 2 keys, so nothing. The product is a double because
    // two extents near 2^40 would already overflow int64.
    double cells = 1;
    for (std::int64_t n : shape) cells *= double(n);
    if (cells != double(keys.size())) return std::nullopt;
    return shape;
}

}  // namespace

GurobiValues::GurobiValues(py::handle gurobi_model)
    : attribute_(truthy(gurobi_model.attr("IsMIP")) ? "Xn" : "X") {}

std::optional<PyomoSolution> read_pyomo_solution(py::handle model, py::handle opt) {
    py::module_ pyo = py::module_::import("pyomo.environ");
    py::object source = py::reinterpret_borrow<py::object>(model);
    py::object var_map;
    std::optional<GurobiValues> gurobi_value;
    if (!opt.is_none()) {
        // The map is looked up with the variables walked below, so the model and the map must both
        // come from opt.
        source = opt.attr("_pyomo_model");
        var_map = opt.attr("_pyomo_var_to_solver_var_map");
        gurobi_value.emplace(opt.attr("_solver_model"));
    }
    auto value_of = [&](py::handle var) -> py::object {
        // Tests whether var_map holds an object at all, not whether the map has entries; it is
        // null only when opt is None.
        if (var_map) return (*gurobi_value)(var_map[var]);
        return var.attr("value");
    };

    PyomoSolution solution;
    py::object components = source.attr("component_objects")(pyo.attr("Var"), py::arg("active") = true);
    for (py::handle component : components) {
        py::object name = component.attr("name");
        const bool in_x = !left_out_of_x(name.cast<std::string>());
        // A variable without a value voids the solution, unless it is one of
        // the auxiliary or cut variables, which a solver may leave unset.
        bool unset = false;
        py::object entry;
        if (!component.attr("is_indexed")().cast<bool>()) {
            py::object value = value_of(component);
            unset = value.is_none();
            if (!unset) entry = py::float_(value);
        } else {
            std::vector<py::object> keys;
            std::vector<py::object> values;
            for (py::handle item : component.attr("items")()) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                py::object value = value_of(pair[1]);
                // One missing value settles the whole component: the rest is not read, and the
                // keys gathered so far are dropped.
                if (value.is_none()) {
                    unset = true;
                    break;
                }
                keys.push_back(pair[0]);
                values.push_back(py::float_(value));
            }
            if (unset) {
                if (in_x) return std::nullopt;
                continue;
            }
            if (std::optional<std::vector<std::int64_t>> shape = grid_shape(keys)) {
                py::array_t<double> array(*shape);
                py::object target = array;
                // Each key serves as the numpy index, so the order of the items does not matter.
                // The array starts uninitialised; distinct keys, as many as there are cells, fill
                // all of it.
                for (std::size_t i = 0; i < keys.size(); ++i) target[keys[i]] = values[i];
                entry = array;
            } else {
                py::dict by_index;
                for (std::size_t i = 0; i < keys.size(); ++i) by_index[keys[i]] = values[i];
                entry = by_index;
            }
        }
        // Only a scalar Var can still be unset here, as the indexed branch has already returned or
        // continued.
        if (unset) {
            if (in_x) return std::nullopt;
            continue;
        }
        // Both dicts hold the same entry object, so an in-place change to an array shows in both.
        solution.x_complete[name] = entry;
        if (in_x) solution.x[name] = entry;
    }
    return solution;
}

py::tuple read_pyomo_pair(py::handle model, py::handle opt) {
    std::optional<PyomoSolution> solution = read_pyomo_solution(model, opt);
    if (!solution) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(solution->x, solution->x_complete);
}

}  // namespace tovarin::bind
