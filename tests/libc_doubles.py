"""A stand-in for a few C library calls in a child interpreter, loaded before
the library itself (LD_PRELOAD), for moments a test cannot reach otherwise:
a set-up call of posix_spawn that fails, and the state of a pipe in the very
moment it is made, when a program that another thread starts would inherit
whatever is not yet close-on-exec.

- TOVARIN_FAILING_CALL names one of the posix_spawn set-up calls below: that
  call fails with ENOMEM and does nothing; the others do their work.
- TOVARIN_PIPE_LOG names a file that gets one line for each pipe made by pipe()
  or pipe2() while it is set: "close-on-exec" when both ends are, else
  "inheritable".
- TOVARIN_FLOCK_ERRNO holds an errno number: every flock() fails with it, as on
  a file system that keeps no locks; with TOVARIN_FLOCK_FAILURES set to a
  number, only that many of the first calls fail, and the later ones do their
  work.
- TOVARIN_HIDDEN_PATH holds a path: stat() of that very path fails with
  ENOENT, as on a system that does not have it.
- TOVARIN_UNLINK_REFUSED holds a name: unlinkat() of an entry of that name
  fails with EPERM, as for a file that no one may remove; other entries go.
"""

import shutil
import subprocess

import pytest

SETUP_CALLS = (
    "posix_spawn_file_actions_init",
    "posix_spawnattr_init",
    "posix_spawn_file_actions_adddup2",
    "posix_spawn_file_actions_addopen",
    "posix_spawn_file_actions_addclosefrom_np",
    "posix_spawn_file_actions_addchdir_np",
    "posix_spawnattr_setsigdefault",
    "posix_spawnattr_setflags",
)

SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int failing(const char *name) {
    const char *chosen = getenv("TOVARIN_FAILING_CALL");
    return chosen != NULL && strcmp(chosen, name) == 0;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
#define FAILS_OR(name, ...) \
    if (failing(#name)) return ENOMEM; \
    return NEXT(name)(__VA_ARGS__)

int posix_spawn_file_actions_init(posix_spawn_file_actions_t *a) { FAILS_OR(posix_spawn_file_actions_init, a); }
int posix_spawnattr_init(posix_spawnattr_t *a) { FAILS_OR(posix_spawnattr_init, a); }
int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *a, int fd, int to) {
    FAILS_OR(posix_spawn_file_actions_adddup2, a, fd, to);
}
int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *a, int fd, const char *path, int flags,
                                     mode_t mode) {
    FAILS_OR(posix_spawn_file_actions_addopen, a, fd, path, flags, mode);
}
int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t *a, int from) {
    FAILS_OR(posix_spawn_file_actions_addclosefrom_np, a, from);
}
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t *a, const char *path) {
    FAILS_OR(posix_spawn_file_actions_addchdir_np, a, path);
}
int posix_spawnattr_setsigdefault(posix_spawnattr_t *a, const sigset_t *set) {
    FAILS_OR(posix_spawnattr_setsigdefault, a, set);
}
int posix_spawnattr_setflags(posix_spawnattr_t *a, short flags) { FAILS_OR(posix_spawnattr_setflags, a, flags); }

static void note_pipe(const int ends[2]) {
    const char *log = getenv("TOVARIN_PIPE_LOG");
    if (log == NULL) return;
    int closed = (fcntl(ends[0], F_GETFD) & FD_CLOEXEC) && (fcntl(ends[1], F_GETFD) & FD_CLOEXEC);
    FILE *out = fopen(log, "ae");
    if (out == NULL) return;
    fputs(closed ? "close-on-exec\n" : "inheritable\n", out);
    fclose(out);
}

int pipe(int ends[2]) {
    int made = NEXT(pipe)(ends);
    if (made == 0) note_pipe(ends);
    return made;
}

int pipe2(int ends[2], int flags) {
    int made = NEXT(pipe2)(ends, flags);
    if (made == 0) note_pipe(ends);
    return made;
}

static int flock_calls;

int flock(int fd, int operation) {
    const char *error = getenv("TOVARIN_FLOCK_ERRNO");
    const char *failures = getenv("TOVARIN_FLOCK_FAILURES");
    if (error == NULL || (failures != NULL && flock_calls++ >= atoi(failures))) return NEXT(flock)(fd, operation);
    errno = atoi(error);
    return -1;
}

static int hidden(const char *path) {
    const char *chosen = getenv("TOVARIN_HIDDEN_PATH");
    return chosen != NULL && path != NULL && strcmp(chosen, path) == 0;
}

int stat(const char *path, struct stat *seen) {
    if (hidden(path)) {
        errno = ENOENT;
        return -1;
    }
    return NEXT(stat)(path, seen);
}

int stat64(const char *path, struct stat64 *seen) {
    if (hidden(path)) {
        errno = ENOENT;
        return -1;
    }
    return NEXT(stat64)(path, seen);
}

int unlinkat(int at, const char *path, int flags) {
    const char *refused = getenv("TOVARIN_UNLINK_REFUSED");
    const char *name = strrchr(path, '/');
    if (refused != NULL && strcmp(name == NULL ? path : name + 1, refused) == 0) {
        errno = EPERM;
        return -1;
    }
    return NEXT(unlinkat)(at, path, flags);
}
"""


@pytest.fixture(scope="session")
def libc_doubles(tmp_path_factory):
    """The path of the stand-in library, built once per run with the C
    compiler that builds the package."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the stand-in C library calls")
    folder = tmp_path_factory.mktemp("libc-doubles")
    (folder / "doubles.c").write_text(SOURCE)
    library = folder / "doubles.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(folder / "doubles.c"), "-ldl"],
                   check=True, capture_output=True)
    return library
