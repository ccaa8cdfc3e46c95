// generate_metric: the language model writes a metric through one Chat
// buffer, answers twice, and the two answers are nested into one function
// that falls back from the first to the second. The account key goes only to
// Chat, which hands it to the service in the request's header.
#include "tovarin/optimization/User/ScoreFunction/parts.hpp"

#include "bind/python/checks.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Looked for inside the assembled source and also returned to the caller as it stands. It has to
// match, character for character, the sentence that comes back as an answer when the quota is used
// up; a change of wording on one side alone would let that sentence be stored as metric code.
constexpr const char* kQuota = "Your account has no more quota.";

// Describes the calling convention that the rest of the file relies on: a function called metric
// with the parameters p, c and x that returns labels and values. The wrapper built in
// generate_metric calls exactly that name with those three arguments, so a change here has to be
// made in kTemplate and in the wrapper as well.
constexpr const char* kFormat =
    "Metrics are defined as Python functions in the format: metric(p, c, x), where:\n"
    "- p: a dictionary containing the problem variables,\n"
    "- c: a dictionary containing constants, and\n"
    "- x: a dictionary containing the solution.\n"
    "All values in these dictionaries are either Python numbers (int, float) or NumPy arrays. The function should "
    "return two lists: labels and values.\n"
    "\n"
    "labels: A list of strings representing the metric names.\n"
    "values: A list of numbers (int, float) or strings representing the corresponding metric values.\n"
    "\n"
    "Example 1: For a Pyomo model that optimizes a shift schedule by assigning workers to time slots, a metric could "
    "calculate the number of working hours for each worker:\n"
    "labels = ['Working hours of Employee 1', 'Working hours of Employee 2', ...]\n"
    "values = [39.0, 38.5, ...]\n"
    "\n"
    "Example 2: For a Pyomo model that optimizes a Traveling Salesman Problem (TSP), a metric could represent the "
    "length of the route:\n"
    "labels = ['Route Length']\n"
    "values = [891]\n"
    "\n"
    "It is crucial that the *labels* list is independent of the solution x, as I need to present the metrics in a "
    "table with rows for each label and columns for each solution x (e.g., to compare the metrics across multiple "
    "solutions).\n"
    "\n"
    "Above, you can find the list of existing metrics (including their names and descriptions) for reference.";

// Two lines of this text are read back by the program: comment_field searches the answer for
// "Metric name:" and "Metric description:". If either label is reworded here but not in
// generate_metric, the search finds nothing and an extra request to the language model takes its
// place. The prompt includes this template three times.
constexpr const char* kTemplate =
    "Your output must follow the structure below (fill in the TODOs):\n"
    "def metric(p, c, x):\n"
    "    # Metric name: TODO\n"
    "    # Metric description: TODO\n"
    "    <CODE TODO>\n"
    "    return labels, values\n"
    "It is absolutely crucial that you only fill in the missing values within this template while keeping its "
    "structure intact.\n";

// Added after the first answer whether or not that answer would work, since neither answer is run
// in this file. Its effect is to obtain a second, different approach, which becomes the except
// branch of the stored function.
constexpr const char* kRetry =
    "Running your code threw an error. Please try another approach for the metric function. Be specially careful "
    "when it comes to accessing with values in p, c and x (they are dict with keys being strings and values being "
    "int/float or numpy array)";

// Counts with Python's len, so for a string the limit is in code points, not bytes: "é" counts as
// one. The limit itself is allowed; with most = 500, a length of 500 passes and 501 fails. The
// value's type must have been checked before, because len also accepts lists and dicts and raises
// its own TypeError for a number.
void check_length(const ModuleGlobals& g, py::handle value, const char* name, Py_ssize_t most) {
    const Py_ssize_t length = py::len(value);
    if (length > most)
        g.fail(cat("'", name, "' must not have more than ", std::to_string(most), " characters, but got ",
                   std::to_string(length)));
}

