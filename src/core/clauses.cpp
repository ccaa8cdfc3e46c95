#include "core/clauses.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace tovarin::core {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Bytes that one block of the membership fill may span: small enough to stay
// in the cache between clearing it and writing its clauses into it (half of
// a common first level of 32 KiB: a block of the whole level left the writes
// missing it).
constexpr std::int64_t kBlockBytes = 16 * 1024;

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

// C(m, r) for m <= n and r <= k, saturated at the int64 maximum; the ones
// the fills read count sets of a clause set that fits, so they are exact.
class Binomials {
public:
    Binomials(std::int64_t n, std::int64_t k) : k_(k), values_(static_cast<std::size_t>((n + 1) * (k + 1))) {
        for (std::int64_t m = 0; m <= n; ++m)
            for (std::int64_t r = 0; r <= k; ++r) {
                std::int64_t value = r == 0 ? 1 : 0;
                if (m > 0 && r > 0 && __builtin_add_overflow((*this)(m - 1, r - 1), (*this)(m - 1, r), &value))
                    value = kInt64Max;
                values_[static_cast<std::size_t>(m * (k + 1) + r)] = value;
            }
    }
    std::int64_t operator()(std::int64_t m, std::int64_t r) const {
        return values_[static_cast<std::size_t>(m * (k_ + 1) + r)];
    }

private:
    std::int64_t k_;
    std::vector<std::int64_t> values_;
};

// Up to 64 bytes from `from` to `to`, in at most two overlapping moves of a
// fixed width each: the pieces of a matrix row are mostly a few bytes long,
// too short to be worth a call of memcpy.
void copy_short(std::int8_t* to, const std::int8_t* from, std::size_t bytes) {
    auto twice = [&](auto word) {
        constexpr std::size_t width = sizeof word;
        std::memcpy(&word, from, width);
        std::memcpy(to, &word, width);
        std::memcpy(&word, from + bytes - width, width);
        std::memcpy(to + bytes - width, &word, width);
    };
    struct Bytes16 { std::uint64_t a, b; };
    struct Bytes32 { Bytes16 a, b; };
    if (bytes >= 32) twice(Bytes32{});
    else if (bytes >= 16) twice(Bytes16{});
    else if (bytes >= 8) twice(std::uint64_t{});
    else if (bytes >= 4) twice(std::uint32_t{});
    else if (bytes >= 2) twice(std::uint16_t{});
    else if (bytes == 1) *to = *from;
}

// The clause matrix row by row, each from left to right, as it lies in
// memory: set by set, a set's k entries land a whole row apart, and every
// line of a row is come back to once per set that reaches it. Each row is
// cleared a stretch at a time just ahead of its signs, which then land in
// the first cache level. Row j holds, over the sets in their order, sign row t of the patterns for
// each set whose t-th bit is j and zeros elsewhere. The sets that share
// their first bits are consecutive, and so are those sets' columns, so a
// row is a few runs of signs per prefix of bits below j.
class MatrixRows {
public:
    explicit MatrixRows(const ClauseSizes& sizes)
        : sizes_(sizes), choose_(sizes.n, sizes.k),
          tile_bytes_(std::max<std::int64_t>(kTileBytes, sizes.patterns)) {
        const std::vector<std::int8_t> signs = pattern_signs(sizes);
        tiles_.resize(static_cast<std::size_t>(sizes.k * tile_bytes_));
        for (std::int64_t t = 0; t < sizes.k; ++t)
            for (std::int64_t i = 0; i < tile_bytes_; ++i)
                tiles_[static_cast<std::size_t>(t * tile_bytes_ + i)] = signs[t * sizes.patterns + i % sizes.patterns];
    }

    void write(std::int64_t j, std::int8_t* row) {
        cleared_ = row;
        row_end_ = row + sizes_.clauses;
        write_sets(j, row, 0, sizes_.k, 0);
        clear_to(row_end_);
    }

private:
    static constexpr std::int64_t kTileBytes = 64;
    // Bytes of a row cleared at a time, ahead of the signs written into
    // them: few enough to stay in the first cache level until they are.
    static constexpr std::int64_t kClearBytes = 16 * 1024;

    // Zeros from where the row is cleared to up to `to` at least.
    void clear_to(std::int8_t* to) {
        if (to <= cleared_) return;
        std::int8_t* end = std::min(row_end_, std::max(to, cleared_ + kClearBytes));
        std::memset(cleared_, 0, static_cast<std::size_t>(end - cleared_));
        cleared_ = end;
    }

