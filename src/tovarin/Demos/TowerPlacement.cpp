// Tower placement: random instances with fine and coarse desired-coverage
// maps, and the figures that show them and how a placement covers them.
#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"
#include "core/tower_coverage.hpp"

#include <cmath>
#include <span>

namespace py = pybind11;
using namespace tovarin;
using namespace pybind11::literals;

namespace {

using Doubles = bind::ContiguousArray<double>;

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
    for (double& v : cells(a)) v = std::trunc(v) + 0.0;
}

py::object draw() { return py::module_::import("numpy").attr("random").attr("random")(); }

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
        if (!waves) {
            py::object L = size * py::int_(10);
            py::object end = py::int_(4) * np.attr("pi");
            py::object x = np.attr("linspace")(0, end, L);
            py::object y = np.attr("linspace")(0, end, L);
            py::tuple grids = np.attr("meshgrid")(x, y);
            py::object X = grids[0], Y = grids[1];
            waves = np.attr("sin")(X) * np.attr("cos")(Y);
            three_X = py::int_(3) * X;
            two_Y = py::int_(2) * Y;
        }
        py::object r1 = draw();
        py::object r2 = draw();
        py::object ripple = r1 * np.attr("sin")(three_X * r2);
        py::object r3 = draw();
        ripple = ripple * np.attr("cos")(two_Y * r3);
        py::object surface = waves + ripple;
        py::object r4 = draw();
        surface = surface + (py::int_(1) + r4);
        Doubles D = surface.cast<Doubles>();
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

py::object viridis_norm(py::handle plt, py::handle mcolors, py::handle bounds) {
    return mcolors.attr("BoundaryNorm")(bounds, plt.attr("cm").attr("viridis").attr("N"));
}

