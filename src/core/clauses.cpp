#include "core/clauses.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace tovarin::core {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Bytes of the clause matrix that one column block may span: small enough to
// stay in the cache while its clauses are written into it.
constexpr std::int64_t kMatrixBlockBytes = 256 * 1024;

std::optional<std::int64_t> product(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// C(n, k) for 0 <= k <= n. Each partial product C(n - k + i, i) is exact and
// increasing, so the first that overflows decides.
std::optional<std::int64_t> binomial(std::int64_t n, std::int64_t k) {
    k = std::min(k, n - k);
    __int128 value = 1;
    for (std::int64_t i = 1; i <= k; ++i) {
        value = value * (n - k + i) / i;
        if (value > kInt64Max) return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> power_of_two(std::int64_t k) {
    if (k >= 63) return std::nullopt;
    return std::int64_t{1} << k;
}

// Whether numpy can shape an array of these dimensions: the byte size over
// the non-zero dimensions must fit, even when another dimension is 0.
bool addressable(std::initializer_list<std::int64_t> dims, std::int64_t item_bytes) {
    std::optional<std::int64_t> bytes = item_bytes;
    for (std::int64_t d : dims)
        if (d != 0 && bytes) bytes = product(*bytes, d);
    return bytes.has_value();
}

// Walks the clauses in their numbering: the current bit set and the pattern
// within it.
class ClauseWalk {
public:
    explicit ClauseWalk(const ClauseSizes& sizes) : n_(sizes.n), patterns_(sizes.patterns), bits_(sizes.k) {
        for (std::size_t t = 0; t < bits_.size(); ++t) bits_[t] = static_cast<std::int64_t>(t);
    }

    const std::vector<std::int64_t>& bits() const { return bits_; }
    std::int64_t pattern() const { return pattern_; }
    // The literal t of the current clause is negative when its bit in the
    // pattern index is set, the last literal on the lowest bit.
    int sign(std::size_t t) const {
        return (static_cast<std::uint64_t>(pattern_) >> (bits_.size() - 1 - t)) & 1U ? -1 : 1;
    }

    void next_clause() {
        if (++pattern_ < patterns_) return;
        pattern_ = 0;
        next_set();
    }

    // Lexicographic successor of the bit set (a no-op after the last one).
    void next_set() {
        const std::int64_t k = static_cast<std::int64_t>(bits_.size());
        std::int64_t t = k - 1;
        while (t >= 0 && bits_[t] == n_ - k + t) --t;
        if (t < 0) return;
        ++bits_[t];
        for (std::int64_t u = t + 1; u < k; ++u) bits_[u] = bits_[u - 1] + 1;
    }

private:
    std::int64_t n_;
    std::int64_t patterns_;
    std::int64_t pattern_ = 0;
    std::vector<std::int64_t> bits_;
};

}  // namespace

std::optional<std::int64_t> clause_count(std::int64_t n, std::int64_t k) {
    if (k > n) return 0;
    auto sets = binomial(n, k);
    auto patterns = power_of_two(k);
    if (!sets || !patterns) return std::nullopt;
    return product(*sets, *patterns);
}

std::optional<ClauseSizes> clause_sizes(std::int64_t n, std::int64_t k) {
    ClauseSizes sizes{n, k, 0, 0, 0};
    if (k <= n) {
        auto sets = binomial(n, k);
        auto patterns = power_of_two(k);
        if (!sets || !patterns) return std::nullopt;
        auto clauses = product(*sets, *patterns);
        if (!clauses) return std::nullopt;
        sizes = ClauseSizes{n, k, *sets, *patterns, *clauses};
    }
    const std::int64_t c = sizes.clauses;
    if (!addressable({n, c}, 1) || !addressable({c, k}, 8) || !addressable({sizes.sets, k}, 8) ||
        !addressable({c, n}, 4))
        return std::nullopt;
    return sizes;
}

void fill_clause_matrix(const ClauseSizes& sizes, std::int8_t* out) {
    const std::int64_t columns = sizes.clauses;
    if (columns == 0) return;
    // Column blocks a multiple of a cache line wide, so that neighbouring
    // blocks share no line.
    const std::int64_t block = std::max<std::int64_t>(64, kMatrixBlockBytes / sizes.n / 64 * 64);
    ClauseWalk walk(sizes);
    for (std::int64_t first = 0; first < columns; first += block) {
        const std::int64_t last = std::min(columns, first + block);
        for (std::int64_t j = 0; j < sizes.n; ++j) std::memset(out + j * columns + first, 0, last - first);
        for (std::int64_t i = first; i < last; ++i, walk.next_clause()) {
            const auto& bits = walk.bits();
            for (std::size_t t = 0; t < bits.size(); ++t)
                out[bits[t] * columns + i] = static_cast<std::int8_t>(walk.sign(t));
        }
    }
}

void fill_clause_table(const ClauseSizes& sizes, std::int64_t* out) {
    ClauseWalk walk(sizes);
    for (std::int64_t i = 0; i < sizes.clauses; ++i, walk.next_clause()) {
        const auto& bits = walk.bits();
        for (std::size_t t = 0; t < bits.size(); ++t) *out++ = walk.sign(t) * (bits[t] + 1);
    }
}

void fill_bit_sets(const ClauseSizes& sizes, std::int64_t* out) {
    ClauseWalk walk(sizes);
    for (std::int64_t s = 0; s < sizes.sets; ++s, walk.next_set())
        for (std::int64_t bit : walk.bits()) *out++ = bit;
}

void fill_membership(const ClauseSizes& sizes, float* out) {
    const std::size_t row_bytes = static_cast<std::size_t>(sizes.n) * sizeof(float);
    ClauseWalk walk(sizes);
    for (std::int64_t s = 0; s < sizes.sets; ++s, walk.next_set()) {
        // Every pattern of a set uses the same bits: write the first row,
        // then copy it while it is still in the cache.
        float* first = out;
        std::memset(first, 0, row_bytes);
        for (std::int64_t bit : walk.bits()) first[bit] = 1.0F;
        out += sizes.n;
        for (std::int64_t p = 1; p < sizes.patterns; ++p, out += sizes.n) std::memcpy(out, first, row_bytes);
    }
}

std::int64_t max_reasoning_cycles(std::int64_t n) {
    std::int64_t best = 1;
    for (std::int64_t k = 1; k <= n; ++k) {
        auto count = clause_count(n, k);
        if (!count || *count > kMaxClauses) break;
        best = k;
    }
    return best;
}

}  // namespace tovarin::core