    // The columns of the sets of r bits from [lo, n), which hold literals
    // t to k-1 of their clauses, starting at `at`: every set of them whose
    // first bit is j gets sign row t, and the sets of a first bit below j
    // are written in turn, one literal further.
    void write_sets(std::int64_t j, std::int8_t* at, std::int64_t lo, std::int64_t r, std::int64_t t) {
        const std::int64_t n = sizes_.n, patterns = sizes_.patterns;
        if (r == 1) {
            // One bit a set: only the set {j} holds j.
            write_signs(t, at + (j - lo) * patterns, 1);
            return;
        }
        if (r == 2) {
            // Most of a row's pieces: the set {first, j} for each first below
            // j, one set's patterns each, written here without the recursion.
            for (std::int64_t first = lo; first < j; ++first) {
                write_signs(t + 1, at + (j - first - 1) * patterns, 1);
                at += (n - first - 1) * patterns;
            }
        } else {
            for (std::int64_t first = lo; first < j && first <= n - r; ++first) {
                write_sets(j, at, first + 1, r - 1, t + 1);
                at += choose_(n - first - 1, r - 1) * patterns;
            }
        }
        if (j <= n - r) write_signs(t, at, choose_(n - j - 1, r - 1));
    }

    // Sign row t across `sets` sets' patterns.
    void write_signs(std::int64_t t, std::int8_t* at, std::int64_t sets) {
        const std::int8_t* tile = tiles_.data() + t * tile_bytes_;
        const std::int64_t bytes = sets * sizes_.patterns;
        clear_to(at + bytes);
        if (bytes < kTileBytes) return copy_short(at, tile, static_cast<std::size_t>(bytes));
        std::int64_t done = 0;
        // The tile is whole patterns, so each chunk starts a pattern anew.
        for (; done + kTileBytes <= bytes; done += kTileBytes)
            std::memcpy(at + done, tile + done % tile_bytes_, kTileBytes);
        copy_short(at + done, tile + done % tile_bytes_, static_cast<std::size_t>(bytes - done));
    }

    const ClauseSizes& sizes_;
    Binomials choose_;
    std::int64_t tile_bytes_;
    // Per literal, its sign row repeated (or a pattern of more than 64).
    std::vector<std::int8_t> tiles_;
    std::int8_t* cleared_ = nullptr;
    std::int8_t* row_end_ = nullptr;
};

// A set's rows into the table: moves of 32 bytes, the last one overlapping
// the one before it, since a call of memcpy per set costs about as much as
// writing its rows.
void copy_rows(void* to, const void* from, std::size_t bytes) {
    auto* out = static_cast<std::int8_t*>(to);
    const auto* in = static_cast<const std::int8_t*>(from);
    if (bytes < 32) return copy_short(out, in, bytes);
    for (std::size_t i = 0; i + 32 < bytes; i += 32) std::memcpy(out + i, in + i, 32);
    std::memcpy(out + bytes - 32, in + bytes - 32, 32);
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
    if (sizes.clauses == 0) return;
    MatrixRows rows(sizes);
    for (std::int64_t j = 0; j < sizes.n; ++j) rows.write(j, out + j * sizes.clauses);
}

void fill_clause_table(const ClauseSizes& sizes, std::int64_t* out) {
    if (sizes.sets == 0) return;
    const std::vector<std::int8_t> signs = pattern_signs(sizes);
    const std::int64_t n = sizes.n, k = sizes.k, patterns = sizes.patterns, last = k - 1;
    // The rows of the current run of sets: in lexicographic order the sets
    // come in runs that share all bits but the last, so only the last column
    // changes within a run. That column is written straight into the table:
    // reading the rows back in wide moves right after narrow writes into
    // them would stall every set.
    std::vector<std::int64_t> rows(static_cast<std::size_t>(patterns * k));
    const std::size_t set_bytes = rows.size() * sizeof(std::int64_t);
    std::vector<std::int64_t> prefix(static_cast<std::size_t>(last));
    for (std::int64_t t = 0; t < last; ++t) prefix[t] = t;
    for (std::int64_t changed = 0;;) {
        for (std::int64_t t = changed; t < last; ++t)
            for (std::int64_t p = 0; p < patterns; ++p) rows[p * k + t] = signs[t * patterns + p] * (prefix[t] + 1);
        for (std::int64_t bit = last == 0 ? 0 : prefix[last - 1] + 1; bit < n; ++bit) {
            copy_rows(out, rows.data(), set_bytes);
            for (std::int64_t p = 0; p < patterns; ++p) out[p * k + last] = signs[last * patterns + p] * (bit + 1);
            out += patterns * k;
        }
        if (last == 0) break;
        changed = next_bit_set(prefix.data(), prefix.data(), last, n - 1);
        if (changed == last) break;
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
