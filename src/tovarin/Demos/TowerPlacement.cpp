// Tower placement: random instances with fine and coarse desired-coverage
// maps, and the figures that show them and how a placement covers them.
#include "bind/python/arrays.hpp"
#include "bind/python/calls.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"
#include "core/tower_coverage.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>

namespace py = pybind11;
using namespace tovarin;
using namespace pybind11::literals;

namespace {

using Doubles = bind::ContiguousArray<double>;

// Views over an array's memory for the kernels. A span owns nothing, so the array must outlive it.
std::span<double> cells(Doubles& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }
std::span<const double> cells(const Doubles& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }

// A float64 array the kernels can write into, allocated by the given numpy.
Doubles zeros(py::handle np, py::handle rows, py::handle columns) {
    return np.attr("zeros")(py::make_tuple(rows, columns)).cast<Doubles>();
}

// The same for a kernel that writes every cell: nothing is cleared first.
Doubles unfilled(py::handle np, py::handle rows, py::handle columns) {
    return np.attr("empty")(py::make_tuple(rows, columns)).cast<Doubles>();
}

// Integer parts stored as +0.0 where the value lies in (-1, 0), as int()
// and a store back into the array give, never -0.0.
void truncate_in_place(Doubles& a) {
    // trunc(-0.3) is -0.0, and adding +0.0 turns that into +0.0 while 2.7 still becomes 2.0. The
    // addition looks redundant but is not; floating-point options that ignore signed zeros would
    // let the compiler drop it.
    for (double& v : cells(a)) v = std::trunc(v) + 0.0;
}

// Takes one number in [0, 1) from numpy's global generator, so the order of the calls decides
// which number plays which part.
py::object draw() { return py::module_::import("numpy").attr("random").attr("random")(); }

// Each fine map is sin(X)cos(Y) + r1 sin(3X r2)cos(2Y r3) + 1 + r4. The first term lies in [-1,
// 1], the second strictly between -1 and 1, and the shift in [1, 2), so the surface stays above -1
// and below 4 and truncates to whole numbers 0 to 3.
py::object generate_P(const bind::ModuleGlobals& g, py::object n, py::object size) {
    const std::int64_t count = bind::as_int64(n);
    py::module_ np = py::module_::import("numpy");
    py::list instances;
    // The surfaces shared by every instance, made at the first one: a bad
    // size fails there, before anything is drawn.
    py::object three_X, two_Y, waves;
    for (std::int64_t k = 0; k < count; ++k) {
        py::dict p;
        p["size"] = size;
        p["num_towers"] = 10;
        // A default-constructed py::object is null and tests false, so this block runs for the
        // first instance only. With n = 0 it never runs and convert_to_pandas receives an empty
        // list.
        if (!waves) {
            py::object L = size * py::int_(10);
            py::object end = py::int_(4) * np.attr("pi");
            // The axes span 4 pi, two full periods of the base waves, whatever the size. Size 20
            // gives 200 sample points per side.
            py::object x = np.attr("linspace")(0, end, L);
            py::object y = np.attr("linspace")(0, end, L);
            py::tuple grids = np.attr("meshgrid")(x, y);
            py::object X = grids[0], Y = grids[1];
            waves = np.attr("sin")(X) * np.attr("cos")(Y);
            three_X = py::int_(3) * X;
            two_Y = py::int_(2) * Y;
        }
        // The four draws r1 to r4 happen in this order for every instance; the arithmetic between
        // them draws nothing. Reordering them would change the maps a seed gives.
        py::object r1 = draw();
        py::object r2 = draw();
        py::object ripple = r1 * np.attr("sin")(three_X * r2);
        py::object r3 = draw();
        ripple = ripple * np.attr("cos")(two_Y * r3);
        py::object surface = waves + ripple;
        py::object r4 = draw();
        surface = surface + (py::int_(1) + r4);
        // The sums above produced a new array for this instance, so truncating D in place later
        // cannot disturb the shared waves.
        Doubles D = surface.cast<Doubles>();
        // Splits both axes into runs of ten and averages over them, so C[i, j] is the mean of
        // D[10i..10i+9, 10j..10j+9]. This must precede the truncation of D: a block half 0.9 and
        // half 1.9 has mean 1.4 and gives 1, but truncated first its mean would be 0.5 and give 0.
        py::object blocks = D.attr("reshape")(size, 10, size, 10).attr("mean")("axis"_a = py::make_tuple(1, 3));
        Doubles C = blocks.cast<Doubles>();
        truncate_in_place(C);
        truncate_in_place(D);
        p["desired_coverage"] = D;
        p["desired_coverage_coarse"] = C;
        instances.append(p);
    }
    return g["convert_to_pandas"](instances);
}

// Runs the body of a figure function after matplotlib.use("TkAgg") and
// switches back to "Agg" however the body ends, so that a failed figure does
// not leave a headless process on a backend it cannot use.
template <typename Body>
py::object on_interactive_backend(Body&& body) {
    // The switch to TkAgg stands before the try block, so if it fails nothing is switched back.
    // Afterwards the backend is "Agg" whatever was active before the call; the earlier choice is
    // not remembered.
    py::object matplotlib = py::module_::import("matplotlib");
    matplotlib.attr("use")("TkAgg");
    try {
        body();
    } catch (...) {
        matplotlib.attr("use")("Agg");
        throw;
    }
    matplotlib.attr("use")("Agg");
    return py::none();
}

// BoundaryNorm gives every value between two neighbouring bounds the same colour. Callers pass
// bounds at half steps, so each whole number sits in the middle of its own bin, such as 2 between
// 1.5 and 2.5.
py::object viridis_norm(py::handle plt, py::handle mcolors, py::handle bounds) {
    return mcolors.attr("BoundaryNorm")(bounds, plt.attr("cm").attr("viridis").attr("N"));
}

py::object plot_approximation(const bind::ModuleGlobals& g) {
    return on_interactive_backend([&] {
        py::object np = g["np"];
        Doubles square = zeros(np, py::int_(200), py::int_(200));
        Doubles disc = unfilled(np, py::int_(200), py::int_(200));
        // The loops below are half-open, so rows and columns 65 to 134 are set, 70 on each side.
        constexpr std::int64_t center = 100, half_square = 35;
        double* s = square.mutable_data();
        for (std::int64_t i = center - half_square; i < center + half_square; ++i)
            for (std::int64_t j = center - half_square; j < center + half_square; ++j) s[i * 200 + j] = 1.0;
        // One tower's reach is exactly the disc of radius 40 around its point.
        const core::FinePoint middle{center, center};
        // The disc array was allocated without clearing, so its contents mean nothing until this
        // call has written them; it must come before imshow.
        core::fine_coverage(std::span(&middle, 1), 200, cells(disc));

        py::object plt = g["plt"];
        plt.attr("figure")("figsize"_a = py::make_tuple(10, 5));
        plt.attr("subplot")(1, 2, 1);
        plt.attr("imshow")(square, "cmap"_a = "viridis", "interpolation"_a = "none");
        plt.attr("title")("Approximate Coverage");
        plt.attr("subplot")(1, 2, 2);
        plt.attr("imshow")(disc, "cmap"_a = "viridis", "interpolation"_a = "none");
        plt.attr("title")("Real Coverage");
        plt.attr("show")();
    });
}

// Makes its instance through the module's generate_P with size 20, giving a 200 x 200 and a 20 x
// 20 map. Each call therefore advances numpy's global generator and shows different maps.
py::object plot_approximation2(const bind::ModuleGlobals& g) {
    return on_interactive_backend([&] {
        py::module_ plt = py::module_::import("matplotlib.pyplot");
        py::module_ mcolors = py::module_::import("matplotlib.colors");
        py::module_ np = py::module_::import("numpy");
        py::object P = g["generate_P"](1, 20);
        py::object p = P.attr("iloc")[py::int_(0)];
        py::object D = p["desired_coverage"];
        py::object C = p["desired_coverage_coarse"];
        // The limits are taken over both maps so that they can share one norm, and a colour means
        // the same value in both halves.
        py::object vmin = bind::builtin("min")(np.attr("min")(D), np.attr("min")(C));
        py::object vmax = bind::builtin("max")(np.attr("max")(D), np.attr("max")(C));
        // arange leaves out its stop value, hence the 1.5: limits 0 and 3 give the edges -0.5,
        // 0.5, 1.5, 2.5 and 3.5, four bins for four values. Stopping at vmax + 0.5 would lose the
        // last edge.
        py::object bounds = np.attr("arange")(vmin - py::float_(0.5), vmax + py::float_(1.5), 1);
        py::object norm = viridis_norm(plt, mcolors, bounds);
        plt.attr("figure")("figsize"_a = py::make_tuple(12, 6));
        const std::pair<py::object, const char*> halves[] = {{D, "Desired Coverage (Fine)"},
                                                             {C, "Desired Coverage (Coarse)"}};
        int position = 1;
        for (const auto& [image, title] : halves) {
            plt.attr("subplot")(1, 2, position++);
            py::object im = plt.attr("imshow")(image, "cmap"_a = "viridis", "norm"_a = norm, "interpolation"_a = "none");
            plt.attr("title")(title);
            // The extra 1 keeps vmax among the ticks: limits 0 and 3 give ticks 0, 1, 2 and 3,
            // each at the centre of its colour bin.
            plt.attr("colorbar")(im, "ticks"_a = np.attr("arange")(vmin, vmax + py::int_(1)),
                                 "orientation"_a = "vertical");
        }
        plt.attr("show")();
    });
}

// What plot_coverage_map calls and looks up, made once: interned names,
// keyword names and the constants of its calls.
struct CoverageMapNames {
    py::str get_p = bind::interned("get_p"), get_list_of_x = bind::interned("get_list_of_x");
    py::str desired = bind::interned("desired_coverage"), desired_coarse = bind::interned("desired_coverage_coarse");
    py::str size = bind::interned("size"), towers = bind::interned("tower_placements");
    py::str asarray = bind::interned("asarray"), arange = bind::interned("arange");
    py::str min = bind::interned("min"), max = bind::interned("max");
    py::str subplots = bind::interned("subplots"), subplots_adjust = bind::interned("subplots_adjust");
    py::str imshow = bind::interned("imshow"), set_title = bind::interned("set_title");
    py::str add_axes = bind::interned("add_axes"), colorbar = bind::interned("colorbar");
    py::str show = bind::interned("show");
    // Keyword names belong to the last arguments of a call, and those before them are positional.
    // With this tuple, subplots receives 2 and 3 by position and the figure size as figsize.
    py::tuple figure_keywords = bind::keyword_names({"figsize"});
    // The order must match the arguments that show_panel passes after the image: viridis, the
    // norm, then "none". Reordering one side alone would silently bind values to the wrong
    // keywords.
    py::tuple image_keywords = bind::keyword_names({"cmap", "norm", "interpolation"});
    py::tuple adjust_keywords = bind::keyword_names({"top", "bottom", "left", "right", "hspace", "wspace"});
    py::tuple colorbar_keywords = bind::keyword_names({"cax", "orientation", "ticks"});
    py::str viridis = bind::interned("viridis"), none = bind::interned("none"), horizontal = bind::interned("horizontal");
    py::object zero = py::int_(0), one = py::int_(1), two = py::int_(2), three = py::int_(3);
    py::object half = py::float_(0.5), one_and_half = py::float_(1.5);
    py::tuple figure_size = py::make_tuple(15, 9);
    // Paired by position with adjust_keywords, so top is 0.945 and bottom 0.18. That bottom margin
    // leaves the strip where the two colour bars are placed.
    py::tuple adjust_values = py::make_tuple(0.945, 0.18, 0.055, 0.97, 0.285, 0.2);
    // Index tuples into the 2 x 3 array of axes that subplots returns, looked up as
    // panels[row][column].
    py::tuple panels[2][3] = {{py::make_tuple(0, 0), py::make_tuple(0, 1), py::make_tuple(0, 2)},
                              {py::make_tuple(1, 0), py::make_tuple(1, 1), py::make_tuple(1, 2)}};
};

// The names are Python objects, so they are built inside a call, when the interpreter is running,
// and not during static initialisation.
const CoverageMapNames& coverage_map_names() {
    return bind::made_once([] { return CoverageMapNames(); });
}

// Returns the image because a colour bar has to be built from one. Callers keep it for one panel
// per norm and drop the others, which share the same colours.
py::object show_panel(const CoverageMapNames& names, py::handle axes, int row, int column, py::handle image,
                      py::handle norm, const char* title) {
    py::object ax = axes[names.panels[row][column]];
    py::object im = bind::call_method(ax, names.imshow, {image, names.viridis, norm, names.none}, names.image_keywords);
    bind::call_method(ax, names.set_title, {py::str(title)});
    return im;
}

// Extremes that numpy is to give.
constexpr core::MapExtremes kUnsettled{0.0, 0.0, false};

// The extremes of a float64 array that the kernels read in place; unsettled
// for any other, whose extremes numpy gives.
core::MapExtremes extremes_in_place(py::handle map) {
    if (!bind::is_exact_ndarray(map)) return kUnsettled;
    const auto a = py::reinterpret_borrow<py::array>(map);
    // The cast below is valid only for float64 values in a plain buffer, so both tests must pass
    // first. An integer map, for instance, stays unsettled and is left to numpy.
    if (bind::element_kind(a) != core::ElementKind::Float64 || !bind::is_plain_buffer(a)) return kUnsettled;
    return core::map_extremes(std::span(static_cast<const double*>(a.data()), static_cast<std::size_t>(a.size())));
}

// Whether `block`, read from `map`, is all of it (not a converted copy nor a
// part): then a pass over the block has seen every value of the map.
bool is_whole_map(py::handle map, const Doubles& block) {
    if (!bind::is_exact_ndarray(map)) return false;
    const auto a = py::reinterpret_borrow<py::array>(map);
    // Equal address and equal size together mean the same cells. A converted integer map has
    // another address, and the leading 200 x 200 block of a larger map has fewer cells.
    return a.data() == block.data() && a.size() == block.size();
}

// map.min() and map.max() as numpy gives them: the known extremes where they
// are settled, else numpy's.
py::object least(const CoverageMapNames& names, py::handle map, const core::MapExtremes& known) {
    return known.settled ? bind::numpy_scalar(known.least) : bind::call_method(map, names.min);
}

py::object greatest(const CoverageMapNames& names, py::handle map, const core::MapExtremes& known) {
    return known.settled ? bind::numpy_scalar(known.greatest) : bind::call_method(map, names.max);
}

// Reads the instance and its first solution, computes actual coverage and shortfall on both grids,
// then draws six panels: desired, actual and insufficient coverage, with the coarse grid in the
// top row and the fine grid below. All kernel work precedes the first drawing call, so unusable
// maps fail before a figure exists.
py::object plot_coverage_map(const bind::ModuleGlobals& g, py::object data) {
    return on_interactive_backend([&] {
        const CoverageMapNames& names = coverage_map_names();
        py::object p = bind::call_method(data, names.get_p);
        py::object x = bind::call_method(data, names.get_list_of_x)[py::int_(0)];
        py::object np = g["np"];
        // The maps may come as nested lists (a table row handed through).
        py::object D = bind::call_method(np, names.asarray, {p[names.desired]});
        // PyNumber_Index accepts Python and numpy integers but raises TypeError for a float such
        // as 20.0. It returns a new reference, hence the steal, and null with the Python error set
        // on failure, which the next line throws.
        py::object size_value = py::reinterpret_steal<py::object>(PyNumber_Index(py::object(p[names.size]).ptr()));
        if (!size_value) throw py::error_already_set();
        // The factor ten is applied to the Python integer, which cannot overflow; the conversion
        // to 64 bits then sees the true product.
        py::object fine_value = size_value * py::int_(10);
        const std::int64_t size = bind::as_int64(size_value), fine_size = bind::as_int64(fine_value);
        py::object T = bind::call_method(np, names.asarray, {x[names.towers]});

        Doubles grid = bind::leading_square_block(T, size, "tower_placements");
        const auto towers = core::tower_points(cells(grid), size);
        // Neither array is cleared, because the kernel below writes them; reading them before that
        // call would give arbitrary values.
        Doubles coverage = bind::unfilled_array(fine_size, fine_size);
        Doubles errors = bind::unfilled_array(fine_size, fine_size);
        Doubles desired = bind::leading_square_block(D, fine_size, "desired_coverage");
        // Every fine cell of the map is counted and compared.
        const core::FineCoverage fine = bind::run_without_gil(core::coverage_work(towers.size(), fine_size), [&] {
            // This body can run without the GIL, so it must not create, copy or release Python
            // objects. It only takes views of arrays that the enclosing function keeps alive.
            return core::fine_coverage_maps(towers, fine_size, cells(desired), cells(coverage), cells(errors));
        });
        // The kernel saw only the leading block, while the panel shows all of D. Its extremes are
        // reused only when the two are the same cells; otherwise numpy scans D.
        const core::MapExtremes desired_extremes = is_whole_map(D, desired) ? fine.desired : kUnsettled;

        py::object C = bind::call_method(np, names.asarray, {p[names.desired_coarse]});
        Doubles coverage_coarse = bind::unfilled_array(size, size);
        Doubles errors_coarse = bind::unfilled_array(size, size);
        Doubles desired_coarse = bind::leading_square_block(C, size, "desired_coverage_coarse");
        // The window sums fill coverage_coarse, which the shortfall on the next line reads, so
        // these two calls cannot be swapped.
        core::coarse_window_sums(cells(grid), size, cells(coverage_coarse));
        core::coverage_shortfall(cells(coverage_coarse), cells(desired_coarse), cells(errors_coarse));

        py::object plt = g["plt"];
        py::object mcolors = g["mcolors"];
        py::tuple figure = bind::call_method(plt, names.subplots, {names.two, names.three, names.figure_size},
                                             names.figure_keywords);
        py::object fig = figure[0], axes = figure[1];
        // Taken from C and not from desired_coarse, because C is the array its panel displays.
        const core::MapExtremes C_extremes = extremes_in_place(C);
        const core::MapExtremes coarse_extremes = core::map_extremes(cells(coverage_coarse));
        const core::MapExtremes all[] = {C_extremes, coarse_extremes, desired_extremes, fine.coverage};
        py::object vmin, vmax;
        if (std::all_of(std::begin(all), std::end(all), [](const core::MapExtremes& e) { return e.settled; })) {
            // Four float64 maps with neither NaN nor -0.0: min() and max() of
            // their numpy extremes are these values, as float64 scalars.
            vmin = bind::numpy_scalar(std::min({all[0].least, all[1].least, all[2].least, all[3].least}));
            vmax = bind::numpy_scalar(std::max({all[0].greatest, all[1].greatest, all[2].greatest, all[3].greatest}));
        } else {
            // Python's min and max keep the first of equal values, and with a NaN the result
            // depends on its place, so the argument order is part of the outcome: coarse desired,
            // coarse actual, fine desired, fine actual.
            vmin = bind::builtin("min")(least(names, C, C_extremes), least(names, coverage_coarse, coarse_extremes),
                                        least(names, D, desired_extremes), least(names, coverage, fine.coverage));
            vmax = bind::builtin("max")(
                greatest(names, C, C_extremes), greatest(names, coverage_coarse, coarse_extremes),
                greatest(names, D, desired_extremes), greatest(names, coverage, fine.coverage));
        }
        // With limits 0 and 5 the edges run from -0.5 to 5.5, seven edges for six whole values.
        // One norm serves all four coverage panels, so their colours can be compared directly.
        py::object bounds_coverage =
            bind::call_method(np, names.arange, {vmin - names.half, vmax + names.one_and_half, names.one});
        py::object norm_coverage = viridis_norm(plt, mcolors, bounds_coverage);
        py::object im00 = show_panel(names, axes, 0, 0, C, norm_coverage, "Desired Coverage Coarse");
        show_panel(names, axes, 0, 1, coverage_coarse, norm_coverage, "Actual Coverage Coarse");
        show_panel(names, axes, 1, 0, D, norm_coverage, "Desired Coverage Fine");
        show_panel(names, axes, 1, 1, coverage, norm_coverage, "Actual Coverage Fine");
        bind::call_method(plt, names.subplots_adjust,
                          {names.adjust_values[0], names.adjust_values[1], names.adjust_values[2],
                           names.adjust_values[3], names.adjust_values[4], names.adjust_values[5]},
                          names.adjust_keywords);
        // The numbers are left, bottom, width and height as fractions of the figure. This bar
        // spans 0.1 to 0.6, under the coverage panels, and its top at 0.11 stays below the 0.18
        // margin set above.
        py::object cax1 = bind::call_method(fig, names.add_axes, {py::list(py::make_tuple(0.1, 0.08, 0.5, 0.03))});
        py::object ticks_coverage = bind::call_method(np, names.arange, {vmin, vmax + names.one});
        bind::call_method(fig, names.colorbar, {im00, cax1, names.horizontal, ticks_coverage}, names.colorbar_keywords);
        py::list bounds_errors;
        // Three edges make two bins, centred on 0 and 1, and the ticks for this bar are likewise 0
        // and 1.
        for (double bound : {-0.5, 0.5, 1.5}) bounds_errors.append(bound);
        py::object norm_errors = viridis_norm(plt, mcolors, bounds_errors);
        show_panel(names, axes, 0, 2, errors_coarse, norm_errors, "Insufficient Coverage Coarse");
        py::object im12 = show_panel(names, axes, 1, 2, errors, norm_errors, "Insufficient Coverage Fine");
        // Spans 0.74 to 0.93, under the third column, whose two panels share norm_errors.
        py::object cax2 = bind::call_method(fig, names.add_axes, {py::list(py::make_tuple(0.74, 0.08, 0.19, 0.03))});
        py::object ticks_errors = bind::call_method(np, names.arange, {names.zero, names.two});
        bind::call_method(fig, names.colorbar, {im12, cax2, names.horizontal, ticks_errors}, names.colorbar_keywords);
        // Must stay inside the body: on_interactive_backend switches back to "Agg" as soon as the
        // body ends, and the window needs TkAgg.
        bind::call_method(plt, names.show);
    });
}

}  // namespace

