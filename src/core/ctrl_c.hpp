// Ctrl-C as the solves of this process see it. A terminal's Ctrl-C is one
// SIGINT to its foreground group; the interpreter tells its main thread
// alone, and only between bytecodes, while a solve may run in a solver's
// native code on any thread, or wait for a program in a group of its own.
// So a small handler stands in front of the one the process has: it counts
// the signal, wakes whoever watches the count, and passes the signal on, so
// that the interpreter (its default handler, asyncio's, the user's own)
// still decides what the signal means. Solver libraries that put a handler
// of their own in place for a solve are stood in front of as well, the
// signal passed on to the interpreter's, never to theirs.
//
// Every function here is safe to call from any thread; only the handler
// runs in signal context, and it does nothing there that is not
// async-signal-safe.
#pragma once

namespace tovarin::core {

// Puts the counting handler in front of SIGINT's handler, where the process
// handles SIGINT at all (the default ends the process, and an ignored one
// ends nothing): called again, it stands in front of a handler set since.
// In front of a library's handler put over an ignored SIGINT, it counts
// nothing and passes nothing on.
// Once the interpreter's code is noted, a handler that does not lie there is
// a library's own, put in place for its solve: the signal still goes on to
// the interpreter's.
void stand_in_front_of_sigint();

// Notes the interpreter's code by `function`, one of its own (its SIGINT
// handler is a function of the same image), and the interpreter's handler
// when it is in place now.
void note_interpreter_code(const void* function);

// The SIGINTs counted so far in this process.
unsigned interrupts_counted();

// Whether SIGINT is ignored, as last seen: then no SIGINT is counted, even
// through a library's own handler put in place over the ignoring.
bool interrupts_ignored();

// Counts one SIGINT that a solver library's own handler took before the
// counting one stood in front of it again, and wakes the watcher.
void count_missed_interrupt();

// The read end of a pipe that gets a byte at each SIGINT counted (not
// blocking; -1 when it could not be made): a watcher polls it rather than
// the count alone. drain_interrupt_wakes empties it.
int interrupt_wakes();
void drain_interrupt_wakes();

// From hold_interrupts to release_held_interrupts, the SIGINTs counted are
// not passed on but held, and release_held_interrupts answers how many
// were: for a thread whose own native solve must not see the interpreter
// raise in a callback of its, which the solver would swallow. One holder at
// a time.
void hold_interrupts();
unsigned release_held_interrupts();

// In a fork child: a pipe of its own for the wakes, and nothing held.
void renew_interrupt_wakes_in_child();

}  // namespace tovarin::core
