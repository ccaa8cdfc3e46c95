#include "core/ordered_sums.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

namespace tovarin::core {

namespace {

double (*volatile c_library_pow)(double, double) = &std::pow;

std::optional<double> finite(double sum) {
    if (!std::isfinite(sum)) return std::nullopt;
    return sum;
}

}  // namespace

double library_pow(double x, double y) { return c_library_pow(x, y); }

std::optional<double> quiet_pow(double x, double y) {
    const double power = c_library_pow(x, y);
    if (!std::isfinite(power) || (x != 0.0 && power < DBL_MIN)) return std::nullopt;
    return power;
}

std::optional<double> ordered_abs_sum(std::span<const double> x) {
    double sum = 0.0;
    bool all_finite = true;
    for (const double v : x) {
        all_finite &= std::isfinite(v);
        sum += std::fabs(v);
    }
    if (!all_finite) return std::nullopt;
    return finite(sum);
}

std::optional<double> ordered_power_sum(std::span<const double> x, double p) {
    double sum = 0.0;
    for (const double v : x) {
        if (!std::isfinite(v)) return std::nullopt;
        const double a = std::fabs(v);
        const std::optional<double> term = quiet_pow(a, p);
        if (!term) return std::nullopt;
        sum += *term;
    }
    return finite(sum);
}

std::optional<std::int64_t> ordered_abs_sum(std::span<const std::int64_t> x) {
    std::int64_t sum = 0;
    for (const std::int64_t v : x) {
        if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        if (__builtin_add_overflow(sum, v < 0 ? -v : v, &sum)) return std::nullopt;
    }
    return sum;
}

std::optional<std::int64_t> ordered_square_sum(std::span<const std::int64_t> x) {
    std::int64_t sum = 0;
    for (const std::int64_t v : x) {
        std::int64_t square = 0;
        if (__builtin_mul_overflow(v, v, &square) || __builtin_add_overflow(sum, square, &sum)) return std::nullopt;
    }
    return sum;
}

}  // namespace tovarin::core
