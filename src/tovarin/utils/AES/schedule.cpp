// The key schedule as lists of ints, read back into the kernel's schedule at
// each call, and the fields a new object starts with.
#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"
#include "tovarin/utils/AES/parts.hpp"

#include <array>
#include <cstring>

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
template <typename Name>
std::optional<std::int64_t> int_field(py::handle self, Name name) {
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

namespace {

[[noreturn]] void invalid_schedule() { raise(PyExc_ValueError, "round_keys does not hold a valid key schedule"); }

// The round keys' bytes, read through the sequence protocol: any list or
// tuple, subclasses included, each item as indexing gives it.
std::array<std::uint8_t, aes::kMaxScheduleBytes> read_round_keys(py::handle keys, int rounds) {
    if (!is_sequence(keys) || py::len(keys) < static_cast<std::size_t>(rounds + 1)) invalid_schedule();
    std::array<std::uint8_t, aes::kMaxScheduleBytes> bytes{};
    for (int j = 0; j <= rounds; ++j) {
        const py::object key = keys[py::int_(j)];
        if (!is_sequence(key) || py::len(key) != 4) invalid_schedule();
        for (int w = 0; w < 4; ++w) {
            const py::object word = key[py::int_(w)];
            if (!is_sequence(word) || py::len(word) != 4) invalid_schedule();
            for (int b = 0; b < 4; ++b) {
                const py::object value = word[py::int_(b)];
                if (!is_int_not_bool(value)) invalid_schedule();
                int overflow = 0;
                const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
                if (overflow != 0 || v < 0 || v > 0xFF) invalid_schedule();
                bytes[16 * j + 4 * w + b] = static_cast<std::uint8_t>(v);
            }
        }
    }
    return bytes;
}

// The ints of a schedule, first byte first.
constexpr std::size_t kScheduleInts = aes::kMaxScheduleBytes;
using ScheduleInts = std::array<PyObject*, kScheduleInts>;

// The items of exactly a list or a tuple of `size` items (at least `size`
// when not `exact_size`), or nullptr: a subclass may index otherwise.
PyObject* const* plain_items(PyObject* sequence, Py_ssize_t size, bool exact_size) {
    PyObject* const* items = nullptr;
    if (PyList_CheckExact(sequence)) items = reinterpret_cast<PyListObject*>(sequence)->ob_item;
    else if (PyTuple_CheckExact(sequence)) items = reinterpret_cast<PyTupleObject*>(sequence)->ob_item;
    else return nullptr;
    const Py_ssize_t held = Py_SIZE(sequence);
    return (exact_size ? held == size : held >= size) ? items : nullptr;
}

// The int objects of round_keys, when it and every key and word in it is
// exactly a list or a tuple of the right length; false otherwise, leaving
// the reading and any refusal to read_round_keys.
bool gather_ints(py::handle keys, int rounds, ScheduleInts& ints) {
    PyObject* const* key_items = plain_items(keys.ptr(), rounds + 1, false);
    if (key_items == nullptr) return false;
    for (int j = 0; j <= rounds; ++j) {
        PyObject* const* word_items = plain_items(key_items[j], 4, true);
        if (word_items == nullptr) return false;
        for (int w = 0; w < 4; ++w) {
            PyObject* const* byte_items = plain_items(word_items[w], 4, true);
            if (byte_items == nullptr) return false;
            std::memcpy(&ints[16 * j + 4 * w], byte_items, 4 * sizeof(PyObject*));
        }
    }
    return true;
}

// Schedules read lately, each with the int objects it was read from. Their
// references are held, so an int at the same address is the same object,
// of the same value: a schedule whose ints are these very objects needs no
// reading. Only exact ints are kept, whose release runs no Python code.
// Every use holds the GIL.
struct RememberedSchedule {
    int rounds = 0;
    ScheduleInts ints{};
    aes::Schedule schedule;
};
constexpr std::size_t kRememberedSchedules = 4;
struct ScheduleMemory {
    std::array<RememberedSchedule, kRememberedSchedules> entries{};
    std::size_t next = 0;
};

ScheduleMemory& schedule_memory() {
    // Never destroyed: its references must not be released after the
    // interpreter has finished.
    static ScheduleMemory* const memory = new ScheduleMemory();
    return *memory;
}

std::size_t used_ints(int rounds) { return 16 * static_cast<std::size_t>(rounds + 1); }

const aes::Schedule* remembered(int rounds, const ScheduleInts& ints) {
    const std::size_t bytes = used_ints(rounds) * sizeof(PyObject*);
    for (const RememberedSchedule& entry : schedule_memory().entries)
        if (entry.rounds == rounds && std::memcmp(entry.ints.data(), ints.data(), bytes) == 0) return &entry.schedule;
    return nullptr;
}

void remember(int rounds, const ScheduleInts& ints, const aes::Schedule& schedule) {
    const std::size_t count = used_ints(rounds);
    for (std::size_t i = 0; i < count; ++i)
        if (!PyLong_CheckExact(ints[i])) return;
    ScheduleMemory& memory = schedule_memory();
    RememberedSchedule& entry = memory.entries[memory.next];
    memory.next = (memory.next + 1) % kRememberedSchedules;
    if (entry.rounds > 0)
        for (std::size_t i = 0; i < used_ints(entry.rounds); ++i) Py_DECREF(entry.ints[i]);
    for (std::size_t i = 0; i < count; ++i) Py_INCREF(ints[i]);
    entry.rounds = rounds;
    entry.ints = ints;
    entry.schedule = schedule;
}

}  // namespace

// The kernel's schedule from the object's nr and round_keys, read at each
// call so that the object holds nothing but its own fields.
aes::Schedule object_schedule(py::handle self) {
    const auto nr = int_field(self, field_names().nr);
    if (!nr || (*nr != 10 && *nr != 12 && *nr != 14)) invalid_schedule();
    const int rounds = static_cast<int>(*nr);
    const py::object keys = self.attr(field_names().round_keys);
    ScheduleInts ints;
    const bool plain = gather_ints(keys, rounds, ints);
    if (plain) {
        if (const aes::Schedule* known = remembered(rounds, ints)) return *known;
    }
    const aes::Schedule schedule = aes::make_schedule(rounds, read_round_keys(keys, rounds).data());
    if (plain) remember(rounds, ints, schedule);
    return schedule;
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
