/*
 * Copies cells of mixed shapes and element kinds into fixed blocks of a wide float64 matrix, with
 * a mask beside it. A cell's shape is first turned into a table of runs, and the copy then follows
 * that table for values and mask alike, whatever the element type. The remaining functions size a
 * block, name its positions, test whether a cell fits and measure how much of a block is in use;
 * they all share the same row-major order.
 */
#include "core/flat_layout.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace tovarin::core {
namespace {

// Row-major strides of a shape, in elements.
Shape strides_of(const Shape& shape) {
    // Shape {2, 3, 4} gives {12, 4, 1}; the last axis keeps stride 1.
    Shape strides(shape.size(), 1);
    for (std::size_t axis = shape.size(); axis-- > 1;) strides[axis - 1] = strides[axis] * shape[axis];
    return strides;
}

// Where each row of the last axis of a cell starts inside the block: a cell
// is copied run by run, a run being one stretch along the last axis.
struct Runs {
    std::vector<std::ptrdiff_t> offsets;
    std::ptrdiff_t length = 1;
};

// Offsets use the block's strides, not the cell's: a {2, 2} cell in a {3, 4} block gets offsets 0
// and 4 with length 2. A rank 0 cell is a single run of one element.
Runs runs_of(const Shape& cell, const Shape& max_shape) {
    Runs runs;
    if (cell.empty()) {
        runs.offsets.push_back(0);
        return runs;
    }
    runs.length = cell.back();
    std::ptrdiff_t count = 1;
    for (std::size_t axis = 0; axis + 1 < cell.size(); ++axis) count *= cell[axis];
    // An empty cell has no offsets, so nothing is copied and its mask stays untouched.
    if (count == 0 || runs.length == 0) return runs;
    const Shape block_strides = strides_of(max_shape);
    const std::size_t outer = cell.size() - 1;
    Shape index(outer, 0);
    runs.offsets.reserve(static_cast<std::size_t>(count));
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        std::ptrdiff_t offset = 0;
        for (std::size_t axis = 0; axis < outer; ++axis) offset += index[axis] * block_strides[axis];
        runs.offsets.push_back(offset);
        // Steps the outer indices like an odometer: the last one moves fastest, and one that
        // reaches its extent returns to 0 and carries to the axis before it.
        for (std::size_t axis = outer; axis-- > 0;) {
            if (++index[axis] < cell[axis]) break;
            index[axis] = 0;
        }
    }
    return runs;
}

// numpy's bool holds one byte; any nonzero byte is true.
struct BoolByte {
    // The only member, so that stepping a BoolByte pointer moves one byte per element.
    std::uint8_t byte;
    explicit operator double() const { return byte != 0 ? 1.0 : 0.0; }
};

// The source is packed, so it advances by one run at a time, while the destination jumps to each
// offset. Doubles are copied as bytes; other types are converted one by one, and 64-bit integers
// beyond 2**53 may round.
template <typename Source, typename Mask>
void copy_runs(const Runs& runs, const void* data, double* values, Mask* mask) {
    const Source* source = static_cast<const Source*>(data);
    for (std::ptrdiff_t offset : runs.offsets) {
        if constexpr (std::is_same_v<Source, double>)
            std::memcpy(values + offset, source, static_cast<std::size_t>(runs.length) * sizeof(double));
        else
            for (std::ptrdiff_t k = 0; k < runs.length; ++k) values[offset + k] = static_cast<double>(source[k]);
        std::fill_n(mask + offset, runs.length, Mask{1});
        source += runs.length;
    }
}

// Bool goes through BoolByte here, since reading an arbitrary byte as a C++ bool would be
// undefined. The kind must match the data, as it alone decides the pointer type and step.
template <typename Mask>
void copy_cell(const Runs& runs, const Cell& cell, double* values, Mask* mask) {
    switch (cell.kind) {
        case ElementKind::Bool: return copy_runs<BoolByte>(runs, cell.data, values, mask);
        case ElementKind::Int8: return copy_runs<std::int8_t>(runs, cell.data, values, mask);
        case ElementKind::Int16: return copy_runs<std::int16_t>(runs, cell.data, values, mask);
        case ElementKind::Int32: return copy_runs<std::int32_t>(runs, cell.data, values, mask);
        case ElementKind::Int64: return copy_runs<std::int64_t>(runs, cell.data, values, mask);
        case ElementKind::UInt8: return copy_runs<std::uint8_t>(runs, cell.data, values, mask);
        case ElementKind::UInt16: return copy_runs<std::uint16_t>(runs, cell.data, values, mask);
        case ElementKind::UInt32: return copy_runs<std::uint32_t>(runs, cell.data, values, mask);
        case ElementKind::UInt64: return copy_runs<std::uint64_t>(runs, cell.data, values, mask);
        case ElementKind::Float32: return copy_runs<float>(runs, cell.data, values, mask);
        case ElementKind::Float64: return copy_runs<double>(runs, cell.data, values, mask);
    }
}

