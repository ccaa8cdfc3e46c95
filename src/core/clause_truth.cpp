#include "core/clause_truth.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

namespace tovarin::core {

namespace {

// Below this many output entries per thread, starting a thread costs more
// than it saves.
constexpr std::int64_t kEntriesPerThread = 1 << 16;

// Literal index -> truth for one row: [2j] = bit j, [2j + 1] = not bit j.
void fill_literal_truth(const float* row, std::int64_t bits, std::uint8_t* truth) {
    for (std::int64_t j = 0; j < bits; ++j) {
        const std::uint8_t bit = row[j] == 1.0f;
        truth[2 * j] = bit;
        truth[2 * j + 1] = bit ^ 1u;
    }
}

// K > 0: the literal count known at compile time, so the inner loop unrolls.
template <int K>
void fill_row(const std::uint8_t* truth, const ClauseLiterals& literals, std::int64_t* out) {
    const std::uint32_t* literal = literals.literals.data();
    const std::int64_t k = K > 0 ? K : literals.k;
    for (std::int64_t c = 0; c < literals.clauses; ++c, literal += k) {
        std::uint8_t any = 0;
        for (std::int64_t s = 0; s < k; ++s) any |= truth[literal[s]];
        out[c] = any;
    }
}

template <int K>
void fill_rows(const float* values, std::int64_t first, std::int64_t last, std::int64_t bits,
               const ClauseLiterals& literals, std::int64_t* out) {
    std::vector<std::uint8_t> truth(static_cast<std::size_t>(2 * bits));
    for (std::int64_t r = first; r < last; ++r) {
        fill_literal_truth(values + r * bits, bits, truth.data());
        fill_row<K>(truth.data(), literals, out + r * literals.clauses);
    }
}

void fill_rows_any_k(const float* values, std::int64_t first, std::int64_t last, std::int64_t bits,
                     const ClauseLiterals& literals, std::int64_t* out) {
    switch (literals.k) {
        case 1: return fill_rows<1>(values, first, last, bits, literals, out);
        case 2: return fill_rows<2>(values, first, last, bits, literals, out);
        case 3: return fill_rows<3>(values, first, last, bits, literals, out);
        default: return fill_rows<0>(values, first, last, bits, literals, out);
    }
}

}  // namespace

std::optional<ClauseLiterals> clause_literals(const float* matrix, std::int64_t bits, std::int64_t clauses,
                                              std::int64_t k) {
    if (bits < 0 || clauses < 0 || k < 1) return std::nullopt;
    if (bits > std::numeric_limits<std::uint32_t>::max() / 2) return std::nullopt;
    if (clauses > 0 && k > std::numeric_limits<std::int64_t>::max() / clauses) return std::nullopt;
    ClauseLiterals out;
    out.clauses = clauses;
    out.k = k;
    out.literals.resize(static_cast<std::size_t>(clauses * k));
    std::vector<std::int64_t> filled(static_cast<std::size_t>(clauses), 0);
    for (std::int64_t j = 0; j < bits; ++j) {
        const float* row = matrix + j * clauses;
        for (std::int64_t c = 0; c < clauses; ++c) {
            const float entry = row[c];
            if (entry == 0.0f) continue;
            if ((entry != 1.0f && entry != -1.0f) || filled[c] == k) return std::nullopt;
            out.literals[c * k + filled[c]++] = static_cast<std::uint32_t>(2 * j + (entry < 0.0f ? 1 : 0));
        }
    }
    for (std::int64_t count : filled)
        if (count != k) return std::nullopt;
    return out;
}

bool all_zero_or_one(const float* values, std::int64_t count) {
    bool ok = true;
    for (std::int64_t i = 0; i < count; ++i) ok &= (values[i] == 0.0f) | (values[i] == 1.0f);
    return ok;
}

void clause_truth(const float* rows_values, std::int64_t rows, std::int64_t bits, const ClauseLiterals& literals,
                  std::int64_t* out, int threads) {
    const std::int64_t entries = rows * literals.clauses;
    const std::int64_t useful = std::max<std::int64_t>(1, entries / kEntriesPerThread);
    const std::int64_t workers = std::min<std::int64_t>({std::max(threads, 1), useful, std::max<std::int64_t>(rows, 1)});
    if (workers <= 1) return fill_rows_any_k(rows_values, 0, rows, bits, literals, out);
    auto share = [&](std::int64_t w) { return rows * w / workers; };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(workers - 1));
    std::int64_t started = 1;
    // A thread that cannot be started leaves its rows to this one.
    try {
        for (; started < workers; ++started)
            pool.emplace_back(fill_rows_any_k, rows_values, share(started), share(started + 1), bits,
                              std::cref(literals), out);
    } catch (const std::system_error&) {
    }
    fill_rows_any_k(rows_values, 0, share(1), bits, literals, out);
    fill_rows_any_k(rows_values, share(started), rows, bits, literals, out);
    for (std::thread& t : pool) t.join();
}

}  // namespace tovarin::core
