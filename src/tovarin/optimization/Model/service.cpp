// Requests to the language-model service: adjustments that fix variables of
// the Pyomo model, and questions about the solutions.
#include "bind/python/checks.hpp"
#include "bind/code/fenced.hpp"
#include "bind/store/files.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Model/parts.hpp"

#include <optional>

namespace tovarin::model {
using namespace tovarin::bind;

namespace {

// Turns a user's request into fixes on a Pyomo model, and answers questions about solutions, each
// through one prompt sent by ask_service. adjust_model describes the model in the prompt, parses
// the reply strictly and appends its fixes to the model's adjustments. Nothing is built or solved
// here: optimize applies the stored fixes, in order, to the next model it builds. ask changes
// nothing on the model and returns the service's reply as it came.
constexpr const char* kNotAdjustment = "The language model's answer is not a valid adjustment.";
// Stands in the prompt where a builder's source would go, since a learned model has no
// user-written Pyomo function to show.
constexpr const char* kLearnedVariables =
    "one binary `binary_aux[i]` per encoded solution element, in declaration order";

py::object ask_service(const ModuleGlobals& g, py::handle self, const std::string& prompt) {
    return g["utils"].attr("send_prompt")(self.attr("key"), prompt, tovarin::settings::MODEL_ID, 0.2, 0.95);
}

// The JSON form asked for here must stay in step with is_fix, which accepts exactly these three
// members; a member added to one alone makes good answers fail.
std::string adjustment_prompt(py::handle self, py::handle request) {
    std::string model;
    if (has_kind(self, kBuilder)) {
        model = cat("Kind: a Pyomo model built by this function of the instance p and the constants c:\n```python\n",
                    sources_of(self)[py::str("pyomo_func")], "\n```\n");
    } else {
        model = cat("Kind: a binary Pyomo model learned from data, with ", kLearnedVariables, ".\n");
    }
    return cat("You adjust an optimisation model to a user's request by fixing variables of its Pyomo model.\n",
               model,
               "Answer with one fenced JSON block of this form and nothing else in it:\n```json\n"
               "{\"fix\": [{\"var\": \"<variable name>\", \"index\": <null, an int, or a list of ints>, "
               "\"value\": <number>}]}\n```\n"
               "List at least one fix.\n"
               "User request: ", request, "\n");
}

// The fixes of an answer, or ValueError.
py::list fixes_of(py::handle answer) {
    // Prose around the block is ignored and only the first block counts.
    std::optional<py::str> block = first_fenced_block(answer);
    if (!block) raise(PyExc_ValueError, kNotAdjustment);
    py::object parsed;
    try {
        parsed = py::module_::import("json").attr("loads")(*block);
    } catch (py::error_already_set& e) {
        // json.loads reports malformed text with a subclass of ValueError, which becomes the one
        // message; other exceptions pass on.
        if (!e.matches(PyExc_ValueError)) throw;
        raise(PyExc_ValueError, kNotAdjustment);
    }
    // The dict test comes first, because len of a parsed number would raise TypeError. With
    // {"fix": [], "note": ""} the length is 2 and the answer is refused.
    if (!is_dict(parsed) || py::len(parsed) != 1 || !parsed.contains("fix")) raise(PyExc_ValueError, kNotAdjustment);
    py::object fixes = parsed[py::str("fix")];
    // is_fix_list accepts an empty list, which a saved model may hold, so emptiness is tested
    // separately here.
    if (!is_fix_list(fixes) || py::len(fixes) == 0) raise(PyExc_ValueError, kNotAdjustment);
    return fixes;
}

// The text of summary_path when it names a file, else "".
std::string summary_text(const ModuleGlobals& g, py::handle summary_path) {
    // None is tested first because isfile(None) raises TypeError.
    if (summary_path.is_none() || !py::bool_(g["os"].attr("path").attr("isfile")(summary_path))) return "";
    py::object content = with_regular_file(summary_path, [](py::handle file) { return file.attr("read")(); });
    // Undecodable bytes become replacement characters, so a damaged summary does not stop the
    // question.
    return text(content.attr("decode")("utf-8", "replace"));
}

}  // namespace

void adjust_model(const ModuleGlobals& g, py::handle self, py::handle request) {
    require(g, request, "request", kind::string);
    // A search model has no Pyomo variables to fix, so it is turned away before the service is
    // asked.
    g.check(has_kind(self, kBuilder) || has_kind(self, kLearned),
            "Only a compiled model that is solved through Pyomo can be adjusted.");
    py::list fixes = fixes_of(ask_service(g, self, adjustment_prompt(self, request)));
    py::list adjustments(py::getattr(self, "adjustments", py::list()));
    // New fixes go after earlier ones. If x is fixed to 1 and later to 0, optimize applies both in
    // that order and x ends at 0.
    for (py::handle fix : fixes) adjustments.append(fix);
    py::setattr(self, "adjustments", adjustments);
}

py::object ask(const ModuleGlobals& g, py::handle self, py::handle data, py::handle user_metrics,
               py::handle chat_so_far, py::handle summary_path, py::handle explanations) {
    std::string results = "No solutions are at hand.\n";
    if (!data.is_none())
        results = cat("Solutions found: ", py::int_(py::len(data.attr("list_of_x"))), "\nTheir objective values: ",
                      builtin("list")(data.attr("objective_values")), "\n");
    std::string summary = summary_text(g, summary_path);
    std::string prompt =
        cat("You answer a user's questions about the solutions of an optimisation model.\n", results,
            "The user's report metrics: ", builtin("list")(user_metrics), "\n", "Explanations given so far:\n",
            explanations, "\n", summary.empty() ? std::string() : cat("Report summary:\n", summary, "\n"),
            "The conversation so far:\n", chat_so_far, "\n");
    return ask_service(g, self, prompt);
}

}  // namespace tovarin::model
