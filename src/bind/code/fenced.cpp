/*
 * Cuts code out of a language model's answer in two independent ways. One searches the raw text
 * for fence marks and gives up as soon as a piece is missing; the other works line by line on
 * Python strings and falls back to the whole answer.
 */
#include "bind/code/fenced.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"

#include <vector>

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
    // The newline before the closing fence stays in the result: in "a```json\n{}\n```" line_end is
    // 8 and close is 12, so the three characters from 9 on are taken.
    return py::str(whole.substr(line_end + 1, close - line_end - 1));
}

namespace {

bool is_blank(py::handle line) { return py::len(line.attr("strip")()) == 0; }

}  // namespace

py::str fenced_code(py::handle answer) {
    py::str fence("```");
    std::vector<py::object> lines;
    for (py::handle line : answer.attr("split")("\n")) lines.push_back(line.attr("removesuffix")("\r"));
    // A half-open range that starts as the whole answer. The lines hi, ```py, x = 1, ``` narrow it
    // to begin 2, end 3.
    std::size_t begin = 0, end = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].attr("startswith")(fence).cast<bool>()) continue;
        begin = i + 1;
        for (std::size_t j = begin; j < lines.size(); ++j) {
            if (equals(lines[j].attr("strip")(), fence)) {
                end = j;
                break;
            }
        }
        break;
    }
    while (begin < end && is_blank(lines[begin])) ++begin;
    while (end > begin && is_blank(lines[end - 1])) --end;
    py::list kept;
    for (std::size_t i = begin; i < end; ++i) kept.append(lines[i]);
    return py::str("\n").attr("join")(kept);
}

}  // namespace tovarin::bind
