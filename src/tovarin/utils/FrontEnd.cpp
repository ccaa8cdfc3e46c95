// Stand-in for the platform's graphical front end, which the package top
// exports as tovarin.GUI. The front end itself is not part of this package:
// the stand-in only shows that a launcher reached it.
#include "bind/store/files.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"

namespace py = pybind11;

namespace {

// With TOVARIN_GUI_MARKER naming a file, records the start there; otherwise
// says plainly that there is no front end to open.
void gui() {
    py::object marker = py::module_::import("os").attr("environ").attr("get")("TOVARIN_GUI_MARKER");
    if (marker.is_none() || py::len(marker) == 0)
        tovarin::bind::raise(PyExc_RuntimeError, "The graphical front end is not part of this package.");
    tovarin::bind::replace_file(marker, py::str("started\n"));
}

}  // namespace

TOVARIN_MODULE(FrontEnd, m) {
    m.doc() = "Stand-in for the platform's graphical front end (tovarin.GUI). It opens no window.";
    m.def("GUI", &gui,
        "Starts the graphical front end; this stand-in only records that a launcher reached it.\n"
        "\n"
        "With TOVARIN_GUI_MARKER naming a file, writes \"started\" into it and returns.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    RuntimeError: \"The graphical front end is not part of this package.\" when no marker file is named.\n"
        "    OSError: the marker file cannot be written.");
}