bool is_empty(py::handle value) { return equals(value, py::str("")); }

// Fills the prompt of a new metric into the buffer, in the order the
// language model is meant to read it.
void fill_prompt(const ModuleGlobals& g, py::handle chat, py::handle model_text, py::handle metric_name,
                 py::handle metric_description, py::handle user_request) {
    // The bound method is fetched once and shared by the two small helpers below: line passes on a
    // Python object as it is, and fixed first turns a C string into a Python one.
    py::object add_line = chat.attr("add_line");
    auto line = [&](py::handle piece) { add_line(piece); };
    auto fixed = [&](const char* piece) { add_line(py::str(piece)); };
    // Joins by Python's own string addition, which raises TypeError if b is not a str;
    // generate_metric has checked the types of the texts passed here. The result is a new string,
    // and the caller's object stays unchanged.
    auto plus = [](const char* a, py::handle b, const char* c) {
        return py::str(a) + py::reinterpret_borrow<py::object>(b) + py::str(c);
    };
    fixed("You are an optimization expert working with Pyomo. Here is a summary of the Pyomo model that has been "
          "developed:");
    line(model_text);
    fixed("\n");
    fixed("Your task is to develop a new metric for this optimization problem.\n");
    fixed(kFormat);
    // The two flags choose one of four wordings, so the prompt does not announce a name or
    // description that was not given. With the name "Route Length" and no description, named is
    // true and described is false: the third branch runs and adds the name alone.
    const bool named = !is_empty(metric_name);
    const bool described = !is_empty(metric_description);
    if (!named && !described) {
        fixed("\nCreate an additional metric.\n");
    } else if (!named) {
        fixed("\nCreate an additional metric for the following metric description:");
        line(plus("", metric_description, "\n"));
    } else if (!described) {
        fixed("\nCreate an additional metric for the following metric name:");
        line(plus("", metric_name, "\n"));
    } else {
        fixed("\nCreate an additional metric for the following metric name and metric description:");
        line(plus("Metric name: ", metric_name, ""));
        line(plus("Metric description: ", metric_description, "\n"));
    }
    fixed("Here are some further examples for Metric functions:\n");
    fixed("\n<BEGIN OF EXAMPLE METRIC FUNCTIONS>\n");
    // Uses add where the surrounding pieces use add_line. The samples are fetched again for each
    // prompt and have to stay between the BEGIN and END marks, which tell the model where the
    // examples stop and its own task starts.
    chat.attr("add")(g["metric_samples"].attr("get_metric_samples")());
    fixed("\n<END OF EXAMPLE METRIC FUNCTIONS>\n");
    fixed("\n\n");
    // The user's request goes in three times: here, before the code-only instructions and again
    // before the closing rules. A change to how it is introduced should be made in all three
    // places.
    line(plus("\nYour task is to write a new metric function for the following user request:\n", user_request, "\n"));
    fixed(kTemplate);
    // From here to the rule about existing keys, the prompt states requirements that it repeats in
    // other words after the last template. Someone who changes a rule, such as the one on equal
    // list lengths, has to change both passages, or the model reads two rules that disagree.
    fixed("Develop a metric that is highly relevant and valuable for the end-user of this optimization model (i.e., "
          "the person who will work with the solution).\nEnsure the metric is genuinely useful, and avoid making "
          "assumptions about unknown details. For instance, a 'travel time' metric would be invalid if you know only "
          "the distances but not the speeds.\n");
    fixed("It is critically important that the *labels* list is independent of the solution x. This is because the "
          "metrics need to be displayed in a table with rows corresponding to each label and columns representing "
          "different solutions (e.g., comparing metrics across 3 solutions).\n");
    fixed("Additionally, it is essential that the two lists\u2014*labels* and *values*\u2014are of the same length. "
          "The *labels* list must contain strings, and the *values* list must contain integers, floats, or "
          "strings.\n");
    fixed("While the *labels* list is independent of x, the *values* list must depend on x. Otherwise, all solutions "
          "would result in the same metric values, offering no insight into which solution is preferable.\n");
    fixed("Finally, ensure you only use keys that are present in the provided dictionaries. For example, if x "
          "contains only the key 'x2', do not attempt to access x['x'], but instead use x['x2'].");
    fixed(kTemplate);
    line(plus("\nUser request for the metric function:\n", user_request, "\n"));
    fixed("Provide only the code, any further explanations must be comments within the function!");
    fixed("It is extremely important that you only use keys for `p` and `c` that are present in the original Pyomo "
          "model (as shown above).");
    fixed("Keep in mind that the values of `p`, `c`, and `x` are always integers, floats, or (typically) NumPy arrays "
          "(BUT NEVER Python lists).");
    fixed("Only access keys in `p` and `c` that are also used in the original Pyomo model.");
    fixed("Include extensive comments to explain your code and ensure it will not throw any errors when executed.");
    fixed("To make your code more robust, specify the type of each variable in a comment after the line where the "
          "variable is assigned.");
    fixed("Above every line of code add a comment line where you specify the type of every variable that you are "
          "going to use in the next line of code and explain what this line is doing.");
    fixed("At the beginning of the function name for each value in the dicts p, c and x the type and, if it is a "
          "numpy array, its shape.");
    line(plus("\nUser request for the metric function:\n", user_request, "\n"));
    fixed(kTemplate);
    // The second passage of the rules, matching the one after the first template. It is worded
    // separately, so it does not follow edits made there.
    fixed("Develop a metric that is highly relevant and important to the end-user of this optimization model (i.e., "
          "the person who will work with the solution).\nEnsure the metric is genuinely useful and avoid making "
          "assumptions about unknown details. For example, a metric like 'travel time' would not make sense if you "
          "only have information about distances and lack data on speed.\n");
    fixed("It is crucial that the *labels* list is independent of the solution x. This allows all metrics to be "
          "presented in a table where each row corresponds to a label and each column represents a solution (e.g., "
          "comparing metrics for 3 different solutions).\n");
    fixed("Both lists\u2014*labels* and *values*\u2014must always have the same length. The *labels* list should only "
          "contain strings, while the *values* list should only contain integers, floats, or strings.\n");
    fixed("The *values* list must depend on x, as this ensures that different solutions produce different metric "
          "values, which provides meaningful insights for choosing between solutions.\n");
    fixed("Finally, it is essential to use only keys that exist in the provided dictionaries. For example, if x only "
          "contains the key 'x2', do not attempt to access x['x'], but instead use x['x2'].");
    fixed("Avoid errors when accessing values in p, c and x. Example: you wrote once: x['q']['q'][i,j]. This is "
          "wrong. x is a dict with key 'q'. So x['q'] is an int, float or a numpy array, but definitely not a dict. "
          "So the corrected version would be: x['q'][i,j]");
    fixed("Remember that all values in the dicts p, c and x are ALWAYS either int, float or a numpy array. But NEVER "
          "a list.");
}

