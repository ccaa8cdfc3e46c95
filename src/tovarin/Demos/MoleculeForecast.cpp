// Molecule property data: numeric properties from the comment lines of
// extended-XYZ files in a bzip2 tar archive, MACCS fingerprints from their
// InChI strings, deduplicated, filtered, normalised and shuffled.
#include "bind/python/checks.hpp"
#include "bind/python/context.hpp"
#include "bind/python/gil.hpp"
#include "bind/store/files.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"

namespace py = pybind11;
using namespace tovarin;
using bind::cat;

namespace {

py::object owned(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Runs `step`; any Exception (not Ctrl-C or SystemExit) becomes a ValueError
// with the given text.
template <typename Step>
py::object or_value_error(const char* message, Step&& step) {
    try {
        return step();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    bind::raise(PyExc_ValueError, message);
}

// The first token of the first stripped line starting with "InChI=", or None.
py::object find_inchi(py::handle lines) {
    for (py::handle line : lines) {
        py::object stripped = line.attr("strip")();
        if (stripped.attr("startswith")("InChI=").cast<bool>()) return stripped.attr("split")()[py::int_(0)];
    }
    return py::none();
}

// The bit string's characters as Python ints: "0" and "1" directly, any
// other character through int() as the interpreter would.
py::list bits_as_ints(py::handle bit_string) {
    py::list out;
    const std::string bits = py::str(bit_string);
    for (char bit : bits) {
        if (bit == '0' || bit == '1') {
            out.append(py::int_(bit - '0'));
        } else {
            out.append(owned(PyNumber_Long(py::str(std::string(1, bit)).ptr())));
        }
    }
    return out;
}

py::tuple process_xyz_file(const bind::ModuleGlobals& g, py::handle file_obj) {
    py::object lines = file_obj.attr("read")().attr("decode")("utf-8").attr("splitlines")();
    if (py::len(lines) < 2) bind::raise(PyExc_ValueError, "File does not have enough lines to parse.");
    py::object num_atoms = or_value_error("First line must be an integer indicating number of atoms.", [&] {
        return owned(PyNumber_Long(py::object(lines[py::int_(0)].attr("strip")()).ptr()));
    });
    py::object tokens = lines[py::int_(1)].attr("strip")().attr("split")();
    if (py::len(tokens) < 3) bind::raise(PyExc_ValueError, "Comment line does not contain enough tokens for properties.");
    py::object property_vector = or_value_error("Error converting property tokens to floats.", [&] {
        py::list values;
        for (py::handle token : tokens[py::slice(5, -4, 1)]) values.append(owned(PyNumber_Float(token.ptr())));
        return py::object(values);
    });
    // A slice from num_atoms + 2 on, with Python's clamping: a huge count
    // searches nothing, a negative one counts from the end.
    py::object from = owned(PyNumber_Add(num_atoms.ptr(), py::int_(2).ptr()));
    py::object trailing = lines[owned(PySlice_New(from.ptr(), nullptr, nullptr))];
    py::object inchi = find_inchi(trailing);
    if (inchi.is_none()) bind::raise(PyExc_ValueError, "No InChI string found in file.");
    py::object mol = g["Chem"].attr("MolFromInchi")(inchi);
    if (mol.is_none()) bind::raise(PyExc_ValueError, cat("Could not generate molecule from InChI: ", inchi));
    py::object bits = g["AllChem"].attr("GetMACCSKeysFingerprint")(mol).attr("ToBitString")();
    return py::make_tuple(property_vector, bits_as_ints(bits));
}

struct Molecules {
    py::list properties, fingerprints;
};

// The .xyz members the reader takes, in archive order.
bool is_xyz_member(py::handle member) {
    return member.attr("isfile")().cast<bool>() && member.attr("name").attr("endswith")(".xyz").cast<bool>();
}

// Members of a bzip2 archive read after it has been listed make the stream
// decompress again from its start; read while the listing passes them,
// they cost nothing more. So the listing keeps the contents of the .xyz
// members it passes, up to this many bytes in all.
constexpr long long kListedContentBytes = 64LL << 20;

// Lists the archive, keeping the content of each .xyz member (within the
// per-member limit and the total above) by member. A member whose reading
// fails here is left to fail at its turn, where the failure is reported.
py::dict list_with_contents(py::handle archive) {
    py::dict contents;
    long long kept = 0;
    for (py::handle member : archive) {
        if (!is_xyz_member(member)) continue;
        try {
            py::object size = member.attr("size");
            if (bind::compare(size, py::int_(settings::molecule_member_limit_bytes), Py_GT)) continue;
            if (kept + size.cast<long long>() > kListedContentBytes) continue;
            py::object f = archive.attr("extractfile")(member);
            if (f.is_none()) continue;
            py::object content = f.attr("read")();
            kept += py::len(content);
            contents[member] = content;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        } catch (const py::cast_error&) {
        }
    }
    return contents;
}

// The member as a file: its kept content, or read from the archive now.
py::object member_file(py::handle archive, py::handle member, const py::dict& contents) {
    const py::object& bytes_io = bind::made_once([] { return py::object(py::module_::import("io").attr("BytesIO")); });
    if (contents.contains(member)) return bytes_io(contents[member]);
    return archive.attr("extractfile")(member);
}

// One member under protection: a failure of any Exception kind is reported
// in one line and the member contributes nothing.
void read_member(const bind::ModuleGlobals& g, py::handle archive, py::handle member, const py::dict& contents,
                 Molecules& out) {
    py::object f = member_file(archive, member, contents);
    if (f.is_none()) return;
    try {
        py::object size = member.attr("size");
        const py::int_ limit(settings::molecule_member_limit_bytes);
        if (bind::compare(size, limit, Py_GT))
            bind::raise(PyExc_ValueError, cat("Member size ", size, " bytes exceeds the limit of ", limit, " bytes."));
        py::tuple pair = bind::unpack_pair(g["process_xyz_file"](f));
        out.properties.append(pair[0]);
        out.fingerprints.append(pair[1]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        g.lookup("print")(cat("Error processing ", member.attr("name"), ": ", e.value()));
    }
}

py::tuple read_dsg_dataset(const bind::ModuleGlobals& g, py::handle archive_path) {
    g.lookup("print")("Creating Properties-to-Molecule Dataset");
    Molecules molecules;
    // A FIFO or a device would block the reading for ever: only a regular
    // file is opened, as the converters do.
    bind::with_regular_file(archive_path, [&](py::handle file) -> py::object {
        py::object archive =
            g["tarfile"].attr("open")(archive_path, py::arg("mode") = "r:bz2", py::arg("fileobj") = file);
        return bind::with_context(archive, [&]() -> py::object {
            const py::dict contents = list_with_contents(archive);
            py::list xyz_members;
            for (py::handle member : archive.attr("getmembers")())
                if (is_xyz_member(member)) xyz_members.append(member);
            for (py::handle member : g["tqdm"](xyz_members, py::arg("desc") = "Processing molecules"))
                read_member(g, archive, member, contents, molecules);
            return py::none();
        });
    });
    if (py::len(molecules.properties) == 0) bind::raise(PyExc_ValueError, "No molecule could be read from the archive");
    py::object np = g["np"];
    py::object properties = np.attr("array")(molecules.properties, py::arg("dtype") = np.attr("float32"));
    py::object fingerprints = np.attr("array")(molecules.fingerprints, py::arg("dtype") = np.attr("int8"));
    py::tuple result = bind::unpack_pair(g["filter_and_normalize"](properties, fingerprints));
    return py::make_tuple(result[0], result[1]);
}

// numpy's own calls in order, so that sums and quantiles match numpy's bits.
py::tuple filter_and_normalize(const bind::ModuleGlobals& g, py::handle properties, py::handle fingerprints) {
    py::object np = g["np"];
    py::tuple unique = np.attr("unique")(fingerprints, py::arg("axis") = 0, py::arg("return_index") = true);
    py::object unique_fps = unique[0];
    py::object unique_properties = properties[unique[1]];
    py::object low = np.attr("quantile")(unique_properties, 0.01, py::arg("axis") = 0);
    py::object high = np.attr("quantile")(unique_properties, 0.99, py::arg("axis") = 0);
    py::object inside = owned(PyNumber_And(bind::comparison(unique_properties, low, Py_GT).ptr(),
                                           bind::comparison(unique_properties, high, Py_LT).ptr()));
    py::object mask = np.attr("all")(inside, py::arg("axis") = 1);
    py::object filtered_properties = unique_properties[mask];
    py::object filtered_fps = unique_fps[mask];
    py::object means = np.attr("mean")(filtered_properties, py::arg("axis") = 0);
    py::object stds = np.attr("std")(filtered_properties, py::arg("axis") = 0);
    stds[bind::comparison(stds, py::int_(0), Py_EQ)] = py::int_(1);
    py::object normalized = owned(PyNumber_TrueDivide(
        owned(PyNumber_Subtract(filtered_properties.ptr(), means.ptr())).ptr(), stds.ptr()));
    py::object permutation = np.attr("random").attr("permutation")(normalized.attr("shape")[py::int_(0)]);
    return py::make_tuple(normalized[permutation], filtered_fps[permutation]);
}

}  // namespace

TOVARIN_MODULE(MoleculeForecast, m) {
    m.doc() = "Molecule property data from bzip2 tar archives of extended-XYZ files: property vectors from the "
              "comment lines and MACCS fingerprints from the InChI strings.";

    bind::import_as(m, "tarfile", "tarfile");
    bind::import_names(m, "rdkit", {"Chem"});
    bind::import_names(m, "rdkit.Chem", {"AllChem"});
    bind::import_names(m, "tqdm", {"tqdm"});
    bind::import_names(m, "rdkit", {"RDLogger"});
    m.attr("RDLogger").attr("DisableLog")("rdApp.*");
    bind::import_as(m, "numpy", "np");
    bind::star_import(m, "tovarin");

    bind::ModuleGlobals g(m);
    m.def(
        "process_xyz_file", [g](py::object file_obj) { return process_xyz_file(g, file_obj); }, py::arg("file_obj"),
        "Reads the property vector and the MACCS fingerprint of one molecule from an extended-XYZ member.\n"
        "\n"
        "Args:\n"
        "    file_obj (file-like): an object whose read() gives the member's whole content as bytes.\n"
        "\n"
        "Returns:\n"
        "    tuple[list, list]: (property_vector, fingerprint): the comment line's tokens from index 5 up to the last\n"
        "        four, as floats, and the 167 MACCS bits of the molecule of the InChI line, as ints.\n"
        "\n"
        "Raises:\n"
        "    ValueError: too few lines, a first line that is not the atom count, a comment line with too few or\n"
        "        non-numeric tokens, no InChI line, or an InChI that gives no molecule.");
    m.def(
        "read_dsg_dataset", [g](py::object archive_path) { return read_dsg_dataset(g, archive_path); },
        py::arg("archive_path"),
        "Reads a molecule property data set from a bzip2 tar archive of extended-XYZ files.\n"
        "\n"
        "Every .xyz member is read in memory (members above 64 MiB are refused); a member that fails is reported\n"
        "on standard output and skipped. Shows a progress bar.\n"
        "\n"
        "Args:\n"
        "    archive_path (str or path-like): the .tar.bz2 archive.\n"
        "\n"
        "Returns:\n"
        "    tuple[numpy.ndarray, numpy.ndarray]: (properties, fingerprints): float32 normalised properties and int8\n"
        "        fingerprints, deduplicated by fingerprint, outliers removed, rows shuffled (see\n"
        "        filter_and_normalize).\n"
        "\n"
        "Raises:\n"
        "    ValueError: \"No molecule could be read from the archive\".\n"
        "    Errors of tarfile (a missing or broken archive) pass through unchanged.");
    m.def(
        "filter_and_normalize",
        [g](py::object properties, py::object fingerprints) { return filter_and_normalize(g, properties, fingerprints); },
        py::arg("properties"), py::arg("fingerprints"),
        "Cleans a molecule data set: unique fingerprints, no outliers, normalised properties, shuffled rows.\n"
        "\n"
        "Drops rows whose fingerprint repeats an earlier one, keeps rows strictly inside every column's 1% and\n"
        "99% quantiles, normalises each column to zero mean and unit deviation and shuffles the rows with numpy's\n"
        "global generator.\n"
        "\n"
        "Args:\n"
        "    properties (numpy.ndarray): 2-D, molecules by properties.\n"
        "    fingerprints (numpy.ndarray): 2-D, one row per molecule.\n"
        "\n"
        "Returns:\n"
        "    tuple[numpy.ndarray, numpy.ndarray]: (properties, fingerprints) of the surviving rows, in the same\n"
        "        random order.");
}
