#include "core/clauses.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace tovarin::core {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Bytes that one block of a fill may span: small enough to stay in the cache
// between clearing it and writing its clauses into it (half of a common first
// level of 32 KiB: a block of the whole level left the writes missing it).
// The matrix block spreads over all n rows, so it takes a larger cache level
// for rows long enough to clear fast.
constexpr std::int64_t kBlockBytes = 16 * 1024;
constexpr std::int64_t kMatrixBlockBytes = 1024 * 1024;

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

// The counts of the clause set, or nothing when one overflows.
std::optional<ClauseSizes> counted_sizes(std::int64_t n, std::int64_t k) {
    if (k > n) return ClauseSizes{n, k, 0, 0, 0};
    auto sets = binomial(n, k);
    auto patterns = power_of_two(k);
    if (!sets || !patterns) return std::nullopt;
    auto clauses = product(*sets, *patterns);
    if (!clauses) return std::nullopt;
    return ClauseSizes{n, k, *sets, *patterns, *clauses};
}

// Whether numpy can shape an array of these dimensions: the byte size over
// the non-zero dimensions must fit, even when another dimension is 0.
bool addressable(std::initializer_list<std::int64_t> dims, std::int64_t item_bytes) {
    std::optional<std::int64_t> bytes = item_bytes;
    for (std::int64_t d : dims)
        if (d != 0 && bytes) bytes = product(*bytes, d);
    return bytes.has_value();
}

// Writes to `next` the lexicographic successor of the k ascending bits below
// n in `bits` (`next` may be `bits` itself); returns the first position that
// changed, or k, writing nothing, after the last set.
std::int64_t next_bit_set(const std::int64_t* bits, std::int64_t* next, std::int64_t k, std::int64_t n) {
    std::int64_t t = k - 1;
    while (t >= 0 && bits[t] == n - k + t) --t;
    if (t < 0) return k;
    for (std::int64_t u = 0; u < t; ++u) next[u] = bits[u];
    next[t] = bits[t] + 1;
    for (std::int64_t u = t + 1; u < k; ++u) next[u] = next[u - 1] + 1;
    return t;
}

// The bit sets in the order of itertools.combinations(range(n), k).
class BitSetWalk {
public:
    explicit BitSetWalk(const ClauseSizes& sizes) : n_(sizes.n), bits_(sizes.k) {
        for (std::size_t t = 0; t < bits_.size(); ++t) bits_[t] = static_cast<std::int64_t>(t);
    }

    const std::vector<std::int64_t>& bits() const { return bits_; }

    // Lexicographic successor (a no-op after the last set); returns the
    // first position that changed (k when none did).
    std::int64_t next() {
        return next_bit_set(bits_.data(), bits_.data(), static_cast<std::int64_t>(bits_.size()), n_);
    }

private:
    std::int64_t n_;
    std::vector<std::int64_t> bits_;
};

// The sign of literal t in pattern p at [t * patterns + p]: negative when
// bit k-1-t of p is set, so the last literal alternates fastest. Row t is
// also what the clause matrix holds on the set's t-th bit across the set's
// clauses. Never larger than the clause table it serves.
std::vector<std::int8_t> pattern_signs(const ClauseSizes& sizes) {
    std::vector<std::int8_t> signs(static_cast<std::size_t>(sizes.k * sizes.patterns));
    for (std::int64_t t = 0; t < sizes.k; ++t)
        for (std::int64_t p = 0; p < sizes.patterns; ++p)
            signs[t * sizes.patterns + p] = (static_cast<std::uint64_t>(p) >> (sizes.k - 1 - t)) & 1U ? -1 : 1;
    return signs;
}

// A set's signs on one of its bits across its patterns: whole words first,
// since a pattern count is a power of two.
void copy_signs(std::int8_t* to, const std::int8_t* from, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) std::memcpy(to + i, from + i, 8);
    for (; i < count; ++i) to[i] = from[i];
}

}  // namespace

std::optional<std::int64_t> clause_count(std::int64_t n, std::int64_t k) {
    auto sizes = counted_sizes(n, k);
    if (!sizes) return std::nullopt;
    return sizes->clauses;
}

