// tovarin.optimization.User._metric_guard: the operating system's layers
// around report metrics. The metric host loads this file by its path (it
// runs isolated from the caller's import path) to seal itself and to contain
// each child it forks; ScoreFunction reads the switch `contained` and writes
// the names of the layers the running host reported into `layers`.
#include "bind/checks.hpp"
#include "bind/module.hpp"
#include "core/containment.hpp"

namespace py = pybind11;
namespace containment = tovarin::core::containment;

namespace {

std::vector<std::string> texts_of(py::handle list) {
    std::vector<std::string> out;
    for (py::handle item : list) out.push_back(item.cast<std::string>());
    return out;
}

py::list names_of(const std::vector<std::string>& layers) {
    py::list out;
    for (const std::string& layer : layers) out.append(layer);
    return out;
}

}  // namespace

TOVARIN_MODULE(_metric_guard, m) {
    m.doc() = "The operating system's layers around report metrics, used by the metric host. Not for users: "
              "`contained` (True) may be set to False only to measure what the layers cost; `layers` names the "
              "layers the running metric host reported (empty before the first run).";
    m.attr("contained") = true;
    m.attr("layers") = py::tuple();
    m.def(
        "seal_host",
        [](py::object scratch, py::object write_budget, py::object file_budget, py::object read_roots) {
            containment::HostPlan plan{scratch.cast<std::string>(), write_budget.cast<std::uint64_t>(),
                                       file_budget.cast<std::uint64_t>(), texts_of(read_roots)};
            return names_of(containment::seal_host(plan));
        },
        py::arg("scratch"), py::arg("write_budget"), py::arg("file_budget"), py::arg("read_roots"),
        "seal_host(scratch, write_budget, file_budget, read_roots) -> list of layer names\n\nOnce, in the metric "
        "host while it has one thread: its own network and mount namespaces, a read-only view with /proc hidden, "
        "the scratch folder as a file system of write_budget bytes and file_budget files, the Landlock rules of "
        "its children (reading below read_roots only), and no tracing of it.");
    m.def(
        "leave_host", [](py::object scratch) { return containment::leave_host(scratch.cast<std::string>()); },
        py::arg("scratch"),
        "leave_host(scratch) -> bool\n\nAs the sealed host ends: removes the scratch folder, which only it can "
        "still reach; False when it was not sealed with one.");
    m.def(
        "contain",
        [](py::object keep_fd, py::object host, py::object folder, py::object cpu_seconds, py::object address_bytes,
           py::object file_bytes, py::object layers) {
            containment::ChildPlan plan{keep_fd.cast<int>(),           host.cast<pid_t>(),
                                        folder.cast<std::string>(),    cpu_seconds.cast<std::uint64_t>(),
                                        address_bytes.cast<std::uint64_t>(), file_bytes.cast<std::uint64_t>(),
                                        py::bool_(layers)};
            return names_of(containment::contain_child(plan));
        },
        py::arg("keep_fd"), py::arg("host"), py::arg("folder"), py::arg("cpu_seconds"), py::arg("address_bytes"),
        py::arg("file_bytes"), py::arg("layers") = true,
        "contain(keep_fd, host, folder, cpu_seconds, address_bytes, file_bytes, layers=True) -> list of layer "
        "names\n\nIn a child just forked from the sealed host, before any metric code: ends with the host, keeps "
        "only keep_fd and the standard streams (on /dev/null), empties the environment, works in folder under "
        "time, memory and file-size limits, and with layers: no processes, capabilities or new privileges, the "
        "host's Landlock rules and a seccomp filter (no sockets, programs, signals to or reading of other "
        "processes).");
}
