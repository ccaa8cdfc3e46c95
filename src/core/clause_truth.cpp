#include "core/clause_truth.hpp"

#include "core/element_kind.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace tovarin::core {

namespace {

// Below this much work (matrix entries read or output entries written), a
// thread costs more than it saves.
constexpr std::int64_t kWorkPerThread = 1 << 16;

// Items of one grab: at least kWorkPerThread units of work.
std::int64_t grain_for(std::int64_t work_per_item) {
    return std::max<std::int64_t>(1, kWorkPerThread / std::max<std::int64_t>(work_per_item, 1));
}

// The first exception of several threads, for the thread that joins them.
class FirstFailure {
public:
    void keep(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_) first_ = std::move(failure);
    }
    void rethrow_if_any() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr first_;
};

// Runs over [0, count) in grabs of `grain` items, on up to `threads` threads
// that each take the next grab when done: a thread the system holds back
// delays no share but its own grab. Each thread calls its own part(first,
// last), made by make_part() on the calling thread: a part holds the memory
// its thread works in, so an allocation fails here, where it can be
// reported, and never on a new thread, which may not find the memory even
// to throw. A thread or part that cannot be made leaves the work to the
// others. When a part throws, no grab is handed out any more, every thread
// is joined and the first exception goes on from the calling thread.
template <typename MakePart>
void share_out(std::int64_t count, std::int64_t grain, int threads, const MakePart& make_part) {
    if (count <= 0) return;
    using Part = decltype(make_part());
    std::atomic<std::int64_t> next{0};
    FirstFailure failure;
    auto work = [&](Part& part) {
        try {
            for (;;) {
                const std::int64_t first = next.fetch_add(grain);
                if (first >= count) return;
                part(first, std::min(first + grain, count));
            }
        } catch (...) {
            failure.keep(std::current_exception());
            next.store(count);
        }
    };
    const std::int64_t grabs = (count + grain - 1) / grain;
    const std::int64_t workers = std::max<std::int64_t>(1, std::min<std::int64_t>(threads, grabs));
    Part own = make_part();
    std::vector<Part> parts;
    std::vector<std::thread> pool;
    try {
        parts.reserve(static_cast<std::size_t>(workers - 1));
        pool.reserve(static_cast<std::size_t>(workers - 1));
        while (static_cast<std::int64_t>(pool.size()) < workers - 1) {
            parts.push_back(make_part());
            pool.emplace_back(work, std::ref(parts.back()));
        }
    } catch (const std::exception&) {
    }
    work(own);
    for (std::thread& t : pool) t.join();
    failure.rethrow_if_any();
}

// Whether all of the n floats are zero (either sign), by their bits.
bool all_zero(const float* values, std::int64_t n) {
    std::uint32_t any = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        any |= read<std::uint32_t>(values + i);
    }
    return (any & 0x7fffffffu) == 0;
}

// The literals of columns [first, last); false when one breaks the rule.
// `filled` has room for a count per column.
bool read_columns(const float* matrix, std::int64_t bits, std::int64_t clauses, std::int64_t k, std::int64_t first,
                  std::int64_t last, std::uint32_t* literals, std::vector<std::int64_t>& filled) {
    constexpr std::int64_t kChunk = 16;
    std::fill(filled.begin(), filled.begin() + (last - first), 0);
    for (std::int64_t j = 0; j < bits; ++j) {
        const float* row = matrix + j * clauses;
        for (std::int64_t chunk = first; chunk < last; chunk += kChunk) {
            const std::int64_t end = std::min(chunk + kChunk, last);
            if (all_zero(row + chunk, end - chunk)) continue;
            for (std::int64_t c = chunk; c < end; ++c) {
                const float entry = row[c];
                if (entry == 0.0f) continue;
                std::int64_t& count = filled[static_cast<std::size_t>(c - first)];
                if ((entry != 1.0f && entry != -1.0f) || count == k) return false;
                literals[c * k + count++] = static_cast<std::uint32_t>(2 * j + (entry < 0.0f ? 1 : 0));
            }
        }
    }
    return std::all_of(filled.begin(), filled.begin() + (last - first),
                       [k](std::int64_t count) { return count == k; });
}

// How the k literal entries of a clause make its value.
enum class Combine { any, all };

// Literal index -> truth for one row: [2j] = bit j, [2j + 1] = not bit j.
void fill_literal_truth(const float* row, std::int64_t bits, std::uint8_t* table) {
    for (std::int64_t j = 0; j < bits; ++j) {
        const std::uint8_t bit = row[j] == 1.0f;
        table[2 * j] = bit;
        table[2 * j + 1] = bit ^ 1u;
    }
}

