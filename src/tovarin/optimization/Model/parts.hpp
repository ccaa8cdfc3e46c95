// tovarin.optimization.Model: the stand-in model's constructor and compile
// (compile.cpp), its solves (optimize.cpp), its text form (text.cpp) and its
// requests to the language-model service (service.cpp).
#pragma once
#include "bind/python/globals.hpp"

#include <string>

namespace tovarin::model {
namespace py = pybind11;
using bind::ModuleGlobals;

// The kinds of a compiled model: a Pyomo builder, an objective function
// alone (searched by the tabu search), a model learned from data.
inline constexpr const char* kBuilder = "builder";
inline constexpr const char* kSearch = "search";
inline constexpr const char* kLearned = "learned";

// Whether `sense` is the int 1 or -1 (a numpy integer included, a bool not).
bool is_sense(py::handle sense);
// Whether the model is compiled as `kind`.
bool has_kind(py::handle self, const char* kind);

void construct(py::handle self, py::handle key, py::handle model_name, py::handle solver);
void compile(const ModuleGlobals& g, py::handle self, py::handle decision_vars_func, py::handle pyomo_func,
             py::handle obj_func, py::handle sense, py::handle time_limit, py::handle P, py::handle X,
             py::handle P_val, py::handle X_val, py::handle params);

py::object optimize(const ModuleGlobals& g, py::handle self, py::handle p, py::handle num_solutions,
                    py::handle time_limit, py::handle solver_params, py::handle live_progress);

// The sources read from a text, or those of the compiled functions.
py::dict sources_of(py::handle self);
// Whether `fixes` is a list of fixes as the language model writes them.
bool is_fix_list(py::handle fixes);
py::object to_string(py::handle self);
void load_from_string(py::handle self, py::handle model_text);
void save(py::handle self, py::handle path);
void load(py::handle self, py::handle path);

void adjust_model(const ModuleGlobals& g, py::handle self, py::handle request);
py::object ask(const ModuleGlobals& g, py::handle self, py::handle data, py::handle user_metrics,
               py::handle chat_so_far, py::handle summary_path, py::handle explanations);

}  // namespace tovarin::model