py::object plot_approximation(const bind::ModuleGlobals& g) {
    return on_interactive_backend([&] {
        py::object np = g["np"];
        Doubles square = zeros(np, py::int_(200), py::int_(200));
        Doubles disc = unfilled(np, py::int_(200), py::int_(200));
        constexpr std::int64_t center = 100, half_square = 35;
        double* s = square.mutable_data();
        for (std::int64_t i = center - half_square; i < center + half_square; ++i)
            for (std::int64_t j = center - half_square; j < center + half_square; ++j) s[i * 200 + j] = 1.0;
        // One tower's reach is exactly the disc of radius 40 around its point.
        const core::FinePoint middle{center, center};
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

py::object plot_approximation2(const bind::ModuleGlobals& g) {
    return on_interactive_backend([&] {
        py::module_ plt = py::module_::import("matplotlib.pyplot");
        py::module_ mcolors = py::module_::import("matplotlib.colors");
        py::module_ np = py::module_::import("numpy");
        py::object P = g["generate_P"](1, 20);
        py::object p = P.attr("iloc")[py::int_(0)];
        py::object D = p["desired_coverage"];
        py::object C = p["desired_coverage_coarse"];
        py::object vmin = bind::builtin("min")(np.attr("min")(D), np.attr("min")(C));
        py::object vmax = bind::builtin("max")(np.attr("max")(D), np.attr("max")(C));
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
            plt.attr("colorbar")(im, "ticks"_a = np.attr("arange")(vmin, vmax + py::int_(1)),
                                 "orientation"_a = "vertical");
        }
        plt.attr("show")();
    });
}

py::object panel(py::handle axes, int row, int column) { return axes[py::make_tuple(row, column)]; }

py::object show_panel(py::handle axes, int row, int column, py::handle image, py::handle norm, const char* title) {
    py::object ax = panel(axes, row, column);
    py::object im = ax.attr("imshow")(image, "cmap"_a = "viridis", "norm"_a = norm, "interpolation"_a = "none");
    ax.attr("set_title")(title);
    return im;
}

py::object plot_coverage_map(const bind::ModuleGlobals& g, py::object data) {
    return on_interactive_backend([&] {
        py::object p = data.attr("get_p")();
        py::object x = data.attr("get_list_of_x")()[py::int_(0)];
        py::object np = g["np"];
        // The maps may come as nested lists (a table row handed through).
        py::object D = np.attr("asarray")(p["desired_coverage"]);
        py::object size_value = py::reinterpret_steal<py::object>(PyNumber_Index(py::object(p["size"]).ptr()));
        if (!size_value) throw py::error_already_set();
        py::object fine_value = size_value * py::int_(10);
        const std::int64_t size = bind::as_int64(size_value), fine_size = bind::as_int64(fine_value);
        py::object T = np.attr("asarray")(x["tower_placements"]);

        Doubles grid = bind::leading_square_block(T, size, "tower_placements");
        const auto towers = core::tower_points(cells(grid), size);
        Doubles coverage = unfilled(np, fine_value, fine_value);
        Doubles errors = unfilled(np, fine_value, fine_value);
        Doubles desired = bind::leading_square_block(D, fine_size, "desired_coverage");
        // Every fine cell of the map is counted and compared.
        bind::run_without_gil(core::coverage_work(towers.size(), fine_size), [&] {
            core::fine_coverage_and_shortfall(towers, fine_size, cells(desired), cells(coverage), cells(errors));
        });

        py::object C = np.attr("asarray")(p["desired_coverage_coarse"]);
        Doubles coverage_coarse = unfilled(np, size_value, size_value);
        Doubles errors_coarse = unfilled(np, size_value, size_value);
        Doubles desired_coarse = bind::leading_square_block(C, size, "desired_coverage_coarse");
        core::coarse_window_sums(cells(grid), size, cells(coverage_coarse));
        core::coverage_shortfall(cells(coverage_coarse), cells(desired_coarse), cells(errors_coarse));

        py::object plt = g["plt"];
        py::object mcolors = g["mcolors"];
        py::tuple figure = plt.attr("subplots")(2, 3, "figsize"_a = py::make_tuple(15, 9));
        py::object fig = figure[0], axes = figure[1];
        py::object vmin = bind::builtin("min")(C.attr("min")(), coverage_coarse.attr("min")(), D.attr("min")(),
                                               coverage.attr("min")());
        py::object vmax = bind::builtin("max")(C.attr("max")(), coverage_coarse.attr("max")(), D.attr("max")(),
                                               coverage.attr("max")());
        py::object bounds_coverage = np.attr("arange")(vmin - py::float_(0.5), vmax + py::float_(1.5), 1);
        py::object norm_coverage = viridis_norm(plt, mcolors, bounds_coverage);
        py::object im00 = show_panel(axes, 0, 0, C, norm_coverage, "Desired Coverage Coarse");
        show_panel(axes, 0, 1, coverage_coarse, norm_coverage, "Actual Coverage Coarse");
        show_panel(axes, 1, 0, D, norm_coverage, "Desired Coverage Fine");
        show_panel(axes, 1, 1, coverage, norm_coverage, "Actual Coverage Fine");
        plt.attr("subplots_adjust")("top"_a = 0.945, "bottom"_a = 0.18, "left"_a = 0.055, "right"_a = 0.97,
                                    "hspace"_a = 0.285, "wspace"_a = 0.2);
        py::object cax1 = fig.attr("add_axes")(py::list(py::make_tuple(0.1, 0.08, 0.5, 0.03)));
        py::object ticks_coverage = np.attr("arange")(vmin, vmax + py::int_(1));
        fig.attr("colorbar")(im00, "cax"_a = cax1, "orientation"_a = "horizontal", "ticks"_a = ticks_coverage);
        py::list bounds_errors;
        for (double bound : {-0.5, 0.5, 1.5}) bounds_errors.append(bound);
        py::object norm_errors = viridis_norm(plt, mcolors, bounds_errors);
        show_panel(axes, 0, 2, errors_coarse, norm_errors, "Insufficient Coverage Coarse");
        py::object im12 = show_panel(axes, 1, 2, errors, norm_errors, "Insufficient Coverage Fine");
        py::object cax2 = fig.attr("add_axes")(py::list(py::make_tuple(0.74, 0.08, 0.19, 0.03)));
        fig.attr("colorbar")(im12, "cax"_a = cax2, "orientation"_a = "horizontal",
                             "ticks"_a = np.attr("arange")(0, 2));
        plt.attr("show")();
    });
}

}  // namespace

TOVARIN_MODULE(TowerPlacement, m) {
    m.doc() = "Tower placement: random instances with fine and coarse desired-coverage maps, and figures of the "
              "maps and of how a placement covers them.";

    bind::import_as(m, "numpy", "np");
    bind::import_as(m, "matplotlib.pyplot", "plt");
    bind::import_as(m, "matplotlib.colors", "mcolors");
    bind::star_import(m, "tovarin");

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