TOVARIN_MODULE(TowerPlacement, m) {
    m.doc() = "Tower placement: random instances with fine and coarse desired-coverage maps, and figures of the "
              "maps and of how a placement covers them.";

    bind::import_as(m, "numpy", "np");
    bind::import_as(m, "matplotlib.pyplot", "plt");
    bind::import_as(m, "matplotlib.colors", "mcolors");
    // Supplies convert_to_pandas, which generate_P looks up among the module's globals.
    bind::star_import(m, "tovarin");

    // Captured by value in every lambda below, as this local does not outlive the module's set-up.
    bind::ModuleGlobals g(m);
    m.def(
        "generate_P", [g](py::object n, py::object size) { return generate_P(g, n, size); }, py::arg("n"),
        py::arg("size"),
        "Random tower-placement instances with fine and coarse maps of desired coverage.\n"
        "\n"
        "Each instance has a size x size tower grid, a 10*size x 10*size fine and a size x size coarse map of\n"
        "desired coverage (whole numbers 0 to 3); four numbers of numpy's global generator are drawn per\n"
        "instance.\n"
        "\n"
        "Args:\n"
        "    n (int): the number of instances.\n"
        "    size (int): grid cells per side, at least 1.\n"
        "\n"
        "Returns:\n"
        "    pandas.DataFrame: n rows through convert_to_pandas, with the columns \"size\", \"num_towers\"\n"
        "        (10), \"desired_coverage\" and \"desired_coverage_coarse\".");
    m.def(
        "plot_approximation", [g]() { return plot_approximation(g); },
        "Shows the square that approximates a tower's reach beside the disc it really covers.\n"
        "\n"
        "Returns:\n"
        "    None. The figure is shown through matplotlib.pyplot.show.");
    m.def(
        "plot_approximation2", [g]() { return plot_approximation2(g); },
        "Shows the fine and the coarse desired-coverage map of one new instance of grid size 20.\n"
        "\n"
        "Returns:\n"
        "    None. The figure is shown through matplotlib.pyplot.show.");
    m.def(
        "plot_coverage_map", [g](py::object data) { return plot_coverage_map(g, data); }, py::arg("data"),
        "Shows how a placement covers an instance: desired and actual coverage and the cells of shortfall.\n"
        "\n"
        "Args:\n"
        "    data (tovarin.optimization.Data.Data): an optimisation result; data.get_p() gives the instance and\n"
        "        the first solution of data.get_list_of_x() the towers under \"tower_placements\".\n"
        "\n"
        "Returns:\n"
        "    None. The figure, on the coarse and on the fine grid, is shown through matplotlib.pyplot.show.");
}
