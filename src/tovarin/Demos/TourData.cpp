// A fixed table of great-circle distances between 30 cities, as the
// constants dict of a tour problem.
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "core/city_distances.hpp"

namespace py = pybind11;
using namespace tovarin;

TOVARIN_MODULE(TourData, m) {
    m.doc() = "Constants c of a 30-city tour problem: c[\"distance\"] is the 30 x 30 float64 table of great-circle "
              "distances in km on a sphere of radius 6371 km.";
    bind::import_as(m, "numpy", "np");
    py::list rows;
    for (const auto& distances : core::kCityDistances) {
        py::list row;
        for (double distance : distances) row.append(py::float_(distance));
        rows.append(row);
    }
    py::dict c;
    c["distance"] = m.attr("np").attr("array")(rows);
    m.attr("c") = c;
}
