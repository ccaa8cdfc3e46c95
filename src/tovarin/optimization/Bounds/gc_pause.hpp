#pragma once
#include "bind/pch.hpp"

namespace tovarin::bounds {

// Keeps the cyclic garbage collector off while many acyclic containers are
// built at once (it would traverse them again and again), and restores its
// previous state on every way out.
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

}  // namespace tovarin::bounds
