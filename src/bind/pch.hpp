// Precompiled once and reused by every extension module.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <string>
#include <string_view>
#include <vector>
