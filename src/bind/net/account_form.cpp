/*
 * Builds the address and the account fields of a request from the module's globals and the
 * built-in request settings.
 */
#include "bind/net/account_form.hpp"

#include "bind/settings/settings.hpp"

namespace tovarin::bind {

py::object account_url(const ModuleGlobals& g, const char* path) {
    return py::str("https://") + g["IP"] + py::str(path);
}

py::object encrypted_key(const ModuleGlobals& g, py::handle key) {
    // The explicit size keeps zero bytes from ending the IV early; it needs request_iv to be an
    // array, since sizeof a pointer would give the pointer's size.
    py::bytes iv(reinterpret_cast<const char*>(settings::request_iv), sizeof settings::request_iv);
    return g["encrypt"](key, iv, settings::request_password);
}

py::dict account_form(const ModuleGlobals& g, py::handle key, const char* service_id) {
    py::dict form;
    form["key"] = encrypted_key(g, key);
    form["id_and_date_encrypted"] = g["get_id_and_date_encrypted"](settings::request_password);
    form["serviceID"] = service_id;
    return form;
}

}  // namespace tovarin::bind
