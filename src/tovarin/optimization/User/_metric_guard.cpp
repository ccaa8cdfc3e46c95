// tovarin.optimization.User._metric_guard: the operating system's layers
// around report metrics. The metric host loads this file by its path (it
// runs isolated from the caller's import path) to seal itself and to contain
// each child it forks; ScoreFunction reads the switch `use_layers` and writes
// what the running host reported into `layers`, `missing` and `contained`.
#include "bind/python/checks.hpp"
#include "bind/python/module.hpp"
#include "core/containment.hpp"

namespace py = pybind11;
namespace containment = tovarin::core::containment;

namespace {

// Translates between Python and the containment core: each bound function casts its arguments into
// a plan or a path, calls the core and hands the result back as Python values. The order matters
// to the caller: seal_host runs once in the host before it forks, contain runs in each forked
// child before that child reads its input, and leave_host runs as the host ends. The module
// attributes are plain shared state that starts out as "nothing reported yet"; no function here
// updates them. A list item that cannot be cast to a string raises out of the call before the core
// is reached.
std::vector<std::string> texts_of(py::handle list) {
    std::vector<std::string> out;
    for (py::handle item : list) out.push_back(item.cast<std::string>());
    return out;
}

// Builds a new list at each call, so Python code may change the result without reaching the core's
// own vector.
py::list names_of(const std::vector<std::string>& layers) {
    py::list out;
    for (const std::string& layer : layers) out.append(layer);
    return out;
}

}  // namespace

TOVARIN_MODULE(_metric_guard, m) {
    m.doc() = "The operating system's layers around report metrics, used by the metric host. `needed` names the "
              "layers a metric needs to be kept from the caller's memory, files, processes, keys and network; "
              "`layers` names the layers the running metric host reported and `missing` the needed ones it lacks "
              "(both empty before the first run); `contained` is True only while it has every needed layer. "
              "Not for users: `use_layers` (True) may be set to False only to measure what the layers cost.";
    m.attr("use_layers") = true;
    m.attr("contained") = false;
    // Tuples cannot be changed in place, so an update has to replace the whole attribute.
    m.attr("layers") = py::tuple();
    m.attr("missing") = py::tuple();
    // Computed once at import; later calls of seal_host or contain do not change it.
    m.attr("needed") = py::tuple(names_of(containment::needed_layers()));
    m.def(
        "seal_host",
        [](py::object scratch, py::object write_budget, py::object file_budget, py::object read_roots) {
            // The plan is filled by position and the two budgets have the same type, so swapping
            // them would still compile. A negative or non-integer budget fails its cast and raises
            // before anything is sealed.
            containment::HostPlan plan{scratch.cast<std::string>(), write_budget.cast<std::uint64_t>(),
                                       file_budget.cast<std::uint64_t>(), texts_of(read_roots)};
            return names_of(containment::seal_host(plan));
        },
        py::arg("scratch"), py::arg("write_budget"), py::arg("file_budget"), py::arg("read_roots"),
        "Seals the metric host, once, while it has one thread.\n"
        "\n"
        "Its own network and mount namespaces, a read-only view with /proc hidden, the scratch folder as a file\n"
        "system of write_budget bytes and file_budget files, the Landlock rules of its children (reading below\n"
        "read_roots only), no tracing of it and its seccomp filter.\n"
        "\n"
        "Args:\n"
        "    scratch (str): the folder its children work in.\n"
        "    write_budget (int): the bytes all files in the scratch may hold.\n"
        "    file_budget (int): the files (and folders) the scratch may hold.\n"
        "    read_roots (list of str): the folders a child may read below.\n"
        "\n"
        "Returns:\n"
        "    list of str: the names of the layers in force.");
    // The host program's finish() calls this only when it runs contained and the guard was loaded;
    // on False it deletes the folder itself with shutil.rmtree.
    m.def(
        "leave_host", [](py::object scratch) { return containment::leave_host(scratch.cast<std::string>()); },
        py::arg("scratch"),
        "Removes the scratch folder as the sealed host ends: only the host can still reach it.\n"
        "\n"
        "Args:\n"
        "    scratch (str): the folder given to seal_host.\n"
        "\n"
        "Returns:\n"
        "    bool: False when the host was not sealed with its own scratch (the caller removes the folder).");
    m.def(
        "contain",
        [](py::object keep_fd, py::object host, py::object folder, py::object cpu_seconds, py::object address_bytes,
           py::object file_bytes, py::object layers) {
            // Filled by position as well, with three neighbouring fields of one type (CPU seconds,
            // address space, file size), so their order must follow ChildPlan. The last field
            // takes the truth value of any object, not just a bool.
            containment::ChildPlan plan{keep_fd.cast<int>(),           host.cast<pid_t>(),
                                        folder.cast<std::string>(),    cpu_seconds.cast<std::uint64_t>(),
                                        address_bytes.cast<std::uint64_t>(), file_bytes.cast<std::uint64_t>(),
                                        py::bool_(layers)};
            // The host's probe child sends this list back through its pipe. If the call raises
            // there, the pipe stays empty, json.loads fails on it and the host reports a failed
            // start.
            return names_of(containment::contain_child(plan));
        },
        py::arg("keep_fd"), py::arg("host"), py::arg("folder"), py::arg("cpu_seconds"), py::arg("address_bytes"),
        py::arg("file_bytes"), py::arg("layers") = true,
        "Contains a child just forked from the sealed host, before any metric code runs.\n"
        "\n"
        "The child works in folder under time, memory and file-size limits with its standard streams on\n"
        "/dev/null; with layers it also ends with the host, keeps only keep_fd, has an empty environment, no\n"
        "processes, capabilities or new privileges, the host's Landlock rules and its seccomp filter (no\n"
        "sockets, programs, signals to or reading of other processes).\n"
        "\n"
        "Args:\n"
        "    keep_fd (int): the one descriptor the child keeps (its pipe to the host).\n"
        "    host (int): the host's process id.\n"
        "    folder (str): the working folder.\n"
        "    cpu_seconds (int): the CPU time allowed.\n"
        "    address_bytes (int): the address space allowed.\n"
        "    file_bytes (int): the largest file allowed.\n"
        "    layers (bool): False keeps only the folder, the streams and the limits (to measure the layers).\n"
        "\n"
        "Returns:\n"
        "    list of str: the names of the layers in force.");
}
