// Reading the calling thread's native call stack for the loaded images its
// frames run code of. A call into a library is under way on a thread
// exactly while the library's code stands on that thread's stack, whoever
// made the call and whatever runs above it now (a callback of the
// library's, a signal handler run within one).
#pragma once

namespace tovarin::core {

// What a walk of the calling thread's stack tells of one loaded image.
enum class OnStack { yes, no, untold };

// Whether a frame of the calling thread's native call stack runs code of
// the loaded image (the program, a shared library) that holds `code`.
// Untold where `code` lies in no loaded image, or where the walk ends short
// of the thread's first frame, at code the unwinder has no tables for
// (generated code, say), before it meets the image.
OnStack image_on_this_threads_stack(const void* code);

}  // namespace tovarin::core
