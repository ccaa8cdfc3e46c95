// Example metric functions for the prompts that ask the language model for a
// report metric.
#include "bind/module.hpp"
#include "bind/prompt_examples.hpp"

constexpr const char* kMetricSamplesDoc =
    "Example report-metric functions for the prompts that ask the language model for a metric.\n"
    "\n"
    "Reads metric_samples_enc.txt beside the module and unscrambles it, anew at each call. A text without its\n"
    "expected example code is still returned, after one failure record through tovarin.utils.utils.error_log.\n"
    "\n"
    "Returns:\n"
    "    str: the plain text of the collection.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: the file was never written (the build step writes it; `make prompts` in a checkout).\n"
    "    OSError or UnicodeDecodeError: the file cannot be read as UTF-8 text.";

TOVARIN_MODULE(metric_samples, m) {
    m.doc() = "get_metric_samples(): the example metric functions, read from metric_samples_enc.txt.";
    tovarin::bind::define_example_loader(m, "get_metric_samples", "metric_samples_enc.txt", "return labels, values",
                                         "Error in metric_samples", kMetricSamplesDoc);
}