std::optional<ClauseSizes> clause_sizes(std::int64_t n, std::int64_t k) {
    auto sizes = counted_sizes(n, k);
    if (!sizes) return std::nullopt;
    const std::int64_t c = sizes->clauses;
    if (!addressable({n, c}, 1) || !addressable({c, k}, 8) || !addressable({sizes->sets, k}, 8) ||
        !addressable({c, n}, 4))
        return std::nullopt;
    return sizes;
}

void fill_clause_matrix(const ClauseSizes& sizes, std::int8_t* out) {
    const std::int64_t columns = sizes.clauses;
    if (columns == 0) return;
    const std::vector<std::int8_t> signs = pattern_signs(sizes);
    const std::int64_t sets_per_block = std::max<std::int64_t>(1, kMatrixBlockBytes / sizes.n / sizes.patterns);
    BitSetWalk walk(sizes);
    for (std::int64_t first = 0; first < sizes.sets; first += sets_per_block) {
        const std::int64_t last = std::min(sizes.sets, first + sets_per_block);
        const std::int64_t first_column = first * sizes.patterns;
        const std::size_t width = static_cast<std::size_t>((last - first) * sizes.patterns);
        for (std::int64_t j = 0; j < sizes.n; ++j) std::memset(out + j * columns + first_column, 0, width);
        for (std::int64_t s = first; s < last; ++s, walk.next()) {
            const auto& bits = walk.bits();
            for (std::int64_t t = 0; t < sizes.k; ++t)
                copy_signs(out + bits[t] * columns + s * sizes.patterns, signs.data() + t * sizes.patterns,
                           sizes.patterns);
        }
    }
}

void fill_clause_table(const ClauseSizes& sizes, std::int64_t* out) {
    const std::vector<std::int8_t> signs = pattern_signs(sizes);
    const std::int64_t k = sizes.k, patterns = sizes.patterns;
    // The rows of the current set, kept in the cache: the next set in
    // lexicographic order mostly changes its last bit only.
    std::vector<std::int64_t> rows(static_cast<std::size_t>(patterns * k));
    BitSetWalk walk(sizes);
    for (std::int64_t s = 0, changed = 0; s < sizes.sets; ++s, changed = walk.next()) {
        for (std::int64_t t = changed; t < k; ++t) {
            const std::int64_t literal = walk.bits()[t] + 1;
            for (std::int64_t p = 0; p < patterns; ++p) rows[p * k + t] = signs[t * patterns + p] * literal;
        }
        std::memcpy(out + s * patterns * k, rows.data(), rows.size() * sizeof(std::int64_t));
    }
}

void fill_bit_sets(const ClauseSizes& sizes, std::int64_t* out) {
    if (sizes.sets == 0) return;
    const std::int64_t k = sizes.k;
    for (std::int64_t t = 0; t < k; ++t) out[t] = t;
    // Each set straight from the row before it: no copy through a walk.
    for (std::int64_t s = 1; s < sizes.sets; ++s) next_bit_set(out + (s - 1) * k, out + s * k, k, sizes.n);
}

void fill_membership(const ClauseSizes& sizes, float* out) {
    const std::int64_t set_items = sizes.patterns * sizes.n;
    const std::int64_t sets_per_block = std::max<std::int64_t>(
        1, kBlockBytes / static_cast<std::int64_t>(sizeof(float)) / std::max<std::int64_t>(1, set_items));
    BitSetWalk walk(sizes);
    for (std::int64_t first = 0; first < sizes.sets; first += sets_per_block) {
        const std::int64_t last = std::min(sizes.sets, first + sets_per_block);
        std::memset(out + first * set_items, 0, static_cast<std::size_t>((last - first) * set_items) * sizeof(float));
        for (std::int64_t s = first; s < last; ++s, walk.next()) {
            // Every pattern of a set uses the same bits.
            float* block = out + s * set_items;
            for (std::int64_t bit : walk.bits())
                for (float* one = block + bit; one < block + set_items; one += sizes.n) *one = 1.0F;
        }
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
