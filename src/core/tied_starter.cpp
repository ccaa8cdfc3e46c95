#include "core/child_start.hpp"
#include "core/tied_program.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>

namespace tovarin::core {

namespace {

// The watcher's file actions: the pipes onto its standard streams (its
// standard input only with one) and its report descriptor, no other
// descriptor, and its folder. Every source lies at kFirstPipeDescriptor or
// above, so that no move overwrites a source still to be moved.
int add_tied_file_actions(posix_spawn_file_actions_t& actions, const Pipe* input, const Pipe& output,
                          const Pipe& errors, const Pipe& report, const std::string* folder) {
    int error = input != nullptr ? ::posix_spawn_file_actions_adddup2(&actions, input->read, 0) : 0;
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, output.write, 1);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, errors.write, 2);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, report.write, kTiedReportDescriptor);
    if (error == 0) error = close_from(actions, kTiedReportDescriptor + 1);
    if (error == 0 && folder != nullptr) error = ::posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
    return error;
}

}  // namespace

TiedStart start_tied(const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                     const std::string* folder, bool with_input) {
    TiedStart started;
    Pipe input, output, errors, report;
    if ((with_input && !open_pipe(input)) || !open_pipe(output) || !open_pipe(errors) || !open_pipe(report)) {
        started.error = errno;
    } else {
        started.error = start_child(started.pid, arguments, environment,
                                    [&](posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) {
                                        const int error = add_tied_file_actions(
                                            actions, with_input ? &input : nullptr, output, errors, report, folder);
                                        return error != 0 ? error : restore_default_signals(attributes, 0);
                                    });
    }
    // The watcher's ends are its own alone from here on.
    for (int* end : {&input.read, &output.write, &errors.write, &report.write}) close_fd(*end);
    if (started.error != 0) {
        started.pid = -1;
        for (int* end : {&input.write, &output.read, &errors.read, &report.read}) close_fd(*end);
    }
    started.to_watcher = input.write;
    started.out = output.read;
    started.err = errors.read;
    started.report = report.read;
    return started;
}

LoneRun run_alone(const std::string& path) {
    LoneRun run;
    pid_t pid = -1;
    run.error = start_child(pid, {path}, nullptr, [](posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) {
        int error = 0;
        for (int stream = 0; stream < 3 && error == 0; ++stream)
            error = ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
        if (error == 0) error = close_from(actions, 3);
        return error != 0 ? error : restore_default_signals(attributes, 0);
    });
    if (run.error == 0) run.exit_code = reap_tied(pid);
    return run;
}

int reap_tied(pid_t watcher) {
    int status = 0;
    while (true) {
        const pid_t ended = ::waitpid(watcher, &status, 0);
        if (ended == watcher) return exit_code_of(status);
        // Reaped elsewhere (SIGCHLD ignored): subprocess reports 0 then.
        if (errno != EINTR) return 0;
    }
}

}  // namespace tovarin::core
