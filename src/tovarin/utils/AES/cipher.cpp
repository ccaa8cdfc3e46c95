// Padding, single blocks, the mode drivers, encrypt and decrypt: whole
// buffers handed to the src/core kernel.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"
#include "core/fresh_pages.hpp"
#include "tovarin/utils/AES/parts.hpp"

#include <cstring>

namespace tovarin::aes_cipher {
using namespace tovarin::bind;

namespace {

// Checks Python arguments, reads the key schedule out of the object and passes raw pointers to the
// kernel, which fills a new bytes object. encrypt and decrypt take messages, so they pad or unpad
// and treat the final block apart from the others; driver and single_block take whole blocks and
// leave padding to the caller. In the bulk functions, attribute reads and allocation come before
// run_without_gil, whose body fills a buffer no caller has seen yet.
constexpr const char* kEcbIvWarning =
    "Initialization vector not used in ECB mode. Providing an IV under ECB mode is a no-op but it might indicate "
    "an error in your program";

[[noreturn]] void raise_block_size(py::handle size) {
    raise(PyExc_ValueError, cat("A block must be exactly 16 bytes, got ", size));
}
void check_block(py::handle data) {
    if (size_of(data) != kBlock) raise_block_size(py::int_(size_of(data)));
}
// A CBC vector: exactly bytes, at least one block long.
void check_iv(py::handle iv) {
    // The type is settled before the length is read, so None in CBC decryption ends here as a
    // TypeError. A longer vector passes, and callers copy its first 16 bytes.
    need_bytes(iv, "iv");
    if (size_of(iv) < kBlock)
        raise(PyExc_ValueError, cat("Initialization vector must be at least 16 bytes, got ", py::int_(size_of(iv))));
}

[[noreturn]] void invalid_padding() { raise(PyExc_ValueError, "Invalid padding"); }

// The blocks of a driver call, each exactly bytes of one block, joined; every
// block is checked before any is enciphered.
py::bytes joined_blocks(py::handle blocks) {
    const Py_ssize_t count = PyList_GET_SIZE(blocks.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle block = PyList_GET_ITEM(blocks.ptr(), i);
        need_bytes(block, "data");
        check_block(block);
    }
    py::bytes joined = new_bytes(kBlock * static_cast<std::size_t>(count));
    // Block i lands at offset 16 * i, so the third starts at byte 32. An empty list copies nothing
    // and gives empty bytes.
    for (Py_ssize_t i = 0; i < count; ++i)
        std::memcpy(writable(joined) + kBlock * i, bytes_of(PyList_GET_ITEM(blocks.ptr(), i)), kBlock);
    return joined;
}

// block_length is read at every call; the kernel has 16-byte blocks only.
void check_block_length(py::handle self) {
    const py::object length = self.attr(field_names().block_length);
    const auto value = is_exact_int(length) ? small_int(length) : std::nullopt;
    if (!value || *value != static_cast<std::int64_t>(kBlock)) raise_block_size(length);
}

}  // namespace

py::bytes pad_data(py::handle data, py::handle n) {
    need_bytes(data, "data");
    need_int(n, "n");
    const auto size = small_int(n);
    // Each padding byte stores the pad count, so a count above 255 would not fit.
    if (!size || *size < 1 || *size > 255)
        raise(PyExc_ValueError, cat("Padding block size must be from 1 to 255, got ", n));
    // With size 16, 20 bytes get a pad of 12 and 32 bytes get a full 16: at least one byte is
    // added, so unpadding stays unambiguous.
    const std::size_t length = size_of(data), pad = aes::pad_length(length, static_cast<std::size_t>(*size));
    py::bytes out = new_bytes(length + pad);
    std::memcpy(writable(out), bytes_of(data), length);
    std::memset(writable(out) + length, static_cast<int>(pad), pad);
    return out;
}

py::bytes unpad_data(py::handle data) {
    need_bytes(data, "data");
    const std::size_t length = size_of(data);
    // Empty data has no last byte to read a count from, hence an IndexError and not the padding
    // ValueError below.
    if (length == 0) index_out_of_range();
    const std::size_t k = aes::checked_padding(bytes_of(data), length);
    if (k == 0) invalid_padding();
    return steal<py::bytes>(PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.ptr()), static_cast<Py_ssize_t>(length - k)));
}

py::bytes single_block(py::handle self, py::handle data, bool forward) {
    need_bytes(data, "data");
    check_block(data);
    const aes::Schedule s = object_schedule(self);
    py::bytes out = new_bytes(kBlock);
    if (forward) aes::ecb_encrypt(s, bytes_of(data), writable(out), 1, aes::best_path());
    else aes::ecb_decrypt(s, bytes_of(data), writable(out), 1, aes::best_path());
    return out;
}

// The mode is the caller's argument, not the object's field, so the CBC drivers also work on an
// object built for ECB. An empty list gives empty bytes, though the vector and the schedule are
// still checked.
py::bytes driver(py::handle self, py::handle blocks, py::handle iv, Mode mode, bool forward) {
    need_list(blocks, "blocks");
    std::uint8_t vector[kBlock] = {};
    if (mode == Mode::cbc) {
        check_iv(iv);
        std::memcpy(vector, bytes_of(iv), kBlock);
    }
    py::bytes text = joined_blocks(blocks);
    const aes::Schedule s = object_schedule(self);
    std::uint8_t* buffer = writable(text);
    const std::size_t size = size_of(text), count = size / kBlock;
    const aes::Path path = aes::best_path();
    // Every block of the list goes through the cipher.
    run_without_gil(aes::cipher_work(size), [&] {
        if (mode == Mode::cbc) {
            if (forward) aes::cbc_encrypt(s, vector, buffer, buffer, count, path);
            else aes::cbc_decrypt(s, vector, buffer, buffer, count, path);
        } else {
            if (forward) aes::ecb_encrypt(s, buffer, buffer, count, path);
            else aes::ecb_decrypt(s, buffer, buffer, count, path);
        }
    });
    return text;
}

