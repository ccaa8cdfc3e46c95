// Build step of the prompt example files; importing the module does the work.
#include "bind/store/files.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/code/prompt_examples.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// The demo folders are numbered from 1 to this value without gaps, as the loop below reads every
// one of them.
constexpr int kDemos = 11;

// Each output replaces its file whole: an interrupted run leaves the old
// file, never a fragment for the loaders to return.
void write_text(const py::object& path, py::handle text) {
    // The encoding is fixed so that the output does not depend on the machine's locale.
    replace_file(path, text, py::str("utf-8"), py::none());
}

}  // namespace

TOVARIN_MODULE(encode, m) {
    m.doc() = "Build step of the prompt example files, run by `make prompts` from the repository root as\n"
              "`python -c \"import tovarin.optimization.User.Access.encode\"`. Importing it scrambles\n"
              "frequent_faults.txt and metric_samples.txt beside it into *_enc.txt files, and joins the eleven\n"
              "demos server/ObjectiveBridgePrompt/demo<i>/pyomo_demo.txt below the working folder into\n"
              "pyomo_samples.txt and its scrambled pyomo_samples_enc.txt. It runs once per process.";
    import_names(m, "tovarin.utils.utils", {"xor_encrypt"});
    ModuleGlobals g(m);
    py::object path = py::module_::import("os").attr("path");
    // Files beside the module are found from its own location, whatever the working folder is. The
    // demo paths below are relative and do need the repository root.
    py::object folder = path.attr("dirname")(path.attr("abspath")(m.attr("__file__")));
    auto beside = [&](const char* name) { return path.attr("join")(folder, name); };
    // All three scrambled files use the same key.
    auto scramble = [&](py::handle text) { return g["xor_encrypt"](text, example_file_key()); };

    write_text(beside("frequent_faults_enc.txt"), scramble(read_text_file(beside("frequent_faults.txt"))));

    py::list blocks;
    for (int i = 1; i <= kDemos; ++i) {
        py::object demo = path.attr("join")("server", "ObjectiveBridgePrompt", "demo" + std::to_string(i),
                                            "pyomo_demo.txt");
        // The newline before the closing fence puts it on its own line even when a demo lacks a
        // final one.
        blocks.append(py::str("```python\n") + read_text_file(demo) + py::str("\n```\n\n"));
    }
    // The plain file must be written first, because the next line reads it back to scramble it.
    write_text(beside("pyomo_samples.txt"), py::str("").attr("join")(blocks));
    write_text(beside("pyomo_samples_enc.txt"), scramble(read_text_file(beside("pyomo_samples.txt"))));

    write_text(beside("metric_samples_enc.txt"), scramble(read_text_file(beside("metric_samples.txt"))));
}
