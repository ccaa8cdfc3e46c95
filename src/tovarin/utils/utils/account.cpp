// Account requests: the server host, the protection of request fields and
// the checks of server replies and stored names.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/text.hpp"
#include "tovarin/utils/utils/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// A host under .invalid never resolves: without a configured server every
// request fails the way an unreachable server does.
constexpr const char* kUnconfiguredHost = "tovarin-server.invalid";
constexpr Py_ssize_t kIvBytes = 16;
// The size of one HMAC-SHA256 digest, and so of one keystream block. encrypt indexes each digest
// up to this bound, so it must not exceed 32.
constexpr std::size_t kBlockBytes = 32;
// Counted in characters, not in encoded bytes.
constexpr Py_ssize_t kLongestStoredName = 255;

// An unset variable and an empty one both lead to the unconfigured host. define_account calls this
// once while the module is set up, so a later change of the environment does not reach IP.
py::str server_host() {
    py::object host = py::module_::import("os").attr("environ").attr("get")("TOVARIN_SERVER_HOST");
    if (host.is_none() || py::len(host) == 0) return py::str(kUnconfiguredHost);
    return py::str(host);
}

// Both strings carry raw bytes, zero bytes included, and so does the 32-byte result; none of them
// is text.
std::string hmac_sha256(const std::string& key, const std::string& message) {
    py::object digest = py::module_::import("hmac").attr("digest");
    return digest(py::bytes(key), py::bytes(message), "sha256").cast<std::string>();
}

// Returns a copy, which encrypt can then change in place without touching the caller's value. A
// str holding lone surrogates cannot be encoded as UTF-8 and raises UnicodeEncodeError here.
std::string bytes_of_value(py::handle value) {
    if (is_str(value)) return value.attr("encode")("utf-8").cast<std::string>();
    if (is_bytes(value)) return value.cast<std::string>();
    raise(PyExc_TypeError, cat("encrypt() argument 'value' must be str or bytes, not ", type_name(value)));
}

// A given iv makes encrypt repeatable, since the same value, iv and password yield the same text.
// With None each call draws a new one, and the results differ.
std::string bytes_of_iv(py::handle iv) {
    if (iv.is_none()) return py::module_::import("os").attr("urandom")(kIvBytes).cast<std::string>();
    if (!is_bytes(iv)) raise(PyExc_TypeError, cat("encrypt() argument 'iv' must be bytes or None, not ", type_name(iv)));
    if (py::len(iv) != static_cast<std::size_t>(kIvBytes))
        raise(PyExc_ValueError, cat("encrypt() argument 'iv' must be 16 bytes long, got ", py::int_(py::len(iv))));
    return iv.cast<std::string>();
}

// Hashing gives a key of 32 bytes whatever the length of the password, the empty one included.
std::string key_of_password(py::handle password) {
    if (!is_str(password))
        raise(PyExc_TypeError, cat("encrypt() argument 'password' must be str, not ", type_name(password)));
    py::object sha256 = py::module_::import("hashlib").attr("sha256");
    return sha256(password.attr("encode")("utf-8")).attr("digest")().cast<std::string>();
}

// Writes the lowest byte last: 258 is 1 * 256 + 2, so out[7] becomes 2, out[6] becomes 1 and the
// other six bytes stay 0. The width is fixed at 8, so every counter block has the same layout.
std::string big_endian_counter(std::uint64_t i) {
    std::string out(8, '\0');
    for (int k = 7; k >= 0; --k, i >>= 8) out[k] = static_cast<char>(i & 0xFF);
    return out;
}

// HMAC-SHA256 in counter mode for the keystream, then a tag over IV and
// ciphertext. An obfuscation of the field: TLS protects the request.
py::str encrypt(py::object value, py::object iv, py::object password) {
    std::string data = bytes_of_value(value);
    std::string nonce = bytes_of_iv(iv);
    std::string key = key_of_password(password);
    // A value of 40 bytes takes two rounds: block 0 covers bytes 0 to 31 and block 1 the last 8,
    // leaving 24 keystream bytes unused. An empty value skips the loop, and the result then holds
    // only the vector and the tag.
    for (std::size_t start = 0, block = 0; start < data.size(); start += kBlockBytes, ++block) {
        // The leading byte 1 here and 2 for the tag keep the two uses of the same key apart, so no
        // keystream block can equal a tag by having the same input. The counter gives each block
        // its own input.
        std::string stream = hmac_sha256(key, "\x01" + nonce + big_endian_counter(block));
        for (std::size_t k = 0; k < kBlockBytes && start + k < data.size(); ++k) data[start + k] ^= stream[k];
    }
    // Must follow the loop, because data has been overwritten by then and the tag has to cover the
    // ciphertext, not the plain value.
    std::string tag = hmac_sha256(key, "\x02" + nonce + data);
    py::object b64encode = py::module_::import("base64").attr("b64encode");
    // The layout is 16 bytes of vector, then the ciphertext, then 32 bytes of tag, so a reader can
    // split it from both ends. For a 40-byte value that is 88 bytes, or 120 base64 characters.
    return b64encode(py::bytes(nonce + data + tag)).attr("decode")("ascii");
}