// An answer without its code fences, on a line of its own, indented into
// the body of the assembled function by the interpreter's own rules.
py::object nested(const ModuleGlobals& g, py::handle answer) {
    // The longer mark has to go first. Removing "```" before "```python" would leave the bare word
    // python in front of the function, and running that line would raise a NameError. The marks
    // are removed wherever they occur, not just at the two ends.
    py::object cleaned = py::reinterpret_borrow<py::object>(answer)
                             .attr("replace")("```python", "")
                             .attr("replace")("```", "");
    // Eight spaces are the depth of a statement inside try or except within the outer function.
    // The leading newline ends the partly indented line the wrapper has begun, so the answer's
    // first line gets the same eight spaces as the others: "def metric(p, c, x):" lands at column
    // 8 and its body at column 12. Lines with only white space get no prefix.
    return g["textwrap"].attr("indent")(py::str("\n") + cleaned, py::str(std::string(8, ' ')));
}

// The stripped text after "<field>:" up to the line's end, or None.
py::object comment_field(const ModuleGlobals& g, py::handle source, const char* field) {
    py::object re = g["re"];
    // The lazy group stops at the first newline, so it stays on one line even though DOTALL lets
    // the dot match newlines. From "# Metric name: Route Length \n" the caller gets "Route
    // Length". The first match in the source wins, and the text needs a newline after it to match
    // at all. The field goes into the pattern unescaped, so it must contain no regex characters.
    py::object match = re.attr("search")(py::str(cat(field, ":(.*?)\n")), source, re.attr("DOTALL"));
    if (match.is_none()) return py::none();
    return match.attr("group")(1).attr("strip")();
}