template <typename Mask>
void place(std::span<const Cell> cells, const Shape& max_shape, std::ptrdiff_t start, std::ptrdiff_t row_width,
           double* values, Mask* mask) {
    // Points at the caller's shape behind the current run table; shapes are compared by content,
    // so equal shapes held in different objects share the table too.
    const Shape* runs_shape = nullptr;
    Runs runs;
    for (std::size_t row = 0; row < cells.size(); ++row) {
        const Cell& cell = cells[row];
        // Equal-shaped neighbours share one run table.
        if (runs_shape == nullptr || *runs_shape != *cell.shape) {
            runs = runs_of(*cell.shape, max_shape);
            runs_shape = cell.shape;
        }
        // With row_width 10 and start 3, row 2 begins at position 23. The mask has the same layout
        // as the values, so one base serves both.
        const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(row) * row_width + start;
        copy_cell(runs, cell, values + base, mask + base);
    }
}

}  // namespace

void cover(Shape& max_shape, const Shape& shape) {
    for (std::size_t axis = 0; axis < shape.size() && axis < max_shape.size(); ++axis)
        max_shape[axis] = std::max(max_shape[axis], shape[axis]);
}

std::ptrdiff_t block_length(const Shape& max_shape) {
    std::ptrdiff_t length = 1;
    // The check comes at each multiplication, since signed overflow would be undefined and a
    // wrapped product could pass for a valid length.
    for (std::ptrdiff_t extent : max_shape)
        if (__builtin_mul_overflow(length, extent, &length)) return -1;
    return length;
}

std::vector<std::string> position_suffixes(const Shape& max_shape) {
    std::vector<std::string> names;
    const std::ptrdiff_t total = block_length(max_shape);
    // Rank 0 yields no names although its block length is 1; an empty block or an overflowing
    // product yields none either.
    if (max_shape.empty() || total <= 0) return names;
    names.reserve(static_cast<std::size_t>(total));
    Shape index(max_shape.size(), 0);
    for (std::ptrdiff_t k = 0; k < total; ++k) {
        std::string name = "[";
        for (std::size_t axis = 0; axis < index.size(); ++axis) {
            if (axis > 0) name += ',';
            name += std::to_string(index[axis]);
        }
        name += ']';
        names.push_back(std::move(name));
        for (std::size_t axis = index.size(); axis-- > 0;) {
            if (++index[axis] < max_shape[axis]) break;
            index[axis] = 0;
        }
    }
    return names;
}

// This is the precondition of place_cells, which does not check it: a longer axis would write
// outside the cell's block.
bool fits(const Shape& cell, const Shape& max_shape) {
    if (cell.size() != max_shape.size()) return false;
    for (std::size_t axis = 0; axis < cell.size(); ++axis)
        if (cell[axis] > max_shape[axis]) return false;
    return true;
}

void place_cells(std::span<const Cell> cells, const Shape& max_shape, std::ptrdiff_t start, std::ptrdiff_t row_width,
                 double* values, std::int32_t* mask) {
    place(cells, max_shape, start, row_width, values, mask);
}

void place_cells(std::span<const Cell> cells, const Shape& max_shape, std::ptrdiff_t start, std::ptrdiff_t row_width,
                 double* values, std::int64_t* mask) {
    place(cells, max_shape, start, row_width, values, mask);
}

// Counts the distinct indices in use, not the highest one: in a {2, 3} block with only [0,0] and
// [1,2] present, the result is {2, 2}, as column 1 holds nothing.
Shape mask_extents(const std::uint8_t* present, const Shape& max_shape) {
    const std::size_t rank = max_shape.size();
    std::vector<std::vector<bool>> seen(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) seen[axis].assign(static_cast<std::size_t>(max_shape[axis]), false);
    const std::ptrdiff_t total = block_length(max_shape);
    Shape index(rank, 0);
    for (std::ptrdiff_t k = 0; k < total; ++k) {
        // A present element marks its index on every axis at once, so one pass over the block
        // serves all axes.
        if (present[k])
            for (std::size_t axis = 0; axis < rank; ++axis) seen[axis][static_cast<std::size_t>(index[axis])] = true;
        for (std::size_t axis = rank; axis-- > 0;) {
            if (++index[axis] < max_shape[axis]) break;
            index[axis] = 0;
        }
    }
    Shape extents(rank, 0);
    for (std::size_t axis = 0; axis < rank; ++axis)
        extents[axis] = static_cast<std::ptrdiff_t>(std::count(seen[axis].begin(), seen[axis].end(), true));
    return extents;
}

}  // namespace tovarin::core