py::tuple encrypt(const ModuleGlobals& globals, py::handle self, py::handle data, py::object iv) {
    need_bytes(data, "data");
    check_block_length(self);
    const py::object mode = self.attr(field_names().mode);
    const bool ecb = mode_is(mode, 1);
    const bool cbc = mode_is(mode, 2);
    if (ecb && !iv.is_none()) globals["warnings"].attr("warn")(kEcbIvWarning);
    // Assigned to iv itself, so the drawn vector is checked like a given one and goes back in the
    // returned tuple, where the caller needs it for decrypt.
    if (cbc && iv.is_none()) iv = globals["os"].attr("urandom")(kBlock);
    std::uint8_t vector[kBlock] = {};
    if (cbc) {
        check_iv(iv);
        std::memcpy(vector, bytes_of(iv), kBlock);
    }
    const aes::Schedule s = object_schedule(self);
    const aes::Path path = aes::best_path();

    // A message of 37 bytes gives whole 2, tail 5, pad 11 and 48 bytes out; one of 32 bytes gives
    // whole 2, tail 0, pad 16 and again 48.
    const std::size_t length = size_of(data), whole = length / kBlock, tail = length % kBlock;
    const std::size_t pad = aes::pad_length(length);
    // The last partial block and its padding, the one block not read in place.
    std::uint8_t last[kBlock];
    std::memcpy(last, bytes_of(data) + whole * kBlock, tail);
    std::memset(last + tail, static_cast<int>(pad), pad);
    py::bytes out = new_bytes((whole + 1) * kBlock);
    const std::uint8_t* in = bytes_of(data);
    std::uint8_t* target = writable(out);
    // Every byte of the plain text goes through the cipher.
    run_without_gil(aes::cipher_work(length), [&] {
        core::prepare_for_writing(target, size_of(out));
        if (cbc) {
            aes::cbc_encrypt(s, vector, in, target, whole, path);
            // The final block chains from the cipher block written just before it, so the whole
            // blocks must be done first. For 37 bytes that is target + 16; with no whole block it
            // is the vector.
            const std::uint8_t* chain = whole > 0 ? target + (whole - 1) * kBlock : vector;
            aes::cbc_encrypt(s, chain, last, target + whole * kBlock, 1, path);
        } else {
            aes::ecb_encrypt(s, in, target, whole, path);
            aes::ecb_encrypt(s, last, target + whole * kBlock, 1, path);
        }
    });
    return py::make_tuple(out, iv);
}

py::bytes decrypt(py::handle self, py::handle data, py::handle iv) {
    need_bytes(data, "data");
    check_block_length(self);
    const bool cbc = mode_is(self.attr(field_names().mode), 2);
    std::uint8_t vector[kBlock] = {};
    if (cbc) {
        check_iv(iv);
        std::memcpy(vector, bytes_of(iv), kBlock);
    }
    const std::size_t length = size_of(data);
    // No cipher text is empty: encryption pads every plain text.
    if (length == 0 || length % kBlock != 0)
        raise(PyExc_ValueError,
              cat("Cipher text length must be a positive multiple of 16 bytes, got ", py::int_(length)));
    const aes::Schedule s = object_schedule(self);
    const aes::Path path = aes::best_path();

    // The last block first: its padding fixes the result's length.
    const std::size_t blocks = length / kBlock;
    const std::uint8_t* in = bytes_of(data);
    // The length check above guarantees at least one block, so the unsigned blocks - 1 cannot wrap
    // round.
    const std::uint8_t* last_in = in + (blocks - 1) * kBlock;
    std::uint8_t last[kBlock];
    // CBC needs just the preceding cipher block to decipher this one, and the input still holds
    // it: for 48 bytes, the block at 32 chains from the one at 16. A single block chains from the
    // vector.
    if (cbc) aes::cbc_decrypt(s, blocks > 1 ? last_in - kBlock : vector, last_in, last, 1, path);
    else aes::ecb_decrypt(s, last_in, last, 1, path);
    const std::size_t k = aes::checked_padding(last, kBlock);
    if (k == 0) invalid_padding();

    // With 48 bytes and k = 11 the result has 37: 32 from the bulk pass and 5 copied from last. At
    // k = 16 that copy is empty.
    py::bytes out = new_bytes(length - k);
    std::uint8_t* target = writable(out);
    // Every block of the cipher text but the last, already deciphered.
    run_without_gil(aes::cipher_work(length - kBlock), [&] {
        core::prepare_for_writing(target, length - k);
        if (cbc) aes::cbc_decrypt(s, vector, in, target, blocks - 1, path);
        else aes::ecb_decrypt(s, in, target, blocks - 1, path);
    });
    std::memcpy(target + (blocks - 1) * kBlock, last, kBlock - k);
    return out;
}

}  // namespace tovarin::aes_cipher
