// Sums of the terms |x|, x ** 2 and |x| ** p over a numpy vector's elements,
// added one by one from the first as the interpreter's sum() adds numpy
// scalars: the same order and the same roundings, so the very same double or
// int64. Each gives up (nullopt) wherever numpy's scalar arithmetic would
// warn or leave float arithmetic (a value that is not finite, an overflow,
// a result that underflows), so that the caller can leave those elements to
// the interpreter.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace tovarin::core {

// The C library's pow, called for real: the compiler would otherwise turn
// pow(x, 2.0) into x * x, which rounds differently from numpy's and the
// interpreter's power.
double library_pow(double x, double y);

// library_pow(x, y) for finite x >= 0 where it raises no flag of numpy's
// scalar power: nullopt for a result that overflows or underflows.
std::optional<double> quiet_pow(double x, double y);

// |x0| + |x1| + ..., in order (a block of terms at a time wherever that
// gives the same bits, which is nearly everywhere).
std::optional<double> ordered_abs_sum(std::span<const double> x);
// pow(|x0|, p) + pow(|x1|, p) + ..., in order, each power as library_pow
// gives it (for p = 2 the same as pow(x, 2) of the signed elements); for p = 2
// and 3 most powers are computed exactly enough to know pow's answer without
// calling it.
std::optional<double> ordered_power_sum(std::span<const double> x, double p);

// The same over int64 elements, in int64: nullopt where a term or a partial
// sum leaves int64 (numpy would warn and wrap around).
std::optional<std::int64_t> ordered_abs_sum(std::span<const std::int64_t> x);
std::optional<std::int64_t> ordered_square_sum(std::span<const std::int64_t> x);

}  // namespace tovarin::core
