// Flat layouts of tables: every column owns a block of positions sized by its
// largest cell, row-major inside; a smaller cell fills the corner of the
// block whose indices start at 0 and leaves the rest at value 0, mask 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/element_checks.hpp"

namespace tovarin::core {

using Shape = std::vector<std::ptrdiff_t>;

// Grows max_shape, axis by axis, so that it covers shape (of the same rank).
void cover(Shape& max_shape, const Shape& shape);

// Positions of a block: the product of its extents (1 for rank 0); -1 when
// the product does not fit a ptrdiff_t.
std::ptrdiff_t block_length(const Shape& max_shape);

// "[i,j,...]" for every index of the shape, in row-major order.
std::vector<std::string> position_suffixes(const Shape& max_shape);

// A cell fits a block when it has the block's rank and no axis is longer.
bool fits(const Shape& cell, const Shape& max_shape);

// One cell's elements in row-major order of its own shape, of one numeric
// kind; they are written as float64 with the casts numpy uses.
struct Cell {
    const void* data;
    ElementKind kind;
    const Shape* shape;
};

// Writes cell r of `cells` into row r of a row-major matrix of row_width
// columns, at the block that starts at `start` with the given maximum shape,
// and sets the mask to 1 where an element lands. Every cell must fit.
void place_cells(std::span<const Cell> cells, const Shape& max_shape, std::ptrdiff_t start,
                 std::ptrdiff_t row_width, double* values, std::int32_t* mask);
void place_cells(std::span<const Cell> cells, const Shape& max_shape, std::ptrdiff_t start,
                 std::ptrdiff_t row_width, double* values, std::int64_t* mask);

// For every axis of the block, how many indices along it hold at least one
// present element (present: one flag per position, row-major).
Shape mask_extents(const std::uint8_t* present, const Shape& max_shape);

}  // namespace tovarin::core
