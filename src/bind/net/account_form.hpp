// The account part of every form sent to the maker's server: the address of
// a server path and the three fields that name the account. The module's own
// IP, encrypt and get_id_and_date_encrypted are looked up when used.
#pragma once
#include "bind/python/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// "https://" + IP + path.
py::object account_url(const ModuleGlobals& g, const char* path);

// encrypt(key, <request IV>, <request password>).
py::object encrypted_key(const ModuleGlobals& g, py::handle key);

// {"key": encrypted_key(key), "id_and_date_encrypted":
// get_id_and_date_encrypted(<request password>), "serviceID": service_id},
// computed in that order: a failing field leaves the rest uncomputed.
py::dict account_form(const ModuleGlobals& g, py::handle key, const char* service_id);

}  // namespace tovarin::bind
