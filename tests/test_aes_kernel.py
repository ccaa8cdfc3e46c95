"""The AES kernel's paths through tovarin.utils._aes_kernel: each path
against the cryptography package and against the other path."""

import random

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import tovarin.utils._aes_kernel as kernel
from tovarin.utils.AES import AES

PATHS = [
    "table",
    pytest.param("aesni", marks=pytest.mark.skipif("aesni" not in kernel.paths(),
                                                     reason="this processor has no AES-NI")),
    pytest.param("vaes", marks=pytest.mark.skipif("vaes" not in kernel.paths(),
                                                    reason="this processor has no VAES with AVX-512")),
]


def reference(key, iv, data, decrypt):
    mode = modes.ECB() if iv is None else modes.CBC(iv)
    cipher = Cipher(algorithms.AES(key), mode)
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(data) + op.finalize()


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("key_size", [16, 24, 32])
# Around the steps of each path: 8 blocks for AES-NI; 4 per register and 32
# per step for VAES, whose last blocks take the AES-NI loop.
@pytest.mark.parametrize("blocks", [0, 1, 3, 4, 5, 7, 8, 9, 16, 17, 31, 32, 33, 36, 39, 67, 1000])
def test_raw_modes_agree_with_cryptography(path, key_size, blocks):
    rng = random.Random(blocks * 100 + key_size)
    key, iv, data = rng.randbytes(key_size), rng.randbytes(16), rng.randbytes(16 * blocks)
    ecb = kernel.ecb_encrypt(key, data, path)
    cbc = kernel.cbc_encrypt(key, iv, data, path)
    assert ecb == reference(key, None, data, False)
    assert cbc == reference(key, iv, data, False)
    assert kernel.ecb_decrypt(key, ecb, path) == data
    assert kernel.cbc_decrypt(key, iv, cbc, path) == data
    assert kernel.ecb_decrypt(key, data, path) == reference(key, None, data, True)
    assert kernel.cbc_decrypt(key, iv, data, path) == reference(key, iv, data, True)


@pytest.mark.skipif("aesni" not in kernel.paths(), reason="this processor has no AES-NI")
@pytest.mark.parametrize("key_size", [16, 24, 32])
def test_paths_give_identical_bytes(key_size):
    rng = random.Random(key_size)
    key, iv, data = rng.randbytes(key_size), rng.randbytes(16), rng.randbytes(1 << 20)
    fast = kernel.paths()[1:]
    for name in ("ecb_encrypt", "ecb_decrypt"):
        f = getattr(kernel, name)
        assert all(f(key, data, "table") == f(key, data, path) for path in fast)
    for name in ("cbc_encrypt", "cbc_decrypt"):
        f = getattr(kernel, name)
        assert all(f(key, iv, data, "table") == f(key, iv, data, path) for path in fast)


def test_selected_path():
    paths = kernel.paths()
    assert type(paths) is tuple and paths[0] == "table" and set(paths) <= {"table", "aesni", "vaes"}
    assert paths in (("table",), ("table", "aesni"), ("table", "aesni", "vaes"))
    assert kernel.selected() == paths[-1]


def test_the_class_uses_the_kernel():
    rng = random.Random(9)
    key, iv, data = rng.randbytes(32), rng.randbytes(16), rng.randbytes(160)
    assert AES(key)._encrypt_CBC([data[i : i + 16] for i in range(0, 160, 16)], iv) == kernel.cbc_encrypt(
        key, iv, data, kernel.selected())


@pytest.mark.parametrize(
    "call, exc, value",
    [
        (lambda: kernel.ecb_encrypt(bytes(16), bytes(16), "nope"), ValueError, "'nope'"),
        (lambda: kernel.cbc_decrypt(bytes(16), bytes(16), bytes(16), None), ValueError, "None"),
        (lambda: kernel.ecb_decrypt(bytes(16), bytes(15), "table"), ValueError, "15"),
        (lambda: kernel.ecb_encrypt(bytes(20), bytes(16), "table"), ValueError, "20"),
        (lambda: kernel.cbc_encrypt(bytes(16), bytes(8), bytes(16), "table"), ValueError, "8"),
        (lambda: kernel.cbc_encrypt(bytes(16), bytearray(16), bytes(16), "table"), TypeError, "bytearray"),
    ],
)
def test_refusals_name_the_value(call, exc, value):
    with pytest.raises(exc) as caught:
        call()
    assert value in str(caught.value)


def test_module_says_it_is_internal():
    assert "Internal" in kernel.__doc__ and "tests and benchmarks" in kernel.__doc__
