#include "core/native_stack.hpp"

#include <cstdint>
#include <dlfcn.h>
#include <unwind.h>

namespace tovarin::core {

namespace {

const void* loaded_image_holding(const void* address) {
    Dl_info found{};
    return ::dladdr(address, &found) != 0 ? found.dli_fbase : nullptr;
}

struct StackSearch {
    const void* image;
    bool met = false;
    bool walked_whole = false;
};

_Unwind_Reason_Code look_at_frame(_Unwind_Context* frame, void* given) {
    auto& search = *static_cast<StackSearch*>(given);
    int at_instruction = 0;
    std::uintptr_t address = _Unwind_GetIPInfo(frame, &at_instruction);
    // Past the thread's first frame, which its tables mark the outermost,
    // libgcc's unwinder gives one more at address 0; a walk that stops at
    // code without tables ends at that code's own address instead.
    if (address == 0) {
        search.walked_whole = true;
        return _URC_END_OF_STACK;
    }
    // A return address lies just past its call, which may be the last
    // instruction of the image's code: the call's own address is looked up.
    if (at_instruction == 0) --address;
    search.met = loaded_image_holding(reinterpret_cast<const void*>(address)) == search.image;
    // Any answer but this one ends the walk.
    return search.met ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

OnStack image_on_this_threads_stack(const void* code) {
    StackSearch search{loaded_image_holding(code)};
    if (search.image == nullptr) return OnStack::untold;
    _Unwind_Backtrace(look_at_frame, &search);
    if (search.met) return OnStack::yes;
    return search.walked_whole ? OnStack::no : OnStack::untold;
}

}  // namespace tovarin::core
