// The program `tied_start`: what the solver front runs in place of a solver
// program, so that the interpreter starts a program of its own without any
// of its code running between fork and exec (no preexec_fn: it may use vfork
// or posix_spawn, and runs no at-fork handler of any library in a child of a
// threaded process), while the solver program still ends with the process
// that started it. It ties itself to that process and replaces itself with
// the solver program; when the program cannot run, it sends the errno back
// through the report pipe and ends with exit status 127.
//
//     tied_start <parent pid> <report fd> <program> [<argument> ...]
//
// Built as a program of its own (not part of the kernels' library) and
// installed beside the solver module.
#include "core/process_lifetime.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>

namespace {

constexpr int kUsageError = 2;
// As a shell ends when it cannot run a program.
constexpr int kCouldNotRun = 127;

std::optional<int> whole_number(const char* digits) {
    int value = 0;
    const char* end = digits + std::strlen(digits);
    auto [stop, error] = std::from_chars(digits, end, value);
    if (error != std::errc() || stop != end || value < 0) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::optional<int> parent = argc > 3 ? whole_number(argv[1]) : std::nullopt;
    const std::optional<int> report = argc > 3 ? whole_number(argv[2]) : std::nullopt;
    // The report's end came inheritable, so that it could reach this
    // program; the solver program must not keep it.
    if (!parent || !report || ::fcntl(*report, F_SETFD, FD_CLOEXEC) != 0) {
        std::fputs("usage: tied_start <parent pid> <report fd> <program> [<argument> ...]\n", stderr);
        return kUsageError;
    }
    const int error = tovarin::core::exec_tied_to(static_cast<pid_t>(*parent), argv + 3);
    tovarin::core::send_start_report(*report, error);
    return kCouldNotRun;
}
