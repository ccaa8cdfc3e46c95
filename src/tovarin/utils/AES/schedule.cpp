// The key schedule as lists of ints, read back into the kernel's schedule at
// each call, and the fields a new object starts with.
#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"
#include "tovarin/utils/AES/parts.hpp"

namespace tovarin::aes_cipher {
using namespace tovarin::bind;

namespace {

// The list of nr + 1 round keys, each 4 words of 4 ints, from round-key bytes.
py::list round_key_lists(const std::uint8_t* bytes, int nr) {
    py::list keys;
    for (int j = 0; j <= nr; ++j) {
        py::list words;
        for (int w = 0; w < 4; ++w) {
            py::list word;
            for (int b = 0; b < 4; ++b) word.append(py::int_(bytes[16 * j + 4 * w + b]));
            words.append(word);
        }
        keys.append(words);
    }
    return keys;
}

// An exact int attribute, or nothing.
std::optional<std::int64_t> int_field(py::handle self, const char* name) {
    const py::object value = self.attr(name);
    return is_exact_int(value) ? small_int(value) : std::nullopt;
}

bool is_sequence(py::handle h) { return PyList_Check(h.ptr()) || PyTuple_Check(h.ptr()); }

py::list box_rows(std::uint8_t (*lookup)(std::uint8_t)) {
    py::list rows;
    for (int r = 0; r < 16; ++r) {
        py::list row;
        for (int c = 0; c < 16; ++c) row.append(py::int_(lookup(static_cast<std::uint8_t>(16 * r + c))));
        rows.append(row);
    }
    return rows;
}

}  // namespace

py::list expand_key(py::handle self, py::handle key) {
    need_bytes(key, "key");
    const auto nk = int_field(self, "nk"), nr = int_field(self, "nr");
    const bool valid = nk && nr && (*nk == 4 || *nk == 6 || *nk == 8) && (*nr == 10 || *nr == 12 || *nr == 14);
    if (!valid)
        raise(PyExc_ValueError, cat("nk and nr must be 4, 6 or 8 and 10, 12 or 14, got ", self.attr("nk"), " and ",
                                    self.attr("nr")));
    if (size_of(key) < static_cast<std::size_t>(4 * *nk)) index_out_of_range();
    std::uint8_t bytes[aes::kMaxScheduleBytes];
    aes::expand_key(bytes_of(key), static_cast<int>(*nk), static_cast<int>(*nr), bytes);
    return round_key_lists(bytes, static_cast<int>(*nr));
}

// The kernel's schedule from the object's nr and round_keys, read at each
// call so that the object holds nothing but its own fields.
aes::Schedule object_schedule(py::handle self) {
    const auto invalid = [] { raise(PyExc_ValueError, "round_keys does not hold a valid key schedule"); };
    const auto nr = int_field(self, "nr");
    if (!nr || (*nr != 10 && *nr != 12 && *nr != 14)) invalid();
    const py::object keys = self.attr("round_keys");
    const int rounds = static_cast<int>(*nr);
    if (!is_sequence(keys) || py::len(keys) < static_cast<std::size_t>(rounds + 1)) invalid();
    std::uint8_t bytes[aes::kMaxScheduleBytes];
    for (int j = 0; j <= rounds; ++j) {
        const py::object key = keys[py::int_(j)];
        if (!is_sequence(key) || py::len(key) != 4) invalid();
        for (int w = 0; w < 4; ++w) {
            const py::object word = key[py::int_(w)];
            if (!is_sequence(word) || py::len(word) != 4) invalid();
            for (int b = 0; b < 4; ++b) {
                const py::object value = word[py::int_(b)];
                if (!is_int_not_bool(value)) invalid();
                int overflow = 0;
                const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
                if (overflow != 0 || v < 0 || v > 0xFF) invalid();
                bytes[16 * j + 4 * w + b] = static_cast<std::uint8_t>(v);
            }
        }
    }
    return aes::make_schedule(rounds, bytes);
}

void construct(py::handle self, py::handle key, py::handle mode) {
    need_bytes(key, "key");
    py::tuple rcon(30);
    for (int j = 0; j < 30; ++j) rcon[j] = py::int_(aes::round_constant(j));
    py::setattr(self, "_AES__Rcon", rcon);
    py::setattr(self, "_AES__ECB", py::int_(1));
    py::setattr(self, "_AES__CBC", py::int_(2));
    py::setattr(self, "_AES__S_box", box_rows(aes::sbox));
    py::setattr(self, "_AES__Inv_S_box", box_rows(aes::inv_sbox));
    const int nr = aes::rounds_for_key(size_of(key));
    if (nr == 0) raise(PyExc_ValueError, "Only 128, 192 and 256 bit keys are supported!");
    if (!equals(mode, py::int_(2)) && !equals(mode, py::int_(1))) raise(PyExc_ValueError, "Unsupported mode!");
    py::setattr(self, "nb", py::int_(4));
    py::setattr(self, "nk", py::int_(size_of(key) / 4));
    py::setattr(self, "nr", py::int_(nr));
    py::setattr(self, "mode", mode);
    py::setattr(self, "block_length", py::int_(kBlock));
    py::setattr(self, "round_keys", expand_key(self, key));
}

}  // namespace tovarin::aes_cipher
