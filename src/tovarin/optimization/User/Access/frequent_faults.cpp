// The faults most often made when an objective is turned into a Pyomo builder.
#include "bind/module.hpp"
#include "bind/prompt_examples.hpp"

constexpr const char* kFrequentFaultsDoc =
    "The faults most often made when an objective is turned into a Pyomo builder, as prompt text.\n"
    "\n"
    "Reads frequent_faults_enc.txt beside the module and unscrambles it, anew at each call.\n"
    "\n"
    "Returns:\n"
    "    str: the plain text of the collection.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: the file was never written (the build step writes it; `make prompts` in a checkout).\n"
    "    OSError or UnicodeDecodeError: the file cannot be read as UTF-8 text.";

TOVARIN_MODULE(frequent_faults, m) {
    m.doc() = "get_frequent_faults(): the frequent translation faults, read from frequent_faults_enc.txt.";
    tovarin::bind::define_example_loader(m, "get_frequent_faults", "frequent_faults_enc.txt", nullptr, nullptr,
                                         kFrequentFaultsDoc);
}
