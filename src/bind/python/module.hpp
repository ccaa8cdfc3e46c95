// Room bind/python: the Python surface every module shares. The module entry
// point, system classes made with type() and their signatures, module globals
// looked up when used, method calls through vectorcall with names made once,
// type predicates and the one argument check (require), messages built as
// the interpreter prints, numpy arrays as the kernels read them, unpacking,
// `with`, tracebacks, the guard and its failure report, ending the process,
// model reprs, one state of an object for a reader (views.hpp), what the
// process holds once (process_wide.hpp) and the GIL rule (gil.hpp). What a
// module needs to look and behave like Python code belongs here.
//
// TOVARIN_MODULE(name, m) { ... }: the module entry point every extension
// uses. Like PYBIND11_MODULE, except that an exception raised while the body
// runs reaches the importer unchanged (a failed import shows the real
// ImportError, not pybind11's "initialization failed"). Once the body has
// run, every function and method it defined gets the docstring form that
// inspect.signature and help() read. The process's exit gate (gil.hpp) is
// made before the body runs: its exit hook is registered by the first
// import, long before a thread can be taking the GIL back at the exit.
#pragma once
#include "bind/pch.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/signatures.hpp"

#define TOVARIN_MODULE(name, variable)                                                  \
    PYBIND11_MODULE_PYINIT(name)                                                        \
    static void PYBIND11_CONCAT(tovarin_body_, name)(::pybind11::module_&);             \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                          \
        try {                                                                           \
            pybind11::detail::ensure_internals();                                       \
            tovarin::bind::exit_gate();                                                 \
            auto m = pybind11::reinterpret_borrow<::pybind11::module_>(pm);             \
            if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) { \
                PYBIND11_CONCAT(tovarin_body_, name)(m);                                \
                tovarin::bind::publish_module_signatures(m);                            \
                pybind11::detail::cache_completed_module(m);                            \
            }                                                                           \
            return 0;                                                                   \
        } catch (pybind11::error_already_set & e) {                                     \
            e.restore();                                                                \
        } catch (const std::exception& e) {                                             \
            PyErr_SetString(PyExc_ImportError, e.what());                               \
        }                                                                               \
        return -1;                                                                      \
    }                                                                                   \
    void PYBIND11_CONCAT(tovarin_body_, name)(::pybind11::module_ & variable)
