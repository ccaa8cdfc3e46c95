// The element tests of a tolerant equality, |a - b| < tolerance, over plain
// buffers as numpy computes them (int64 against float64 taken as float64;
// int64 against int64 in int64), for the objective helpers' equal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovarin::core {

struct PairsNear {
    bool all_near = true;     // every |a[i] - b[i]| < tolerance
    bool all_finite = true;   // every difference finite (else numpy warns)
};

PairsNear pairs_near(std::span<const double> a, std::span<const double> b, double tolerance);
PairsNear pairs_near(std::span<const double> a, std::span<const std::int64_t> b, double tolerance);
PairsNear pairs_near(std::span<const std::int64_t> a, std::span<const double> b, double tolerance);

// int64 pairs: whether all are equal (the only way to differ by less than a
// tolerance below 1); all_finite false where a difference leaves int64 or is
// -2**63, whose absolute value numpy cannot take.
PairsNear pairs_equal(std::span<const std::int64_t> a, std::span<const std::int64_t> b);

// The first position whose |value - number| is not below the tolerance (a
// difference that is not finite included); values.size() when there is none.
std::size_t first_not_near(std::span<const double> values, double number, double tolerance);
std::size_t first_not_near(std::span<const std::int64_t> values, double number, double tolerance);
// The first position whose value differs from the number.
std::size_t first_unequal(std::span<const std::int64_t> values, std::int64_t number);

}  // namespace tovarin::core
