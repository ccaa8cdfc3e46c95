/*
 * Judges a list of layer names already in force, such as the one seal_host returns, and changes
 * nothing itself. One check lists which required layers are absent, another asks whether those
 * present, in any sufficient mix, shut a child off from its caller, and a lookup tells what the
 * system must offer for a layer.
 */
#include "core/containment.hpp"

#include <algorithm>

namespace tovarin::core::containment {

namespace {

bool has(const std::vector<std::string>& in_force, const char* name) {
    return std::find(in_force.begin(), in_force.end(), name) != in_force.end();
}

}  // namespace

const std::vector<std::string>& needed_layers() {
    // No namespace layer is listed, since seal_host may get none of them and still go on.
    static const std::vector<std::string> needed{
        layer::kNonDumpableHost, layer::kParentDeath,   layer::kEmptyEnvironment, layer::kResourceLimits,
        layer::kNoCapabilities,  layer::kNoNewPrivileges, layer::kLandlockFiles,  layer::kHostFilter,
        layer::kChildFilter,
    };
    return needed;
}

std::vector<std::string> missing_layers(const std::vector<std::string>& in_force) {
    std::vector<std::string> missing;
    // The result keeps the order of needed_layers(); an empty list in force yields all nine names.
    for (const std::string& name : needed_layers())
        if (!has(in_force, name.c_str())) missing.push_back(name);
    return missing;
}

// The child filter with a hidden /proc suffices without Landlock; Landlock's file layer alone
// fails, as it leaves signals open.
bool keeps_caller_apart(const std::vector<std::string>& in_force) {
    const bool filtered = has(in_force, layer::kChildFilter);
    const bool landlocked = has(in_force, layer::kLandlockFiles);
    const bool no_tracing = filtered || landlocked;
    const bool no_proc = landlocked || has(in_force, layer::kHiddenProc);
    const bool no_signals = filtered || has(in_force, layer::kLandlockSignals);
    return no_tracing && no_proc && no_signals;
}

std::string what_gives(const std::string& name) {
    if (name == layer::kLandlockFiles || name == layer::kLandlockNetwork)
        return "Landlock (Linux 5.13 on, with landlock among the kernel's security modules)";
    if (name == layer::kLandlockSignals) return "Landlock version 6 (Linux 6.12 on)";
    if (name == layer::kHostFilter || name == layer::kChildFilter) return "seccomp filters (Linux on x86-64 or arm64)";
    if (name == layer::kUserNamespace || name == layer::kNetworkNamespace || name == layer::kMountNamespace ||
        name == layer::kHiddenProc || name == layer::kReadOnly || name == layer::kWriteBudget)
        return "namespaces (root, or unprivileged user namespaces)";
    // Layers that hang on no such kernel feature, kParentDeath for one, and unknown names end
    // here.
    return "";
}

}  // namespace tovarin::core::containment
