#include "bind/python/process.hpp"
#include <cstdlib>

namespace tovarin::bind {
namespace py = pybind11;

namespace {
void flush_stream(const char* name) {
    try {
        py::object stream = py::module_::import("sys").attr(name);
        if (!stream.is_none()) stream.attr("flush")();
    } catch (py::error_already_set&) {
        // A broken stream must not keep the process alive.
    }
}
}  // namespace

void end_process() {
    flush_stream("stdout");
    flush_stream("stderr");
    std::_Exit(1);
}

}  // namespace tovarin::bind
