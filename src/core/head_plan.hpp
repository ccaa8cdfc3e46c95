// How the wide clause network cuts its last hidden layer into heads: each
// head reads an equal slice of columns and writes its own block of clauses.
#pragma once
#include <cstdint>
#include <vector>

namespace tovarin::core {

struct HeadPlan {
    std::int64_t kernels;               // the kernel count after lowering
    std::int64_t width;                 // the last width, raised to a multiple of kernels when asked
    std::int64_t kernel_size1;          // hidden columns per head
    std::int64_t kernel_size2;          // clauses per head (the last may hold fewer)
    std::vector<std::int64_t> heads;    // clause block size of every head built
    bool width_divides;                 // the unraised width is a multiple of kernels
};

// width >= 1, kernels >= 1, clauses >= 1. Fewer than ten columns per head
// lowers the kernel count to ceil(width / 10); raise_width then lifts the
// width to the next multiple of it. Heads are built until the clauses are
// used up, at most one per kernel.
HeadPlan plan_heads(std::int64_t width, std::int64_t kernels, std::int64_t clauses, bool raise_width);

}  // namespace tovarin::core
