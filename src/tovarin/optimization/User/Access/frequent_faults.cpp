// The faults most often made when an objective is turned into a Pyomo builder.
#include "bind/python/module.hpp"
#include "bind/code/prompt_examples.hpp"

TOVARIN_MODULE(frequent_faults, m) {
    m.doc() = "get_frequent_faults(): the frequent translation faults, read from frequent_faults_enc.txt.";
    tovarin::bind::define_example_loader(
        m, "get_frequent_faults", "frequent_faults_enc.txt", nullptr, nullptr,
        "The faults most often made when an objective is turned into a Pyomo builder, as prompt text.");
}
