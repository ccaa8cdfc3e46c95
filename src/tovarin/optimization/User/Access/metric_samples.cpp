// Example metric functions for the prompts that ask the language model for a
// report metric.
#include "bind/python/module.hpp"
#include "bind/code/prompt_examples.hpp"

TOVARIN_MODULE(metric_samples, m) {
    m.doc() = "get_metric_samples(): the example metric functions, read from metric_samples_enc.txt.";
    tovarin::bind::define_example_loader(
        m, "get_metric_samples", "metric_samples_enc.txt", "return labels, values", "Error in metric_samples",
        "Example report-metric functions for the prompts that ask the language model for a metric.");
}