// Identifies this process's requests of one day, and nothing else: drawn at
// random once per process, never stored.
const std::string& install_id() {
    // Eight random bytes give 16 hex digits. Later calls return the same string, so all requests
    // of a process carry one id.
    return made_once([] { return py::module_::import("os").attr("urandom")(8).attr("hex")().cast<std::string>(); });
}

py::str get_id_and_date_encrypted(py::object password) {
    py::object datetime = py::module_::import("datetime");
    // The date is taken in UTC, so it changes at the same moment everywhere and can differ from
    // the user's local date.
    py::object today = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    std::string stamp = cat(install_id(), "|", today.attr("strftime")("%Y-%m-%d"));
    // Passing None for the iv draws a fresh vector, so two calls on the same day give different
    // texts for the same stamp.
    return encrypt(py::str(stamp), py::none(), password);
}

// Answers false for a refused name and throws only when Python itself reports an error. The type
// test comes first because the length macro below reads the object as a str without checking.
bool is_valid_stored_name(py::handle bare) {
    if (!is_str(bare)) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(bare.ptr());
    if (length < 1 || length > kLongestStoredName || has_control_character(bare)) return false;
    // The parts are searched anywhere in the name, so "a..b" is refused while "a.b" passes.
    // Without separators and double dots a name cannot point outside its own folder if it is used
    // in a path.
    for (const char* part : {"/", "\\", ".."}) {
        int found = PyUnicode_Contains(bare.ptr(), py::str(part).ptr());
        // PyUnicode_Contains returns -1 on an error, which must not be mistaken for a part that
        // was not found.
        if (found < 0) throw py::error_already_set();
        if (found == 1) return false;
    }
    return true;
}

}  // namespace

namespace tovarin::utils {

void define_account(py::module_& m) {
    m.attr("IP") = server_host();
    m.def("encrypt", &encrypt, py::arg("value"), py::arg("iv"), py::arg("password"),
        "Protects the value of a request form field under a password.\n"
        "\n"
        "HMAC-SHA256 in counter mode with an authentication tag over the vector and the result: an obfuscation of\n"
        "the field, while TLS protects the request itself.\n"
        "\n"
        "Args:\n"
        "    value (str or bytes): the field's value; a str is encoded as UTF-8.\n"
        "    iv (bytes or None): a 16-byte initialisation vector; None draws one from os.urandom.\n"
        "    password (str): the password from which the key is derived (its SHA-256).\n"
        "\n"
        "Returns:\n"
        "    str: base64 (ASCII) of the vector, the protected bytes and the 32-byte tag.\n"
        "\n"
        "Raises:\n"
        "    TypeError: value not str or bytes, iv not bytes or None, or password not str.\n"
        "    ValueError: iv not 16 bytes long.");
    m.def("get_id_and_date_encrypted", &get_id_and_date_encrypted, py::arg("password"),
        "The protected value of the form field id_and_date_encrypted: a per-process id and today's date.\n"
        "\n"
        "Args:\n"
        "    password (str): the request password, as for encrypt.\n"
        "\n"
        "Returns:\n"
        "    str: what encrypt returns for \"<id>|<YYYY-MM-DD>\" under a fresh vector.\n"
        "\n"
        "Raises:\n"
        "    TypeError: password not a str.");
    // Both lambdas below keep their own copy of g, since the bound functions outlive this call.
    ModuleGlobals g(m);
    m.def(
        "check_response",
        [g](py::object reply) {
            // Looks at the type alone: an empty str passes, and what the reply says is left to the
            // caller.
            if (!is_str(reply)) g.error(cat("The server reply is not text: got type ", type_text(reply)));
        },
        py::arg("reply"),
        "Checks a reply of the maker's server before it is read: the reply must be text.\n"
        "\n"
        "Args:\n"
        "    reply (str): the reply text of a request.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"The server reply is not text: got type ...\",\n"
        "        when the reply is not a str.");
    m.def(
        "check_name",
        [g](py::object bare) {
            // The repr shows control characters as escapes, so a refused name cannot disturb the
            // message.
            if (!is_valid_stored_name(bare)) g.error(cat("Not a valid stored name: ", py::repr(bare)));
        },
        py::arg("bare"),
        "Checks a bare stored name (without its suffix) before a deletion on the server.\n"
        "\n"
        "A valid name is a str of 1 to 255 characters without control characters, '/', '\\' or '..'.\n"
        "\n"
        "Args:\n"
        "    bare (str): the name of a stored model or data set, without .tovarin_model or .tovarin_data.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"Not a valid stored name: \" and the name's repr.");
}

}  // namespace tovarin::utils
