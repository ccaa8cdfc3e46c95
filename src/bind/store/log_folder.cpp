#include "bind/store/log_folder.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/guard.hpp"

namespace tovarin::bind {

namespace {
constexpr int kFolderAttempts = 100;
constexpr int kPrivateMode = 0700;
constexpr std::size_t kNameLength = 12;

bool is_folder_name(std::string_view name) {
    if (name.size() != kNameLength) return false;
    for (char c : name)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// The first name comes from the standard generator, which users seed; a
// taken name is drawn again from the operating system's entropy, since a
// seeded generator would only walk through the names an earlier run of the
// same program already took.
py::object fresh_log_dir(const ModuleGlobals& g) {
    py::object letters = g["random"].attr("SystemRandom")().attr("choices")(g["string"].attr("ascii_lowercase"),
                                                                           py::arg("k") = kNameLength);
    return g["os"].attr("path").attr("join")(g["tempfile"].attr("gettempdir")(), py::str("").attr("join")(letters));
}

void make_folder(const ModuleGlobals& g, py::handle owner) {
    py::object os = g["os"];
    py::object parent = os.attr("path").attr("dirname")(owner.attr("log_dir"));
    if (py::bool_(parent)) os.attr("makedirs")(parent, py::arg("exist_ok") = true);
    for (int attempt = 1;; ++attempt) {
        try {
            os.attr("mkdir")(owner.attr("log_dir"), kPrivateMode);
            return;
        } catch (py::error_already_set& caught) {
            if (!caught.matches(PyExc_FileExistsError) || attempt == kFolderAttempts) throw;
        }
        py::setattr(owner, "log_dir", fresh_log_dir(g));
    }
}
}  // namespace

py::object draw_log_dir(const ModuleGlobals& g) {
    py::object letters = g["random"].attr("choices")(g["string"].attr("ascii_lowercase"), py::arg("k") = kNameLength);
    py::object name = py::str("").attr("join")(letters);
    return g["os"].attr("path").attr("join")(g["tempfile"].attr("gettempdir")(), name);
}

void create_log_dir(const ModuleGlobals& g, py::handle owner) {
    guarded(g, owner.attr("key"), "Failed to create the folders for the log.", OnInterrupt::report, [&] {
        make_folder(g, owner);
        return py::none();
    });
}

std::optional<py::object> stored_log_dir(const ModuleGlobals& g, py::handle value) {
    if (value.is_none()) return py::none();
    if (!is_str(value)) return std::nullopt;
    // Separators and letters are ASCII, so the UTF-8 bytes (lone surrogates
    // passed through) split exactly where the characters do.
    std::string path = value.attr("encode")("utf-8", "surrogatepass").cast<std::string>();
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    std::size_t cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (!is_folder_name(name)) return std::nullopt;
    return g["os"].attr("path").attr("join")(g["tempfile"].attr("gettempdir")(), name);
}

bool ensure_log_dir(const ModuleGlobals& g, py::handle folder) {
    py::object os = g["os"];
    if (py::bool_(os.attr("path").attr("exists")(folder))) return false;
    os.attr("makedirs")(folder, kPrivateMode);
    return true;
}

}  // namespace tovarin::bind

