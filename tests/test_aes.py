"""tovarin.utils.AES: known answers, round trips against the cryptography
package, refusals, strict unpadding, the IV rules and the list-level
methods."""

import collections.abc
import copy
import pickle
import random
import threading
import warnings

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import tovarin.utils.AES as aes_module
from tovarin.utils.AES import AES

H = bytes.fromhex
K128 = H("2b7e151628aed2a6abf7158809cf4f3c")
K192 = H("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b")
K256 = H("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
IV = bytes(range(16))
P64 = H(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"
)
P64_BLOCKS = [P64[i : i + 16] for i in range(0, 64, 16)]
FIPS_PLAIN = H("00112233445566778899aabbccddeeff")
ECB_WARNING = (
    "Initialization vector not used in ECB mode. Providing an IV under ECB mode is a no-op but it might "
    "indicate an error in your program"
)
ROUND_KEYS_ERROR = "round_keys does not hold a valid key schedule"


def hexjoin(*parts):
    return H("".join(parts).replace(" ", ""))


def type_message(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def reference(key, data, iv=None):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    mode = modes.ECB() if iv is None else modes.CBC(iv[:16])
    enc = Cipher(algorithms.AES(key), mode).encryptor()
    return enc.update(padded) + enc.finalize()


def refused(obj, call, exc, text, *lists):
    """Runs call, expecting exc with exactly text; the object and the given
    lists are as they were before."""
    before = copy.deepcopy(vars(obj))
    kept = [copy.deepcopy(x) for x in lists]
    with pytest.raises(exc) as caught:
        call()
    assert type(caught.value) is exc and str(caught.value) == text
    assert vars(obj) == before
    assert list(lists) == kept


# ---------------------------------------------------------------- known answers

def word(round_keys, i):
    return bytes(round_keys[i // 4][i % 4]).hex()


@pytest.mark.parametrize(
    "key, rounds, checks",
    [
        (K128, 11, {4: "a0fafe17", 43: "b6630ca6"}),
        (K192, 13, {6: "fe0c91f7", 51: "01002202"}),
        (K256, 15, {8: "9ba35411", 59: "706c631e"}),
    ],
)
def test_key_expansion(key, rounds, checks):
    a = AES(key)
    rk = a.round_keys
    assert len(rk) == rounds and all(len(k) == 4 and all(len(w) == 4 for w in k) for k in rk)
    assert all(type(b) is int for k in rk for w in k for b in w)
    assert bytes(rk[0][0] + rk[0][1] + rk[0][2] + rk[0][3]) == key[:16]
    for i, expected in checks.items():
        assert word(rk, i) == expected
    again = a._expand_key(key)
    assert again == rk and again is not rk and again[0] is not rk[0] and again[0][0] is not rk[0][0]


def test_fips_appendix_b_block():
    a = AES(K128)
    plain, cipher = H("3243f6a8885a308d313198a2e0370734"), H("3925841d02dc09fbdc118597196a0b32")
    assert a._encrypt_single_block(plain) == cipher
    assert a._decrypt_single_block(cipher) == plain


@pytest.mark.parametrize(
    "key, cipher, pad_block",
    [
        (bytes(range(16)), "69c4e0d86a7b0430d8cdb78070b4c55a", "954f64f2e4e86e9eee82d20216684899"),
        (bytes(range(24)), "dda97ca4864cdfe06eaf70a0ec0d7191", "3fe7286abde5f03943d5777020259626"),
        (bytes(range(32)), "8ea2b7ca516745bfeafc49904b496089", "9f3b7504926f8bd36e3118e903a4cd4a"),
    ],
)
def test_fips_appendix_c(key, cipher, pad_block):
    a = AES(key, 1)
    assert a._encrypt_single_block(FIPS_PLAIN) == H(cipher)
    assert a._decrypt_single_block(H(cipher)) == FIPS_PLAIN
    ct, iv = a.encrypt(FIPS_PLAIN)
    assert iv is None and ct == H(cipher + pad_block)
    assert a.decrypt(ct) == FIPS_PLAIN


ECB_VECTORS = [
    (K128, "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf 43b1cd7f598ece23881b00e3ed030688 "
           "7b0c785e27e8ad3f8223207104725dd4", "a254be88e037ddd9d79fb6411c3f9df8"),
    (K192, "bd334f1d6e45f25ff712a214571fa5cc 974104846d0ad3ad7734ecb3ecee4eef ef7afd2270e2e60adce0ba2face6444e "
           "9a4b41ba738d6c72fb16691603c18e0e", "daa0af074bd8083c8a32d4fc563c55cc"),
    (K256, "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870 b6ed21b99ca6f4f9f153e7b1beafed1d "
           "23304b7a39f9f3ff067d8d8f9e24ecc7", "4c45dfb3b3b484ec35b0512dc8c1c4d6"),
]
CBC_VECTORS = [
    (K128, "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2 73bed6b8e3c1743b7116e69e22229516 "
           "3ff1caa1681fac09120eca307586e1a7", "8cb82807230e1321d3fae00d18cc2012"),
    (K192, "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a 571b242012fb7ae07fa9baac3df102e0 "
           "08b0e27988598881d920a9e64f5615cd", "612ccd79224b350935d45dd6a98f8176"),
    (K256, "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d 39f23369a9d9bacfa530e26304231461 "
           "b2eb05e2c39be9fcda6c19078c6a9d1b", "3f461796d6b0d6b2e0c2a72b4d80e644"),
]


@pytest.mark.parametrize("key, cipher, pad_block", ECB_VECTORS)
def test_sp800_38a_ecb(key, cipher, pad_block):
    a = AES(key, 1)
    assert a._encrypt_ECB(P64_BLOCKS) == hexjoin(cipher)
    assert a._decrypt_ECB([hexjoin(cipher)[i : i + 16] for i in range(0, 64, 16)]) == P64
    ct, iv = a.encrypt(P64)
    assert iv is None and ct == hexjoin(cipher, pad_block)
    assert a.decrypt(ct) == P64


@pytest.mark.parametrize("key, cipher, pad_block", CBC_VECTORS)
def test_sp800_38a_cbc(key, cipher, pad_block):
    a = AES(key)
    assert a._encrypt_CBC(P64_BLOCKS, IV) == hexjoin(cipher)
    assert a._decrypt_CBC([hexjoin(cipher)[i : i + 16] for i in range(0, 64, 16)], IV) == P64
    ct, iv = a.encrypt(P64, IV)
    assert iv is IV and ct == hexjoin(cipher, pad_block)
    assert a.decrypt(ct, IV) == P64


ZERO16 = "00" * 16
AESAVS = [
    # GFSbox: zero key
    (ZERO16, "f34481ec3cc627bacd5dc3fb08f273e6", "0336763e966d92595a567cc9ce537f5e"),
    (ZERO16, "58c8e00b2631686d54eab84b91f0aca1", "08a4e2efec8a8e3312ca7460b9040bbf"),
    ("00" * 24, "1b077a6af4b7f98229de786d7516b639", "275cfc0413d8ccb70513c3859b1d0f72"),
    ("00" * 32, "014730f80ac625fe84f026c60bfd547d", "5c9d844ed46f9885085e5d6a4f94c7d7"),
    # KeySbox: zero block
    ("10a58869d74be5a374cf867cfb473859", ZERO16, "6d251e6944b051e04eaa6fb4dbf78465"),
    ("e9f065d7c13573587f7875357dfbb16c53489f6a4bd0f7cd", ZERO16, "0956259c9cd5cfd0181cca53380cde06"),
    # VarTxt: zero key, blocks 80 00..00 and ff..ff
    (ZERO16, "80" + "00" * 15, "3ad78e726c1ec02b7ebfe92b23d9ec34"),
    (ZERO16, "ff" * 16, "3f5b8cc9ea855a0afa7347d23e8d664e"),
    ("00" * 24, "80" + "00" * 15, "6cd02513e8d4dc986b4afe087a60bd0c"),
    ("00" * 24, "ff" * 16, "b13db4da1f718bc6904797c82bcf2d32"),
    ("00" * 32, "80" + "00" * 15, "ddc6bf790c15760d8d9aeb6f9a75fd4e"),
    ("00" * 32, "ff" * 16, "acdace8078a32b1a182bfa4987ca1347"),
    # VarKey: zero block, keys 80 00..00 and ff..ff
    ("80" + "00" * 15, ZERO16, "0edd33d3c621e546455bd8ba1418bec8"),
    ("ff" * 16, ZERO16, "a1f6258c877d5fcd8964484538bfc92c"),
    ("80" + "00" * 23, ZERO16, "de885dc87f5a92594082d02cc1e1b42c"),
    ("ff" * 24, ZERO16, "dd8a493514231cbf56eccee4c40889fb"),
    ("80" + "00" * 31, ZERO16, "e35a6dcb19b201a01ebcfa8aa22b5759"),
    ("ff" * 32, ZERO16, "4bf85f1b5d54adbc307b0a048389adcb"),
]


@pytest.mark.parametrize("key, plain, cipher", AESAVS)
def test_aesavs_known_answers(key, plain, cipher):
    a = AES(H(key))
    assert a._encrypt_single_block(H(plain)) == H(cipher)
    assert a._decrypt_single_block(H(cipher)) == H(plain)
    assert a._encrypt_CBC([H(plain)], bytes(16)) == H(cipher)


def test_tables():
    a = AES(K128)
    rcon = getattr(a, "_AES__Rcon")
    assert type(rcon) is tuple and len(rcon) == 30
    assert rcon[:16] == (0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36, 0x6C, 0xD8, 0xAB, 0x4D, 0x9A, 0x2F)
    assert rcon[-1] == 0x91
    s, inv = getattr(a, "_AES__S_box"), getattr(a, "_AES__Inv_S_box")
    assert len(s) == len(inv) == 16 and all(type(r) is list and len(r) == 16 for r in s + inv)
    assert s[0][:4] == [0x63, 0x7C, 0x77, 0x7B] and inv[0][:4] == [0x52, 0x09, 0x6A, 0xD5]
    for x in range(256):
        y = inv[x >> 4][x & 15]
        assert s[y >> 4][y & 15] == x


# -------------------------------------------------------- round trips, agreement

@pytest.mark.parametrize("key_size", [16, 24, 32])
@pytest.mark.parametrize("mode", [1, 2])
def test_round_trip_every_short_length(key_size, mode):
    rng = random.Random(key_size * 10 + mode)
    a = AES(rng.randbytes(key_size), mode)
    for length in range(65):
        data = rng.randbytes(length)
        ct, iv = a.encrypt(data)
        assert len(ct) == 16 * (length // 16 + 1)
        assert a.decrypt(ct, iv) == data


@pytest.mark.parametrize("key_size", [16, 24, 32])
@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("length", [0, 15, 16, 17, 4095, 65536 + 5, (1 << 20) + 3])
def test_agrees_with_cryptography(key_size, mode, length):
    rng = random.Random(length * 7 + key_size + mode)
    key, data = rng.randbytes(key_size), rng.randbytes(length)
    iv = rng.randbytes(16) if mode == 2 else None
    a = AES(key, mode)
    ct, returned = a.encrypt(data, iv)
    assert returned is iv
    expected = reference(key, data, iv)
    assert ct == expected
    assert a.decrypt(expected, iv) == data


def test_threads_give_the_serial_results():
    rng = random.Random(5)
    jobs = [(rng.randbytes(16 + 8 * (i % 3)), rng.randbytes(1 << 20), rng.randbytes(16)) for i in range(4)]
    serial = [AES(k).encrypt(d, iv)[0] for k, d, iv in jobs]
    results = [None] * 4
    start = threading.Barrier(4)

    def work(i):
        k, d, iv = jobs[i]
        start.wait()
        ct = AES(k).encrypt(d, iv)[0]
        results[i] = (ct, AES(k).decrypt(ct, iv) == d)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r[0] for r in results] == serial and all(r[1] for r in results)


@pytest.mark.parametrize("clone", [lambda a: pickle.loads(pickle.dumps(a)), copy.deepcopy])
def test_pickle_and_deepcopy(clone):
    a = AES(K192, 2)
    b = clone(a)
    assert type(b) is AES and vars(b) == vars(a)
    assert b.encrypt(P64, IV) == a.encrypt(P64, IV)
    assert b.decrypt(a.encrypt(P64, IV)[0], IV) == P64


def test_reassigned_round_keys_take_effect():
    a = AES(K128)
    a.round_keys = AES(K256).round_keys
    a.nr = 14
    assert a._encrypt_single_block(FIPS_PLAIN) == AES(K256)._encrypt_single_block(FIPS_PLAIN)


class KeyList(list):
    """A list whose items indexing gives: read item by item, never as a block."""


class Byte(int):
    pass


@pytest.mark.parametrize("mode, iv", [(1, None), (2, IV)])
def test_round_keys_changed_in_place_take_effect(mode, iv):
    # Each call reads the schedule anew, also after calls with the same lists.
    a = AES(K128, mode)
    before = a.encrypt(P64, iv)[0]
    a.round_keys[5][1][2] ^= 1
    changed = a.encrypt(P64, iv)[0]
    by_items = AES(K128, mode)
    by_items.round_keys = KeyList(KeyList(KeyList(Byte(b) for b in word) for word in key) for key in a.round_keys)
    assert changed != before and changed == by_items.encrypt(P64, iv)[0]
    assert a.decrypt(changed, iv) == P64 == by_items.decrypt(changed, iv)
    a.round_keys[5][1][2] ^= 1
    assert a.encrypt(P64, iv)[0] == before


@pytest.mark.parametrize(
    "change",
    [
        lambda a: setattr(a, "nr", 11),
        lambda a: setattr(a, "nr", 10.0),
        lambda a: setattr(a, "round_keys", a.round_keys[:10]),
        lambda a: setattr(a, "round_keys", "x"),
        lambda a: a.round_keys[3].append([0, 0, 0, 0]),
        lambda a: a.round_keys[10][3].__setitem__(2, 256),
        lambda a: a.round_keys[0][0].__setitem__(0, -1),
        lambda a: a.round_keys[5][1].__setitem__(0, True),
        lambda a: a.round_keys[5][1].__setitem__(0, 1.0),
    ],
)
def test_invalid_schedule_is_refused(change):
    a = AES(K128, 1)
    change(a)
    for call in (lambda: a.encrypt(b"x"), lambda: a.decrypt(bytes(16)), lambda: a._encrypt_single_block(bytes(16)),
                 lambda: a._decrypt_ECB([bytes(16)])):
        refused(a, call, ValueError, ROUND_KEYS_ERROR)


def test_block_methods_use_the_kernel_tables():
    # The list-level methods read the object's boxes; the block methods do not.
    a = AES(K128)
    identity = [list(range(16 * r, 16 * r + 16)) for r in range(16)]
    setattr(a, "_AES__S_box", identity)
    assert a._encrypt_single_block(FIPS_PLAIN) == AES(K128)._encrypt_single_block(FIPS_PLAIN)
    assert a._AES__sub_byte(0x53, getattr(a, "_AES__S_box")) == 0x53


# -------------------------------------------------------------------- refusals

class B(bytes):
    pass


@pytest.mark.parametrize(
    "key, got",
    [("k" * 16, "str"), (bytearray(16), "bytearray"), (B(16), "B"), (None, "NoneType")],
)
def test_key_type_refused(key, got):
    with pytest.raises(TypeError) as caught:
        AES(key)
    assert str(caught.value) == type_message("key", "bytes", got)


@pytest.mark.parametrize("key", [b"", bytes(15), bytes(17), bytes(33)])
@pytest.mark.parametrize("mode", [2, 3])
def test_key_length_refused(key, mode):
    with pytest.raises(ValueError) as caught:
        AES(key, mode)
    assert str(caught.value) == "Only 128, 192 and 256 bit keys are supported!"


@pytest.mark.parametrize("mode", [3, 0, "2", None])
def test_mode_refused(mode):
    with pytest.raises(ValueError) as caught:
        AES(bytes(16), mode)
    assert str(caught.value) == "Unsupported mode!"


def test_mode_equality_error_propagates():
    class Odd:
        def __eq__(self, other):
            raise KeyError("eq")

    with pytest.raises(KeyError):
        AES(bytes(16), Odd())


CBC = AES(K128)
ECB = AES(K128, 1)
CT = CBC.encrypt(b"abc", IV)[0]
BOX = getattr(CBC, "_AES__S_box")


@pytest.mark.parametrize(
    "obj, call, name, expected, got",
    [
        (CBC, lambda a: a.encrypt("x"), "data", "bytes", "str"),
        (CBC, lambda a: a.decrypt(bytearray(16)), "data", "bytes", "bytearray"),
        (CBC, lambda a: a.encrypt(b"x", "0" * 16), "iv", "bytes", "str"),
        (CBC, lambda a: a.encrypt(b"x", bytearray(16)), "iv", "bytes", "bytearray"),
        (CBC, lambda a: a.decrypt(CT), "iv", "bytes", "NoneType"),
        (CBC, lambda a: a.decrypt(CT, None), "iv", "bytes", "NoneType"),
        (CBC, lambda a: a.encrypt(b"x", B(16)), "iv", "bytes", "B"),
        (CBC, lambda a: a._encrypt_ECB((b"",)), "blocks", "list", "tuple"),
        (CBC, lambda a: a._encrypt_CBC([], bytearray(16)), "iv", "bytes", "bytearray"),
        (CBC, lambda a: a._decrypt_CBC("x", IV), "blocks", "list", "str"),
        (CBC, lambda a: a._encrypt_ECB([bytes(16), bytearray(16)]), "data", "bytes", "bytearray"),
        (CBC, lambda a: a._decrypt_CBC([bytes(16), "x"], IV), "data", "bytes", "str"),
        (CBC, lambda a: a._encrypt_single_block(bytearray(16)), "data", "bytes", "bytearray"),
        (CBC, lambda a: a._expand_key(bytearray(16)), "key", "bytes", "bytearray"),
        (CBC, lambda a: a._AES__pad_data(b"", True), "n", "int", "bool"),
        (CBC, lambda a: a._AES__pad_data(bytearray(), 16), "data", "bytes", "bytearray"),
        (CBC, lambda a: a._AES__unpad_data(None), "data", "bytes", "NoneType"),
        (CBC, lambda a: a._AES__split([1], 2.0), "n", "int", "float"),
        (CBC, lambda a: a._AES__split((1,), 2), "a", "list", "tuple"),
        (CBC, lambda a: a._AES__chunk((1,), 2), "l", "list", "tuple"),
        (CBC, lambda a: a._AES__chunk([1], True), "n", "int", "bool"),
        (CBC, lambda a: a._AES__sub_byte(True, BOX), "b", "int", "bool"),
        (CBC, lambda a: a._AES__sub_byte(1, tuple(BOX)), "box", "list", "tuple"),
        (CBC, lambda a: a._AES__g((1, 2, 3, 4), b"\x01"), "block", "list", "tuple"),
        (CBC, lambda a: a._AES__g([1, 2, 3, 4], 1), "rc", "bytes", "int"),
        (CBC, lambda a: a._AES__shift_rows((1,)), "s", "list", "tuple"),
        (CBC, lambda a: a._AES__inv_shift_rows(None), "s", "list", "NoneType"),
        (CBC, lambda a: a._AES__mix_column2((1, 2, 3, 4)), "col", "list", "tuple"),
        (CBC, lambda a: a._AES__mix_columns([(1, 2, 3, 4)]), "col", "list", "tuple"),
        (CBC, lambda a: a._AES__inv_mix_columns(((1, 2, 3, 4),)), "state", "list", "tuple"),
        (CBC, lambda a: a._AES__sub_bytes([[True]], BOX), "b", "int", "bool"),
        (CBC, lambda a: a._AES__add_round_key([], ()), "round_key", "list", "tuple"),
        (CBC, lambda a: a._AES__round([[1] * 4] * 4, ()), "round_key", "list", "tuple"),
        (CBC, lambda a: a._AES__inv_round((), []), "state", "list", "tuple"),
    ],
)
def test_argument_types_refused(obj, call, name, expected, got):
    refused(obj, lambda: call(obj), TypeError, type_message(name, expected, got))


def test_mode_values_by_equality():
    rng = random.Random(3)
    data = rng.randbytes(40)
    assert AES(K128, 2.0).encrypt(data, IV)[0] == reference(K128, data, IV)
    assert AES(K128, True).encrypt(data)[0] == reference(K128, data)
    a = AES(K128)
    a.mode = 1
    assert a.encrypt(data) == (reference(K128, data), None)
    a.mode = 3
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ct, iv = a.encrypt(data, IV)
    assert ct == reference(K128, data) and iv is IV
    assert a.decrypt(ct, "junk") == data


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.encrypt(),
        lambda a: a.encrypt(b"", None, 1),
        lambda a: a.encrypt(data=b"", ivv=None),
        lambda a: a.decrypt(b"", data=b""),
        lambda a: a._AES__xtime(),
    ],
)
def test_argument_count_refused(call):
    a = AES(K128)
    before = copy.deepcopy(vars(a))
    with pytest.raises(TypeError):
        call(a)
    assert vars(a) == before


def test_keyword_arguments():
    a = AES(key=K128, mode=1)
    assert a.encrypt(data=FIPS_PLAIN, iv=None) == a.encrypt(FIPS_PLAIN)
    assert a.decrypt(data=a.encrypt(FIPS_PLAIN)[0]) == FIPS_PLAIN
    assert a._AES__pad_data(data=b"ab", n=4) == b"ab\x02\x02"


# ------------------------------------------------ strict unpadding, sizes

def crafted(a, last_block, before=b""):
    return a._encrypt_ECB([before[i : i + 16] for i in range(0, len(before), 16)] + [last_block])


@pytest.mark.parametrize(
    "last",
    [bytes(15) + b"\x00", bytes(15) + b"\x11", bytes(15) + b"\xff", bytes(13) + b"\x01\x03\x03",
     bytes(14) + b"\x03\x02"],
)
def test_invalid_padding(last):
    a = AES(K128, 1)
    ct = crafted(a, last, bytes(16))
    refused(a, lambda: a.decrypt(ct), ValueError, "Invalid padding")


def test_valid_crafted_padding():
    a = AES(K128, 1)
    assert a.decrypt(crafted(a, b"A" * 15 + b"\x01")) == b"A" * 15
    assert a.decrypt(crafted(a, b"\x10" * 16, b"B" * 16)) == b"B" * 16
    assert a.decrypt(crafted(a, b"\x10" * 16)) == b""


@pytest.mark.parametrize(
    "data, result",
    [(b"\x01", b""), (b"abc\x02\x02", b"abc"), (b"\x10" * 16, b""), (b"x" * 20 + b"\x10" * 16, b"x" * 20)],
)
def test_unpad_data_accepts(data, result):
    assert AES(K128)._AES__unpad_data(data) == result


@pytest.mark.parametrize(
    "data, exc, text",
    [
        (b"\x03\x03", ValueError, "Invalid padding"),
        (b"\x00", ValueError, "Invalid padding"),
        (b"x" * 20 + b"\x11" * 17, ValueError, "Invalid padding"),
        (b"abc\x01\x02", ValueError, "Invalid padding"),
        (b"", IndexError, "index out of range"),
    ],
)
def test_unpad_data_refuses(data, exc, text):
    a = AES(K128)
    refused(a, lambda: a._AES__unpad_data(data), exc, text)


def test_wrong_key_garbage_is_refused():
    a = AES(bytes(16), 1)
    assert a._decrypt_single_block(bytes(16))[-1] == 0x3A
    refused(a, lambda: a.decrypt(bytes(16)), ValueError, "Invalid padding")


LENGTH = "Cipher text length must be a positive multiple of 16 bytes, got "


@pytest.mark.parametrize(
    "obj, call, exc, text",
    [
        (ECB, lambda a: a.decrypt(b""), ValueError, LENGTH + "0"),
        (CBC, lambda a: a.decrypt(b"", IV), ValueError, LENGTH + "0"),
        (CBC, lambda a: a._encrypt_single_block(bytes(15)), ValueError, "A block must be exactly 16 bytes, got 15"),
        (CBC, lambda a: a._encrypt_single_block(bytes(17)), ValueError, "A block must be exactly 16 bytes, got 17"),
        (CBC, lambda a: a._decrypt_single_block(bytes(15)), ValueError, "A block must be exactly 16 bytes, got 15"),
        (CBC, lambda a: a._decrypt_single_block(bytes(17)), ValueError, "A block must be exactly 16 bytes, got 17"),
        (CBC, lambda a: a._encrypt_ECB([bytes(16), bytes(15)]), ValueError, "A block must be exactly 16 bytes, got 15"),
        (CBC, lambda a: a._decrypt_CBC([bytes(20)], bytes(16)), ValueError, "A block must be exactly 16 bytes, got 20"),
        (ECB, lambda a: a.decrypt(bytes(17)), ValueError, LENGTH + "17"),
        (CBC, lambda a: a.decrypt(bytes(31), bytes(16)), ValueError, LENGTH + "31"),
        (CBC, lambda a: a.encrypt(b"x", bytes(8)), ValueError, "Initialization vector must be at least 16 bytes, got 8"),
        (CBC, lambda a: a.decrypt(bytes(16), bytes(15)), ValueError,
         "Initialization vector must be at least 16 bytes, got 15"),
        (CBC, lambda a: a._encrypt_CBC([], bytes(8)), ValueError,
         "Initialization vector must be at least 16 bytes, got 8"),
        (CBC, lambda a: a._decrypt_CBC([bytes(15)], bytes(8)), ValueError,
         "Initialization vector must be at least 16 bytes, got 8"),
        (CBC, lambda a: a._AES__pad_data(b"x", 0), ValueError, "Padding block size must be from 1 to 255, got 0"),
        (CBC, lambda a: a._AES__pad_data(b"x", 256), ValueError, "Padding block size must be from 1 to 255, got 256"),
    ],
)
def test_size_refusals(obj, call, exc, text):
    blocks = [bytes(16), bytes(15)]
    refused(obj, lambda: call(obj), exc, text, blocks)


def test_driver_leaves_the_list_unchanged():
    a = AES(K128)
    blocks = list(P64_BLOCKS)
    ct = a._encrypt_CBC(blocks, IV)
    assert blocks == P64_BLOCKS and all(x is y for x, y in zip(blocks, P64_BLOCKS))
    cblocks = [ct[i : i + 16] for i in range(0, 64, 16)]
    kept = list(cblocks)
    assert a._decrypt_CBC(cblocks, IV) == P64 and cblocks == kept
    assert a._encrypt_ECB([]) == b"" and a._decrypt_CBC([], IV) == b""


@pytest.mark.parametrize("count", [1, 8, 9, 37])
def test_drivers_agree_with_cryptography(count):
    rng = random.Random(count)
    key, iv = rng.randbytes(24), rng.randbytes(16)
    blocks = [rng.randbytes(16) for _ in range(count)]
    data = b"".join(blocks)

    def raw(mode, decrypt, text):
        c = Cipher(algorithms.AES(key), mode)
        op = c.decryptor() if decrypt else c.encryptor()
        return op.update(text) + op.finalize()

    a = AES(key)
    assert a._encrypt_ECB(blocks) == raw(modes.ECB(), False, data)
    assert a._decrypt_ECB(blocks) == raw(modes.ECB(), True, data)
    assert a._encrypt_CBC(blocks, iv) == raw(modes.CBC(iv), False, data)
    assert a._decrypt_CBC(blocks, iv) == raw(modes.CBC(iv), True, data)


def test_long_iv_uses_its_first_block():
    a = AES(K128)
    long_iv = IV + b"tail"
    ct, iv = a.encrypt(P64, long_iv)
    assert iv is long_iv and ct == a.encrypt(P64, IV)[0]
    assert a.decrypt(ct, long_iv) == P64
    assert a._encrypt_CBC(P64_BLOCKS, long_iv) == a._encrypt_CBC(P64_BLOCKS, IV)


def test_block_length_is_read_at_each_call(monkeypatch):
    a = AES(K128)
    a.block_length = 8
    drawn = []
    monkeypatch.setattr(aes_module.os, "urandom", lambda n: drawn.append(n) or bytes(n))
    refused(a, lambda: a.encrypt(b"x"), ValueError, "A block must be exactly 16 bytes, got 8")
    refused(a, lambda: a.decrypt(bytes(16), IV), ValueError, "A block must be exactly 16 bytes, got 8")
    assert drawn == []


# The last one is long enough for its result to be asked of the system at once.
@pytest.mark.parametrize("length", [16 * 700, 16 * 700 + 5, (5 << 20) + 3])
def test_large_inputs_beyond_the_gil_threshold(length):
    rng = random.Random(length)
    data = rng.randbytes(length)
    for mode, iv in ((1, None), (2, IV)):
        a = AES(K256, mode)
        ct = a.encrypt(data, iv)[0]
        assert ct == reference(K256, data, iv) and a.decrypt(ct, iv) == data


# ------------------------------------------------------------ IV and warning

def test_drawn_iv(monkeypatch):
    calls = []

    def fake(n):
        calls.append(n)
        return bytes(range(n))

    monkeypatch.setattr(aes_module.os, "urandom", fake)
    ct, iv = AES(K128).encrypt(P64)
    assert calls == [16] and iv == bytes(range(16))
    assert ct[:64] == hexjoin(CBC_VECTORS[0][1])


def test_drawn_iv_is_fresh():
    a = AES(K128)
    (c1, iv1), (c2, iv2) = a.encrypt(b"same"), a.encrypt(b"same")
    assert type(iv1) is bytes and type(iv2) is bytes and len(iv1) == len(iv2) == 16
    assert iv1 != iv2 and c1 != c2


def test_patched_urandom_of_a_wrong_kind_is_refused(monkeypatch):
    a = AES(K128)
    monkeypatch.setattr(aes_module.os, "urandom", lambda n: bytearray(n))
    refused(a, lambda: a.encrypt(b"x"), TypeError, type_message("iv", "bytes", "bytearray"))


def test_ecb_iv_warns_every_time():
    a = AES(K128, 1)
    iv = bytes(16)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        r1 = a.encrypt(P64, iv)
        r2 = a.encrypt(P64, iv)
    assert [(w.category, str(w.message)) for w in seen] == [(UserWarning, ECB_WARNING)] * 2
    assert r1[0] == r2[0] == a.encrypt(P64)[0] and r1[1] is iv and r2[1] is iv
    assert a.encrypt(P64)[1] is None


def test_ecb_iv_warning_as_error():
    a = AES(K128, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning) as caught:
            a.encrypt(P64, bytes(16))
    assert str(caught.value) == ECB_WARNING


def test_ecb_iv_warning_through_the_module_global(monkeypatch):
    seen = []
    monkeypatch.setattr(aes_module, "warnings", type("W", (), {"warn": staticmethod(seen.append)}))
    AES(K128, 1).encrypt(b"x", b"iv")
    assert seen == [ECB_WARNING]


@pytest.mark.parametrize("iv", ["junk", bytes(8), None, 5])
def test_ecb_decrypt_ignores_iv(iv):
    a = AES(K128, 1)
    ct = a.encrypt(P64)[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert a.decrypt(ct, iv) == P64


# ------------------------------------------------------------ list-level methods

A = AES(K128)


def state_of(hex_block):
    b = H(hex_block)
    return [list(b[i : i + 4]) for i in range(0, 16, 4)]


def block_of(state):
    return bytes(b for col in state for b in col)


@pytest.mark.parametrize(
    "a, result",
    [(0x57, 0xAE), (0xAE, 0x47), (0x80, 0x1B), (0xFF, 0xE5), (-1, 0xE5), (0x153, 0x2A6), (2**70, 2**71),
     (2**70 + 0x80, ((2**71 + 0x100) ^ 0x1B) & 0xFF), (0, 0), (True, 2)],
)
def test_xtime(a, result):
    out = A._AES__xtime(a)
    assert out == result and type(out) is int


def test_xtime_float():
    with pytest.raises(TypeError) as caught:
        A._AES__xtime(1.5)
    assert str(caught.value) == "unsupported operand type(s) for &: 'float' and 'int'"


@pytest.mark.parametrize("b, result", [(0x53, 0xED), (0x05, 0x6B), (0x153, 0xED), (-1, 0x16), (2**80 + 0x53, 0xED)])
def test_sub_byte(b, result):
    assert A._AES__sub_byte(b, BOX) == result


def test_sub_byte_reads_the_given_box():
    box = [[100 * r + c for c in range(16)] for r in range(16)]
    assert A._AES__sub_byte(0x05, box) == 5 and A._AES__sub_byte(0x3A, box) == 310
    bad = [[1.5] * 16 for _ in range(16)]
    refused(A, lambda: A._AES__sub_byte(0, bad), TypeError, "S-box entries must be int, got float", bad)
    refused(A, lambda: A._AES__sub_byte(0x20, [[1]]), IndexError, "list index out of range")


def test_sub_bytes_new_lists():
    state = ((0x53, 0x00), iter([0xFF]))
    out = A._AES__sub_bytes(state, BOX)
    assert out == [[0xED, 0x63], [0x16]]
    s = state_of("193de3bea0f4e22b9ac68d2ae9f84808")
    kept = copy.deepcopy(s)
    out = A._AES__sub_bytes(s, BOX)
    assert s == kept and out == state_of("d42711aee0bf98f1b8b45de51e415230")
    assert out is not s and all(x is not y for x, y in zip(out, s))


def test_shift_rows_in_place():
    s = state_of("d42711aee0bf98f1b8b45de51e415230")
    cols = list(s)
    assert A._AES__shift_rows(s) is s and all(x is y for x, y in zip(s, cols))
    assert s == state_of("d4bf5d30e0b452aeb84111f11e2798e5")
    assert A._AES__inv_shift_rows(s) is s and all(x is y for x, y in zip(s, cols))
    assert s == state_of("d42711aee0bf98f1b8b45de51e415230")


def test_mix_columns_identity_and_values():
    s = state_of("d4bf5d30e0b452aeb84111f11e2798e5")
    cols = list(s)
    out = A._AES__mix_columns(s)
    assert out is not s and all(x is y for x, y in zip(out, cols))
    assert out == state_of("046681e5e0cb199a48f8d37a2806264c")
    back = A._AES__inv_mix_columns(out)
    assert back == state_of("d4bf5d30e0b452aeb84111f11e2798e5") and all(x is y for x, y in zip(back, cols))
    col = [0xDB, 0x13, 0x53, 0x45]
    assert A._AES__mix_column2(col) is col and col == [0x8E, 0x4D, 0xA1, 0xBC]


def test_mix_column_beyond_bytes_follows_the_steps():
    col = [0x153, -1, 2**65, 7]
    a0, a1, a2, a3 = col

    def xt(a):
        return ((a << 1) ^ 0x1B) & 0xFF if a & 0x80 else a << 1

    t = a0 ^ a1 ^ a2 ^ a3
    expected = [a0 ^ t ^ xt(a0 ^ a1), a1 ^ t ^ xt(a1 ^ a2), a2 ^ t ^ xt(a2 ^ a3), a3 ^ t ^ xt(a3 ^ a0)]
    assert A._AES__mix_column2(col) == expected


def test_add_round_key_zip_like():
    state, key = [[1, 2, 3], [4, 5, 6, 7], [8]], [[1, 1, 1, 1], [1, 1], [0, 0], [9]]
    kept = copy.deepcopy((state, key))
    out = A._AES__add_round_key(state, key)
    assert out == [[0, 3, 2], [5, 4], [8]] and (state, key) == kept
    assert all(x is not y for x, y in zip(out, state))


def test_g():
    block = [0x09, 0xCF, 0x4F, 0x3C]
    assert A._AES__g(block, b"\x01") == [0x8B, 0x84, 0xEB, 0x01]
    assert block == [0x09, 0xCF, 0x4F, 0x3C]
    refused(A, lambda: A._AES__g(block, b""), IndexError, "index out of range", block)


def test_round_and_inv_round():
    s0 = state_of("193de3bea0f4e22b9ac68d2ae9f84808")
    rk1 = A.round_keys[1]
    kept = copy.deepcopy(s0)
    s1 = A._AES__round(s0, rk1)
    assert s1 == state_of("a49c7ff2689f352b6b5bea43026a5049") and s0 == kept

    def sr_sb(s):
        return A._AES__shift_rows(A._AES__sub_bytes(s, BOX))

    # The inverse round undoes a cipher round from the point after its substitution and shift.
    assert A._AES__inv_round(sr_sb(s1), rk1) == state_of("d4bf5d30e0b452aeb84111f11e2798e5") == sr_sb(s0)


def test_round_uses_the_objects_box():
    a = AES(K128)
    setattr(a, "_AES__S_box", [list(range(16 * r, 16 * r + 16)) for r in range(16)])
    s = state_of("193de3bea0f4e22b9ac68d2ae9f84808")
    plain = a._AES__add_round_key(a._AES__mix_columns(a._AES__shift_rows(copy.deepcopy(s))), a.round_keys[1])
    assert a._AES__round(s, a.round_keys[1]) == plain


@pytest.mark.parametrize(
    "items, n, lengths",
    [(16, 4, [4, 4, 4, 4]), (10, 4, [3, 3, 2, 2]), (3, 5, [1, 1, 1, 0, 0]), (5, -2, []), (5, -(2**100), []), (0, 3, [0, 0, 0])],
)
def test_split(items, n, lengths):
    a = list(range(items))
    parts = A._AES__split(a, n)
    assert [len(p) for p in parts] == lengths
    assert [x for p in parts for x in p] == (a if n > 0 else [])
    assert all(p is not a for p in parts) and a == list(range(items))


def test_split_by_zero():
    refused(A, lambda: A._AES__split([1], 0), ZeroDivisionError, "integer division or modulo by zero")


def test_chunk_is_a_lazy_generator():
    items = list(range(10))
    gen = A._AES__chunk(items, 4)
    assert isinstance(gen, collections.abc.Generator) and iter(gen) is gen
    items.extend([10, 11])
    assert next(gen) == [0, 1, 2, 3]
    items.append(12)
    assert list(gen) == [[4, 5, 6, 7], [8, 9, 10, 11]]
    assert [len(c) for c in A._AES__chunk(list(range(10)), 4)] == [4, 4, 2]
    assert list(A._AES__chunk(list(range(10)), -1)) == []


def test_chunk_protocol():
    gen = A._AES__chunk([1, 2, 3], 2)
    with pytest.raises(TypeError):
        gen.send(1)
    assert gen.send(None) == [1, 2] and gen.send("anything") == [3]
    with pytest.raises(StopIteration):
        next(gen)
    closed = A._AES__chunk([1, 2, 3], 2)
    closed.close()
    assert list(closed) == []
    thrown = A._AES__chunk([1, 2, 3], 2)
    with pytest.raises(KeyError):
        thrown.throw(KeyError("k"))
    assert list(thrown) == []
    zero = A._AES__chunk([1], 0)
    with pytest.raises(ValueError) as caught:
        next(zero)
    assert str(caught.value) == "range() arg 3 must not be zero"
    assert list(zero) == []


def test_round_keys_unchanged_by_use():
    a = AES(K256)
    kept = copy.deepcopy(a.round_keys)
    for i in range(500):
        a._decrypt_single_block(a._encrypt_single_block(i.to_bytes(16, "big")))
    assert a.round_keys == kept


# ----------------------------------------------------------------- object form

def test_module_namespace():
    names = sorted(k for k in vars(aes_module) if not (k.startswith("__") and k.endswith("__")))
    assert names == ["AES", "Any", "Generator", "List", "Union", "chain", "os", "warnings"]
    import itertools
    import os
    import typing

    assert aes_module.chain is itertools.chain and aes_module.os is os and aes_module.List is typing.List


def test_class_form():
    assert AES.__bases__ == (object,) and AES.__module__ == "tovarin.utils.AES" and AES.__qualname__ == "AES"
    methods = [k for k, v in vars(AES).items() if callable(v)]
    assert methods == [
        "__init__", "_expand_key", "_AES__g", "encrypt", "_encrypt_ECB", "_encrypt_CBC", "_encrypt_single_block",
        "decrypt", "_decrypt_CBC", "_decrypt_ECB", "_decrypt_single_block", "_AES__xtime", "_AES__split",
        "_AES__chunk", "_AES__sub_byte", "_AES__sub_bytes", "_AES__shift_rows", "_AES__inv_shift_rows",
        "_AES__round", "_AES__inv_round", "_AES__mix_column2", "_AES__mix_columns", "_AES__inv_mix_columns",
        "_AES__add_round_key", "_AES__pad_data", "_AES__unpad_data", "__repr__",
    ]
    doc = AES.__doc__
    for phrase in ("confidentiality only", "ECB shows equal blocks as equal", "never reused", "HMAC-SHA-256",
                   "not constant-time"):
        assert phrase in doc


def test_fields():
    a = AES(K192, True)
    assert list(vars(a)) == [
        "_AES__Rcon", "_AES__ECB", "_AES__CBC", "_AES__S_box", "_AES__Inv_S_box", "nb", "nk", "nr", "mode",
        "block_length", "round_keys",
    ]
    assert (a._AES__ECB, a._AES__CBC, a.nb, a.nk, a.nr, a.block_length) == (1, 2, 4, 6, 12, 16)
    assert a.mode is True
