// Drawing the axes is most of a progress save: every tick, grid line and
// label laid out and written, glyph by glyph. Between two saves of a solve
// they seldom change, since the limits move only when the best value does.
// So an axis of a kept figure keeps the SVG text it wrote last, with what
// the writer learnt from it (group numbers, clip paths, markers, glyphs),
// and writes that again when it is drawn with the same limits at the same
// place of a picture: the bytes a full drawing gives, ids included.
#include "bind/python/checks.hpp"
#include "tovarin/optimization/GurobiHooks/parts.hpp"

namespace tovarin::gurobi_hooks {

using namespace bind;

namespace {

// The SVG writer's tables that an axis adds to, in the order it keeps them.
constexpr const char* kWriterTables[] = {"_groupd", "_clip_path_ids", "_clipd", "_markers", "_hatchd", "_glyph_map"};
// Its counters and sizes, which the axis's text depends on too.
constexpr const char* kWriterValues[] = {"_path_collection_id", "_n_gradients", "_has_gouraud", "width", "height"};

struct LastDrawing {
    py::object key = py::none();
    py::object text;
    std::vector<std::pair<const char*, py::list>> learnt;  // table, items it gained
};

template <typename Names>
bool has_all(py::handle object, const Names& names) {
    for (const char* name : names)
        if (!py::hasattr(object, name)) return false;
    return true;
}

bool knows_writer(py::handle renderer) {
    constexpr const char* kWriterState[] = {"_XMLWriter__write", "_XMLWriter__open", "_XMLWriter__data",
                                            "_XMLWriter__tags"};
    return has_all(renderer, kWriterTables) && has_all(renderer, kWriterValues) && py::hasattr(renderer, "writer") &&
           has_all(renderer.attr("writer"), kWriterState);
}

// Where in the picture the axis would be drawn, or None when the renderer is
// not the SVG writer known here, or that writer holds a tag or text not yet
// written, which the axis's first bytes would finish.
py::object place_in_picture(py::handle renderer) {
    if (!knows_writer(renderer)) return py::none();
    py::object writer = renderer.attr("writer");
    if (truthy(writer.attr("_XMLWriter__open")) || truthy(writer.attr("_XMLWriter__data"))) return py::none();
    py::list place;
    place.append(py::len(writer.attr("_XMLWriter__tags")));
    for (const char* name : kWriterTables) {
        py::object table = renderer.attr(name);
        // Group numbers name the groups; of the other tables only what they
        // hold counts, not the ids they gave it.
        place.append(builtin("tuple")(std::string(name) == "_groupd" ? table.attr("items")() : table));
    }
    for (const char* name : kWriterValues) place.append(renderer.attr(name));
    return py::tuple(place);
}

bool same_key(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none()) return false;
    try {
        return equals(a, b);
    } catch (py::error_already_set&) {
        return false;  // a key that cannot be compared is never the same
    }
}

void replay(py::handle renderer, const LastDrawing& last) {
    renderer.attr("writer").attr("_XMLWriter__write")(last.text);
    for (const auto& [name, items] : last.learnt) renderer.attr(name).attr("update")(items);
}

void draw_and_record(py::handle axis, py::handle renderer, py::object key, LastDrawing& last) {
    last.key = py::none();  // a drawing cut short is not replayed
    py::object writer = renderer.attr("writer");
    std::vector<py::dict> before;
    for (const char* name : kWriterTables) before.emplace_back(renderer.attr(name).attr("copy")());
    py::object write = writer.attr("_XMLWriter__write");
    py::object buffer = py::module_::import("io").attr("StringIO")();
    py::setattr(writer, "_XMLWriter__write", buffer.attr("write"));
    try {
        py::type::handle_of(axis).attr("draw")(axis, renderer);
    } catch (...) {
        py::setattr(writer, "_XMLWriter__write", write);
        throw;
    }
    py::setattr(writer, "_XMLWriter__write", write);
    py::object text = buffer.attr("getvalue")();
    write(text);

    last.learnt.clear();
    std::size_t k = 0;
    for (const char* name : kWriterTables) {
        py::list gained;
        py::dict table = renderer.attr(name);
        for (auto [entry, value] : table)
            if (!before[k].contains(entry) || before[k][entry].ptr() != value.ptr())
                gained.append(py::make_tuple(entry, value));
        last.learnt.emplace_back(name, gained);
        ++k;
    }
    last.text = text;
    last.key = std::move(key);
}

void draw_axis(py::handle axis, py::handle renderer, LastDrawing& last) {
    py::object place = place_in_picture(renderer);
    bool plain = place.is_none() || truthy(axis.attr("get_rasterized")()) || !axis.attr("get_agg_filter")().is_none();
    if (plain) {
        last.key = py::none();
        py::type::handle_of(axis).attr("draw")(axis, renderer);
        return;
    }
    // Its own limits only: the progress figure's spines and grid lines sit
    // in axes coordinates, so a new best value, which moves the y limits,
    // leaves the x axis's text as it was.
    py::object key = py::make_tuple(place, builtin("tuple")(axis.attr("get_view_interval")()),
                                    axis.attr("axes").attr("bbox").attr("bounds"));
    if (same_key(last.key, key))
        replay(renderer, last);
    else
        draw_and_record(axis, renderer, std::move(key), last);
}

}  // namespace

void replay_unchanged_axes(py::handle axes) {
    py::object bind_method = py::module_::import("types").attr("MethodType");
    for (const char* name : {"xaxis", "yaxis"}) {
        py::object axis = axes.attr(name);
        auto last = std::make_shared<LastDrawing>();
        py::cpp_function draw([last](py::handle self, py::handle renderer) { draw_axis(self, renderer, *last); },
                              py::name("draw"), py::arg("self"), py::arg("renderer"));
        // Bound as a method, so the axis and its drawing form a cycle the
        // collector sees, and a dropped figure is freed.
        py::setattr(axis, "draw", bind_method(draw, axis));
    }
}

}  // namespace tovarin::gurobi_hooks
