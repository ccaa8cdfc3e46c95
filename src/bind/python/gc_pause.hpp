#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {

// Keeps the cyclic garbage collector off while many acyclic objects are built
// at once (a long text's containers, a syntax tree): it would traverse them
// again and again and find nothing to free; or while a stretch must run no
// Python code at all (a collection runs finalizers, which may let another
// thread take the GIL). Restores the previous state on every way out.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace tovarin::bind