// One naming request: the source, then what to write, at a low top_p.
py::object ask_about(const ModuleGlobals& g, py::handle key, py::handle func_code, const char* ask, const char* only,
                     const char* size) {
    // A fresh Chat for each request keeps the long generation prompt out of it: this buffer is
    // given the metric's source and three short instructions. The model, temperature and top_p set
    // here therefore do not touch the chat that writes the code.
    py::object chat = g["Chat"](key);
    chat.attr("set_model_name")(tovarin::settings::MODEL_ID);
    chat.attr("set_temperature")(0.2);
    chat.attr("set_top_p")(0.5);
    chat.attr("add_line")(func_code);
    chat.attr("add_line")(ask);
    chat.attr("add_line")(only);
    chat.attr("add_line")(size);
    return chat.attr("send")();
}

}  // namespace

namespace tovarin::score {

void define_generation(py::module_& m, const ModuleGlobals& g) {
    // The write to metric_dict comes after the last request to the service, so an exception from
    // any earlier step leaves the caller's dict as it was.
    m.def(
        "generate_metric",
        [g](py::object key, py::object model_text, py::object metric_name, py::object metric_description,
            py::object user_request, py::object metric_dict) -> py::object {
            // Types are checked before lengths, and both before a Chat is made, so a refused
            // argument costs no request.
            require(g, key, "key", kind::string, AssertCall::on_refusal);
            require(g, model_text, "model_text", kind::string, AssertCall::on_refusal);
            require(g, metric_name, "name", kind::string, AssertCall::on_refusal);
            require(g, metric_description, "description", kind::string, AssertCall::on_refusal);
            require(g, user_request, "user_request", kind::string, AssertCall::on_refusal);
            require(g, metric_dict, "metric_dict", kind::dict, AssertCall::on_refusal);
            check_length(g, metric_name, "metric_name", 500);
            check_length(g, metric_description, "metric_description", 3000);
            check_length(g, user_request, "user_request", 5000);

            py::object chat = g["Chat"](key);
            fill_prompt(g, chat, model_text, metric_name, metric_description, user_request);
            py::object answer1 = chat.attr("send")();
            chat.attr("add_line")(kRetry);
            py::object answer2 = chat.attr("send")();
            // Both answers define a function named metric inside the outer one, where the name is
            // local. Each return thus calls the definition just above it and does not recurse into
            // the outer function. An exception while the first is defined or run, even SystemExit,
            // leads to the second; an exception in the second reaches the caller. The fallback
            // covers run-time errors only: both answers are compiled as one source, so a syntax
            // error in either makes the whole source invalid.
            py::object source = py::str("\ndef metric(p, c, x):\n    try:\n        ") + nested(g, answer1) +
                                py::str("\n        return metric(p, c, x)\n    except BaseException:\n        ") +
                                nested(g, answer2) + py::str("\n        return metric(p, c, x)");
            // One search covers both answers, as both are in the source by now, and indenting adds
            // spaces only at line starts, so the sentence stays whole. The check comes before the
            // name and description are settled, which could otherwise send further requests.
            if (source.attr("__contains__")(kQuota).cast<bool>()) return py::str(kQuota);

            // The first answer comes first in the source, so its comment is preferred; if it has
            // none, the second answer's is used. Name and description are searched for separately
            // and may come from different answers. A field that is present but blank is not None
            // and so causes no request.
            py::object name = comment_field(g, source, "Metric name");
            if (name.is_none()) name = g["get_metric_name"](key, source);
            py::object description = comment_field(g, source, "Metric description");
            if (description.is_none()) description = g["get_metric_description"](key, source);
            // The tuple's order is source, then description. A name already in the dict has its
            // entry replaced: two metrics both called "Route Length" leave only the later one.
            metric_dict[name] = py::make_tuple(source, description);
            g.info(py::int_(1), cat("Successfully added a metric with name '", name, "'"));
            return py::str("");
        },
        py::arg("key"), py::arg("model_text"), py::arg("metric_name"), py::arg("metric_description"),
        py::arg("user_request"), py::arg("metric_dict"),
        "Has the language model write a report metric and stores it in metric_dict.\n"
        "\n"
        "Two answers are asked; the stored source tries the first and falls back on the second. The metric is\n"
        "stored under its name as (source, description); the name and description come from the answer's comments\n"
        "or, failing that, from the language model. The stored source is code: it is checked when a ScoreFunction\n"
        "is made of it and runs in a separate limited process.\n"
        "\n"
        "Args:\n"
        "    key (str): the account key.\n"
        "    model_text (str): the summary of the model that the metric is for.\n"
        "    metric_name (str): the wished name, at most 500 characters; \"\" for none.\n"
        "    metric_description (str): what the metric should measure, at most 3000 characters; \"\" for none.\n"
        "    user_request (str): the user's request in free text, at most 5000 characters.\n"
        "    metric_dict (dict): the metric map, changed in place.\n"
        "\n"
        "Returns:\n"
        "    str: \"\" on success; \"Your account has no more quota.\" when the service says so (nothing stored).\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing why, for an argument of the wrong type or\n"
        "        length.\n"
        "    tovarin.utils.utils.LanguageModelServiceError: no service configured or no answer; nothing stored.");
    // Also reached from generate_metric, through g, when neither answer carries a name comment.
    // The model's reply then becomes the key in metric_dict as it is, whereas a name taken from a
    // comment has been stripped.
    m.def(
        "get_metric_name",
        [g](py::object key, py::object func_code) {
            return ask_about(g, key, func_code, "\n\nThink of a name for this metric (should be only a few words)",
                             "Only output the name, no further explanations.",
                             "Your output should be just a few words.");
        },
        py::arg("key"), py::arg("func_code"),
        "The language model's short name for a metric.\n"
        "\n"
        "Args:\n"
        "    key (str): the account key.\n"
        "    func_code (str): the metric's source.\n"
        "\n"
        "Returns:\n"
        "    str: the answer, unchanged (not stripped).\n"
        "\n"
        "Raises:\n"
        "    tovarin.utils.utils.LanguageModelServiceError: no service configured or no answer.");
    // Differs from get_metric_name only in the three instructions it passes on; the settings and
    // the order of the prompt are shared in ask_about, so a change there affects both.
    m.def(
        "get_metric_description",
        [g](py::object key, py::object func_code) {
            return ask_about(g, key, func_code, "\n\nThink of a description for this metric (should be 1-3 sentences)",
                             "Only output the description, no further explanations.",
                             "Your output should be 1-3 sentences.");
        },
        py::arg("key"), py::arg("func_code"),
        "The language model's description (1 to 3 sentences) of a metric.\n"
        "\n"
        "Args:\n"
        "    key (str): the account key.\n"
        "    func_code (str): the metric's source.\n"
        "\n"
        "Returns:\n"
        "    str: the answer, unchanged (not stripped).\n"
        "\n"
        "Raises:\n"
        "    tovarin.utils.utils.LanguageModelServiceError: no service configured or no answer.");
}

}  // namespace tovarin::score
