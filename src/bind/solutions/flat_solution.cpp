/*
 * Splits a flat sequence of values into a dict of named variables. read_entries copies the
 * registry's tuples, flat_runs turns each shape into a number of positions, and flat_solution
 * walks the runs while the FlatSource supplies the values. A run stores no start position, so the
 * order of the entries is the layout and must stay as registered.
 */
#include "bind/solutions/flat_solution.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"

namespace tovarin::bind {

std::vector<VarEntry> read_entries(py::handle registry) {
    std::vector<VarEntry> entries;
    for (py::handle item : registry.attr("vars")) {
        py::tuple t(py::reinterpret_borrow<py::object>(item));
        if (t.size() != 5) raise(PyExc_ValueError, cat("expected 5 values to unpack, got ", py::int_(t.size())));
        VarEntry e{t[0], t[1], t[2], t[3], t[4], 0};
        e.code = PyLong_AsLong(e.vtype.ptr());
        // -1 is also a valid code, so only a pending Python error marks a failed conversion.
        if (e.code == -1 && PyErr_Occurred()) throw py::error_already_set();
        entries.push_back(std::move(e));
    }
    return entries;
}

Py_ssize_t element_count(py::handle shape) {
    auto as_size = [](py::handle v) {
        Py_ssize_t n = PyLong_AsSsize_t(v.ptr());
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        return n;
    };
    if (is_int(shape)) return as_size(shape);
    // Shape (2, 3) gives 1 * 2 * 3 = 6; an empty tuple leaves 1, and a zero dimension gives 0.
    Py_ssize_t count = 1;
    for (py::handle dim : shape)
        if (__builtin_mul_overflow(count, as_size(dim), &count)) raise(PyExc_OverflowError, "shape is too large");
    return count;
}

std::vector<FlatRun> flat_runs(const std::vector<VarEntry>& entries) {
    std::vector<FlatRun> runs;
    runs.reserve(entries.size());
    for (const VarEntry& e : entries) {
        Py_ssize_t count = element_count(e.shape);
        runs.push_back({e.name, e.shape, count, is_int(e.shape) && count == 1});
    }
    return runs;
}

py::dict flat_solution(const std::vector<FlatRun>& runs, Py_ssize_t length, const FlatSource& source) {
    Py_ssize_t position = 0;
    py::dict result;
    for (const FlatRun& r : runs) {
        if (position + r.count > length) raise(PyExc_ValueError, "Not enough values in x_lin");
        if (r.bare)
            result[r.name] = source.element(position);
        else if (is_int(r.shape))
            result[r.name] = source.run(position, r.count);
        else
            result[r.name] = source.run(position, r.count).attr("reshape")(r.shape);
        position += r.count;
    }
    // Runs of 1 and 6 end at position 7, so a length of 8 fails here.
    if (position != length) raise(PyExc_ValueError, "Too many values in x_lin");
    return result;
}

}  // namespace tovarin::bind
