/*
 * Finds the first fenced block of an answer by plain text search and returns its body, giving up
 * when a fence or the line break after the opening one is missing.
 */
#include "bind/fenced.hpp"
#include "bind/checks.hpp"
#include "bind/text.hpp"

namespace tovarin::bind {

std::optional<py::str> first_fenced_block(py::handle answer) {
    if (!is_str(answer)) return std::nullopt;
    static constexpr std::string_view kFence = "```";
    const std::string whole = text(answer);
    const std::size_t open = whole.find(kFence);
    if (open == std::string::npos) return std::nullopt;
    const std::size_t line_end = whole.find('\n', open + kFence.size());
    if (line_end == std::string::npos) return std::nullopt;
    const std::size_t close = whole.find(kFence, line_end + 1);
    if (close == std::string::npos) return std::nullopt;
    // The body keeps its last newline.
    return py::str(whole.substr(line_end + 1, close - line_end - 1));
}

}  // namespace tovarin::bind
