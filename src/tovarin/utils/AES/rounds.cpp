// The list-level private methods: states, columns and round keys as lists of
// ints, with the interpreter's own semantics (any int, any item access),
// since callers can see them. Lists of plain bytes take the kernel's path.
#include "bind/python/checks.hpp"
#include "bind/python/text.hpp"
#include "tovarin/utils/AES/parts.hpp"

#include <algorithm>

namespace tovarin::aes_cipher {
using namespace tovarin::bind;

namespace {

// Carries out the AES round steps on a state held as a list of four columns of four ints. Where
// the values are small enough a step computes natively; otherwise it uses the interpreter's
// operators. round and inv_round chain the steps into one round each way. sub_bytes and
// add_round_key build new lists, while shift_rows and the column mixes write into the lists they
// are given, so the order of calls decides whether a caller's state changes.
py::object exclusive_or(py::handle a, py::handle b) {
    const auto x = small_int(a), y = small_int(b);
    if (x && y) return py::int_(*x ^ *y);
    return steal(PyNumber_Xor(a.ptr(), b.ptr()));
}

py::object item(py::handle container, Py_ssize_t index) {
    return steal(PyObject_GetItem(container.ptr(), py::int_(index).ptr()));
}
void set_item(py::handle container, Py_ssize_t index, py::handle value) {
    if (PyObject_SetItem(container.ptr(), py::int_(index).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

py::object xtime(py::handle a) {
    if (const auto x = small_int(a)) {
        if (*x >= 0 && *x <= 0xFF) return py::int_(aes::xtime(static_cast<std::uint8_t>(*x)));
        // Outside the byte range the mask applies just when bit 7 is set: 0x180 gives (0x300 ^
        // 0x1B) & 0xFF = 0x1B, while 0x100 gives 0x200 unmasked.
        if (*x & 0x80) return py::int_(((*x << 1) ^ 0x1B) & 0xFF);
        return py::int_(*x << 1);
    }
    const py::object high = steal(PyNumber_And(a.ptr(), py::int_(0x80).ptr()));
    const bool set = truthy(high);
    py::object doubled = steal(PyNumber_Lshift(a.ptr(), py::int_(1).ptr()));
    if (!set) return doubled;
    const py::object mixed = steal(PyNumber_Xor(doubled.ptr(), py::int_(0x1B).ptr()));
    return steal(PyNumber_And(mixed.ptr(), py::int_(0xFF).ptr()));
}

py::object sub_byte(py::handle b, py::handle box) {
    need_int(b, "b");
    need_list(box, "box");
    long low;
    if (const auto x = small_int(b)) {
        // The low eight bits decide: 0x153 becomes 0x53, read at row 5, column 3, and -1 becomes
        // 0xFF, at row 15, column 15.
        low = static_cast<long>(*x & 0xFF);
    } else {
        const py::object masked = steal(PyNumber_And(b.ptr(), py::int_(0xFF).ptr()));
        low = PyLong_AsLong(masked.ptr());
    }
    py::object entry = item(item(box, low >> 4), low & 0x0F);
    if (!PyLong_Check(entry.ptr())) raise(PyExc_TypeError, cat("S-box entries must be int, got ", type_name(entry)));
    return entry;
}

py::list sub_bytes(py::handle state, py::handle box) {
    py::list out;
    for (py::handle row : state) {
        py::list substituted;
        for (py::handle value : row) substituted.append(sub_byte(value, box));
        out.append(substituted);
    }
    return out;
}

py::object shift_rows(py::object s, bool inverse) {
    need_list(s, "s");
    for (Py_ssize_t r = 1; r < 4; ++r) {
        py::object row[4];
        // The four values are read before the first write, which would overwrite one that another
        // column still needs.
        for (Py_ssize_t c = 0; c < 4; ++c) row[c] = item(item(s, c), r);
        // For r = 1, column 0 takes the old value of column 1 going forward and of column 3 in the
        // inverse. Adding 4 keeps the index from going negative: c = 0, r = 3 gives 1.
        for (Py_ssize_t c = 0; c < 4; ++c) set_item(item(s, c), r, row[inverse ? (c - r + 4) % 4 : (c + r) % 4]);
    }
    return s;
}

py::object mix_column2(py::object col) {
    need_list(col, "col");
    py::object a[4];
    for (Py_ssize_t i = 0; i < 4; ++i) a[i] = item(col, i);
    std::uint8_t bytes[4];
    bool all_bytes = true;
    for (int i = 0; i < 4 && all_bytes; ++i) {
        const auto x = small_int(a[i]);
        all_bytes = x && *x >= 0 && *x <= 0xFF;
        if (all_bytes) bytes[i] = static_cast<std::uint8_t>(*x);
    }
    if (all_bytes) {
        aes::mix_column(bytes);
        for (Py_ssize_t i = 0; i < 4; ++i) set_item(col, i, py::int_(bytes[i]));
        return col;
    }
    // The column [0x100, 0, 0, 0] has t = 0x100; item 0 becomes 0x100 ^ 0x100 ^ 0x200 = 0x200, and
    // the whole column [0x200, 0x100, 0x100, 0x300].
    const py::object t = exclusive_or(exclusive_or(exclusive_or(a[0], a[1]), a[2]), a[3]);
    for (Py_ssize_t i = 0; i < 4; ++i) {
        // Each step reads bytes no earlier step changed: a[(i + 1) % 4] is still the old value.
        const py::object mixed = exclusive_or(t, xtime(exclusive_or(a[i], a[(i + 1) % 4])));
        set_item(col, i, exclusive_or(a[i], mixed));
    }
    return col;
}

py::list mix_columns(py::handle state) {
    need_list(state, "state");
    py::list out;
    // The length is read again at each pass because operators on the items can run Python code
    // that resizes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(state.ptr()); ++i)
        out.append(mix_column2(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(state.ptr(), i))));
    return out;
}

py::list inv_mix_columns(py::handle state) {
    need_list(state, "state");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(state.ptr()); ++i) {
        const py::object s = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(state.ptr(), i));
        // This step turns the forward mix into its inverse: column [1, 0, 0, 0] gives u = 4 and v
        // = 0, becomes [5, 0, 4, 0], and mix_columns then makes [0x0E, 0x09, 0x0D, 0x0B]. Both u
        // and v must come from the old values, before the writes.
        const py::object u = xtime(xtime(exclusive_or(item(s, 0), item(s, 2))));
        const py::object v = xtime(xtime(exclusive_or(item(s, 1), item(s, 3))));
        set_item(s, 0, exclusive_or(item(s, 0), u));
        set_item(s, 1, exclusive_or(item(s, 1), v));
        set_item(s, 2, exclusive_or(item(s, 2), u));
        set_item(s, 3, exclusive_or(item(s, 3), v));
    }
    return mix_columns(state);
}

py::list add_round_key(py::handle state, py::handle round_key) {
    need_list(state, "state");
    need_list(round_key, "round_key");
    py::list out;
    const py::iterator columns = py::iter(state), words = py::iter(round_key);
    while (true) {
        // Pairing stops at the shorter input, as zip does; state is advanced first, so when it
        // ends no further word is drawn.
        auto col = next_of(columns);
        if (!col) break;
        auto word = next_of(words);
        if (!word) break;
        const py::iterator bytes = py::iter(*col), keys = py::iter(*word);
        py::list mixed;
        while (true) {
            auto b = next_of(bytes);
            if (!b) break;
            auto k = next_of(keys);
            if (!k) break;
            mixed.append(exclusive_or(*b, *k));
        }
        out.append(mixed);
    }
    return out;
}

py::object round(py::handle self, py::handle state, py::handle round_key) {
    need_list(state, "state");
    need_list(round_key, "round_key");
    // sub_bytes comes first and builds new lists, so the in-place steps after it leave the
    // caller's state alone.
    py::object s = sub_bytes(state, self.attr("_AES__S_box"));
    s = shift_rows(s, false);
    s = mix_columns(s);
    return add_round_key(s, round_key);
}

py::object inv_round(py::handle self, py::handle state, py::handle round_key) {
    need_list(state, "state");
    need_list(round_key, "round_key");
    // shift_rows works on the caller's own lists here, so state itself is changed.
    py::object s = shift_rows(py::reinterpret_borrow<py::object>(state), true);
    s = sub_bytes(s, self.attr("_AES__Inv_S_box"));
    // The key is added before the columns are unmixed, so round keys are used as they were
    // expanded, with no inverse mixing applied to them.
    s = add_round_key(s, round_key);
    return inv_mix_columns(s);
}

py::list g(py::handle self, py::handle block, py::handle rc) {
    need_list(block, "block");
    need_bytes(rc, "rc");
    const py::object box = self.attr("_AES__S_box");
    const Py_ssize_t n = PyList_GET_SIZE(block.ptr());
    // [a, b, c, d] becomes [b, c, d, a] in a new list, so block keeps its order. An empty block
    // leaves out empty, and reading its first item raises an IndexError.
    py::list rotated = steal<py::list>(PyList_GetSlice(block.ptr(), 1, n));
    if (n > 0) rotated.append(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(block.ptr(), 0)));
    py::list out;
    for (py::handle b : rotated) out.append(sub_byte(b, box));
    const py::object first = item(out, 0);
    const py::object constant = item(rc, 0);
    set_item(out, 0, exclusive_or(first, constant));
    return out;
}

py::list split(py::handle a, py::handle n) {
    need_list(a, "a");
    need_int(n, "n");
    // Divided before the sign is looked at, so n = 0 raises ZeroDivisionError instead of giving an
    // empty list.
    const py::object quotient_remainder =
        steal(PyNumber_Divmod(py::int_(PyList_GET_SIZE(a.ptr())).ptr(), n.ptr()));
    if (compare(n, py::int_(0), Py_LT)) return py::list();  // range(n) is empty
    const Py_ssize_t parts = PyLong_AsSsize_t(n.ptr());
    if (parts == -1 && PyErr_Occurred()) throw py::error_already_set();
    const Py_ssize_t k = py::cast<Py_ssize_t>(quotient_remainder[py::int_(0)]);
    const Py_ssize_t m = py::cast<Py_ssize_t>(quotient_remainder[py::int_(1)]);
    py::list out;
    for (Py_ssize_t i = 0; i < parts; ++i) {
        // The first m parts get one item more: 10 items in 3 parts give k = 3, m = 1 and slices
        // 0:4, 4:7 and 7:10. With more parts than items, the last ones are empty.
        const Py_ssize_t start = i * k + std::min(i, m), stop = (i + 1) * k + std::min(i + 1, m);
        out.append(steal(PyList_GetSlice(a.ptr(), start, stop)));
    }
    return out;
}

}  // namespace tovarin::aes_cipher
