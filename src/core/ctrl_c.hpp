// Ctrl-C as the solves of this process see it. A terminal's Ctrl-C is one
// SIGINT to its foreground group; the interpreter tells its main thread
// alone, and only between bytecodes, while a solve may run in a solver's
// native code on any thread, or wait for a program in a group of its own.
// So a small handler stands in front of the interpreter's own: it counts the
// signal, wakes whoever watches the count, and passes the signal on, so
// that the interpreter (its default handler, asyncio's, the user's own
// Python one) still decides what the signal means. It stands in front of
// nothing else: an ignored SIGINT, the default, and a handler of another
// library's get each signal as they would without it; the one exception is a
// solver library's handler put in place as its solve starts, in front of
// which the signal goes where it went before that solve.
//
// Every function here is safe to call from any thread; only the handler
// runs in signal context, and it does nothing there that is not
// async-signal-safe. A fork child starts with a lock and a wake pipe of
// its own, and nothing held, before any code of the interpreter's runs.
#pragma once

namespace tovarin::core {

// Notes the interpreter's code by `function`, one of its own (its SIGINT
// handler is a function of the same image); false where the image cannot
// be told, and the count then stands in front of nothing.
bool note_interpreter_code(const void* function);

// Puts the count in front of SIGINT's handler where that is the
// interpreter's. The swap hands back what it replaced: a disposition set
// between the look and the swap is put back, never written over.
void stand_in_front_of_the_interpreter();

// What stands for SIGINT as a solver library's solve begins, which the
// library's own handler replaces for the solve.
enum class SigintStanding { counted, ignored, other };
SigintStanding sigint_standing();

// Puts the count in front of SIGINT's handler where that lies in the image
// of `library_code` (a function of the library) and replaced `replaced`
// (counted or ignored) as its solve began: the signal goes where it went
// then, to the interpreter's handler, or nowhere and counted by no one.
void stand_in_front_of_library(const void* library_code, SigintStanding replaced);

// The SIGINTs counted so far in this process.
unsigned interrupts_counted();

// Counts one SIGINT that a solver library's own handler took before the
// count stood in front of it, and wakes the watcher: true where it is held
// (hold_interrupts), else the caller hands it to the interpreter.
bool count_missed_interrupt();

// The read end of a pipe that gets a byte at each SIGINT counted (not
// blocking; -1 when it could not be made): a watcher polls it rather than
// the count alone. drain_interrupt_wakes empties it.
int interrupt_wakes();
void drain_interrupt_wakes();

// From hold_interrupts to release_held_interrupts, the SIGINTs counted are
// not passed on but held, and release_held_interrupts answers how many
// were: for the main thread inside a solve, where a KeyboardInterrupt
// raised in a solver's Python callback or half-way through an import would
// be swallowed or leave a module half made. One holder at a time.
void hold_interrupts();
unsigned release_held_interrupts();

}  // namespace tovarin::core
