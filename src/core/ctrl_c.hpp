// Ctrl-C as the solves of this process see it. The interpreter tells its
// main thread alone of a SIGINT, between bytecodes, while a solve may run in
// native code on any thread. So a small handler stands in front of the
// interpreter's own: it counts the signal, wakes whoever watches the count,
// and passes the signal on to that handler alone, which calls no other (a
// chain of handlers that call the one they replaced runs each once), so
// that the interpreter still decides what it means. It stands in front of
// nothing else: an ignoring, the default, another library's handler,
// faulthandler's (which lies in the interpreter's image too).
//
// Every function is safe from any thread; the handler, and the steered
// installs of the interpreter's (faulthandler makes them from its own
// handler), do nothing that is not async-signal-safe. A fork child gets a
// lock and a wake pipe of its own, and nothing held, before any code of the
// interpreter's runs.
#pragma once

#include <pthread.h>
#include <sys/types.h>

namespace tovarin::core {

// Notes the interpreter's image by `function`, one of its own; false where
// it cannot be told, and the count stands in front of nothing.
bool note_interpreter_code(const void* function);

// Sends the interpreter's own installs of a SIGINT handler through the
// count, which from then on stands in front of the interpreter's handler
// wherever the interpreter puts it in place (signal.signal, faulthandler
// passing a signal on or unregistering). False where the image's imports
// cannot be steered: the count is then put in front when it looks.
bool steer_the_interpreters_installs();

// Whether the interpreter's own handler is known, by its address.
bool interpreters_handler_known();

// While one lives, the interpreter's installs of a SIGINT handler made on
// the calling thread are looked at, not made: CPython's signal.signal,
// given the handler in place, shows its own handler and changes nothing.
struct InstallsOnlyLookedAt {
    InstallsOnlyLookedAt();
    InstallsOnlyLookedAt(const InstallsOnlyLookedAt&) = delete;
    InstallsOnlyLookedAt& operator=(const InstallsOnlyLookedAt&) = delete;
    ~InstallsOnlyLookedAt();
};

// Notes the interpreter's main thread and its id in the kernel (a fork
// child's is the forking thread, noted so as the child starts).
void note_main_thread(pthread_t thread, pid_t kernel_id);

// Puts the count in front of SIGINT's handler where that is the
// interpreter's. A disposition set between the look and the swap is put
// back at once; one set between the swap and that put-back (a moment of two
// system calls) is lost, as a racing sigaction of two threads loses one.
void stand_in_front_of_the_interpreter();

// The SIGINTs counted so far in this process.
unsigned interrupts_counted();

// The read end of a pipe that gets a byte at each SIGINT counted (not
// blocking; -1 when it could not be made), which a watcher polls;
// drain_interrupt_wakes empties it, wake_the_watcher writes to it.
int interrupt_wakes();
void drain_interrupt_wakes();
void wake_the_watcher();

// A blocking wait of the main thread ends only at a signal of its own, and
// the kernel may hand the process's SIGINT to any thread. So where a SIGINT
// from outside the process's code (a terminal, another process) was passed
// to the interpreter and the main thread has not run its handlers since
// (main_thread_ran_its_handlers), and it sleeps with the count in front,
// this wakes it with a signal that the count knows for its own and
// swallows. A SIGINT this process's code sent to one of its threads (raise,
// pthread_kill, faulthandler passing it on) was meant for that thread.
void wake_the_main_thread_if_asked();
void main_thread_ran_its_handlers();

// From hold_interrupts to release_held_interrupts, the SIGINTs counted are
// held rather than passed on, and release_held_interrupts answers how many
// were: for the main thread inside a solve. One holder at a time. A fork
// child starts with nothing held. release_unless_held ends the hold where
// none was held meanwhile; false, the hold going on, where one was.
void hold_interrupts();
unsigned release_held_interrupts();
bool release_unless_held();

}  // namespace tovarin::core
