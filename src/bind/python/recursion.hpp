#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// One level of a walk through a nested value, counted against the
// interpreter's recursion limit: a value that holds itself, or is nested
// deeper than the limit, ends in RecursionError instead of overrunning the
// stack. `where` completes "maximum recursion depth exceeded".
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace tovarin::bind