// Literal index -> whether its bit is present: [2j] = [2j + 1] = mask j.
void fill_literal_presence(const float* row, std::int64_t bits, std::uint8_t* table) {
    for (std::int64_t j = 0; j < bits; ++j) table[2 * j] = table[2 * j + 1] = row[j] == 1.0f;
}

// K > 0: the literal count known at compile time, so the inner loop unrolls.
template <int K, Combine How, typename T>
void fill_row(const std::uint8_t* table, const ClauseLiterals& literals, T* out) {
    const std::uint32_t* literal = literals.literals.data();
    const std::int64_t k = K > 0 ? K : literals.k;
    for (std::int64_t c = 0; c < literals.clauses; ++c, literal += k) {
        std::uint8_t value = How == Combine::any ? 0 : 1;
        for (std::int64_t s = 0; s < k; ++s) {
            if constexpr (How == Combine::any)
                value |= table[literal[s]];
            else
                value &= table[literal[s]];
        }
        out[c] = static_cast<T>(value);
    }
}

// `table` has room for every literal of a row.
template <int K, Combine How, typename T>
void fill_rows(const float* values, std::int64_t first, std::int64_t last, std::int64_t bits,
               const ClauseLiterals& literals, T* out, std::vector<std::uint8_t>& table) {
    for (std::int64_t r = first; r < last; ++r) {
        if constexpr (How == Combine::any)
            fill_literal_truth(values + r * bits, bits, table.data());
        else
            fill_literal_presence(values + r * bits, bits, table.data());
        fill_row<K, How>(table.data(), literals, out + r * literals.clauses);
    }
}

template <Combine How, typename T>
void fill_rows_any_k(const float* values, std::int64_t first, std::int64_t last, std::int64_t bits,
                     const ClauseLiterals& literals, T* out, std::vector<std::uint8_t>& table) {
    switch (literals.k) {
        case 1: return fill_rows<1, How>(values, first, last, bits, literals, out, table);
        case 2: return fill_rows<2, How>(values, first, last, bits, literals, out, table);
        case 3: return fill_rows<3, How>(values, first, last, bits, literals, out, table);
        default: return fill_rows<0, How>(values, first, last, bits, literals, out, table);
    }
}

template <Combine How, typename T>
void fill_all_rows(const float* values, std::int64_t rows, std::int64_t bits, const ClauseLiterals& literals,
                   T* out, int threads) {
    share_out(rows, grain_for(literals.clauses), threads, [&] {
        return [&, table = std::vector<std::uint8_t>(static_cast<std::size_t>(2 * bits))](
                   std::int64_t first, std::int64_t last) mutable {
            fill_rows_any_k<How>(values, first, last, bits, literals, out, table);
        };
    });
}

}  // namespace

std::optional<ClauseLiterals> clause_literals(const float* matrix, std::int64_t bits, std::int64_t clauses,
                                              std::int64_t k, int threads) {
    if (bits < 0 || clauses < 0 || k < 1) return std::nullopt;
    if (bits > std::numeric_limits<std::uint32_t>::max() / 2) return std::nullopt;
    if (clauses > 0 && k > std::numeric_limits<std::int64_t>::max() / clauses) return std::nullopt;
    ClauseLiterals out;
    out.clauses = clauses;
    out.k = k;
    out.literals.resize(static_cast<std::size_t>(clauses * k));
    std::atomic<bool> valid{true};
    const std::int64_t grain = grain_for(bits);
    share_out(clauses, grain, threads, [&] {
        return [&, filled = std::vector<std::int64_t>(static_cast<std::size_t>(std::min(grain, clauses)))](
                   std::int64_t first, std::int64_t last) mutable {
            if (valid && !read_columns(matrix, bits, clauses, k, first, last, out.literals.data(), filled))
                valid = false;
        };
    });
    if (!valid) return std::nullopt;
    return out;
}

bool all_zero_or_one(const float* values, std::int64_t count) {
    bool ok = true;
    for (std::int64_t i = 0; i < count; ++i) ok &= (values[i] == 0.0f) | (values[i] == 1.0f);
    return ok;
}

void clause_truth(const float* rows_values, std::int64_t rows, std::int64_t bits, const ClauseLiterals& literals,
                  std::int64_t* out, int threads) {
    fill_all_rows<Combine::any>(rows_values, rows, bits, literals, out, threads);
}

void clause_truth(const float* rows_values, std::int64_t rows, std::int64_t bits, const ClauseLiterals& literals,
                  float* out, int threads) {
    fill_all_rows<Combine::any>(rows_values, rows, bits, literals, out, threads);
}

void clause_cover(const float* mask_rows, std::int64_t rows, std::int64_t bits, const ClauseLiterals& literals,
                  float* out, int threads) {
    fill_all_rows<Combine::all>(mask_rows, rows, bits, literals, out, threads);
}

}  // namespace tovarin::core
