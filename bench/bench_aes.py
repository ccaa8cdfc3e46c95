"""AES encryption throughput, ECB and CBC, against the cryptography package
and against plain Python, measured in the same run.

Variants per mode, run alternately, best of 5 (best of 3 for plain Python):
- ours, public API: AES(key, 1).encrypt(data) and AES(key, 2).encrypt(data, iv),
  on the path the class selects;
- ours, table path: the internal kernel module on the padded data;
- cryptography: Cipher(...).encryptor(), update(padded) + finalize(), the
  padding made once outside the timing;
- plain Python on 64 KiB: lists of ints, xtime-based MixColumns, PKCS#7.

Target: the AES-NI path at least 0.50 of cryptography's throughput, for ECB
and for CBC. The table path and the plain-Python ratio carry no target. Exit
status 1 only when outputs differ; a missed target prints BELOW TARGET.
"""

import random
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import tovarin.utils._aes_kernel as kernel
from tovarin.utils.AES import AES

from timing import best_of

RUNS = 5
PLAIN_RUNS = 3
TARGET = 0.50
SIZE = 64 << 20
PLAIN_SIZE = 64 << 10
MB = 1e6

rng = random.Random(0)
DATA = rng.randbytes(SIZE)
KEY = rng.randbytes(32)
IV = bytes(range(16))


# ---------------------------------------------------------------- plain Python
# One block is a list of four columns of four ints. SubBytes looks each byte up
# in a 16 x 16 box; ShiftRows rotates row r left by r; MixColumns builds every
# product from doublings (xtime) and XORs; AddRoundKey XORs a key word into
# each column. The box is derived from its definition: the multiplicative
# inverse in GF(2^8) followed by the affine map.

def xtime(a):
    return ((a << 1) ^ 0x1B) & 0xFF if a & 0x80 else a << 1


def multiply(a, b):
    product = 0
    while b:
        if b & 1:
            product ^= a
        a, b = xtime(a), b >> 1
    return product


def make_box():
    box = []
    for x in range(256):
        inverse = next((y for y in range(1, 256) if multiply(x, y) == 1), 0) if x else 0
        b = inverse
        for shift in range(1, 5):
            b ^= ((inverse << shift) | (inverse >> (8 - shift))) & 0xFF
        box.append(b ^ 0x63)
    return [box[16 * r : 16 * r + 16] for r in range(16)]


BOX = make_box()


def sub_bytes(state):
    return [[BOX[b >> 4][b & 0x0F] for b in col] for col in state]


def shift_rows(s):
    for r in range(1, 4):
        row = [s[c][r] for c in range(4)]
        for c in range(4):
            s[c][r] = row[(c + r) % 4]
    return s


def mix_columns(state):
    for col in state:
        a0, a1, a2, a3 = col
        t = a0 ^ a1 ^ a2 ^ a3
        col[0] = a0 ^ t ^ xtime(a0 ^ a1)
        col[1] = a1 ^ t ^ xtime(a1 ^ a2)
        col[2] = a2 ^ t ^ xtime(a2 ^ a3)
        col[3] = a3 ^ t ^ xtime(a3 ^ a0)
    return state


def add_round_key(state, key):
    return [[b ^ k for b, k in zip(col, word)] for col, word in zip(state, key)]


def expand_key(key):
    nk = len(key) // 4
    nr = nk + 6
    words = [list(key[4 * i : 4 * i + 4]) for i in range(nk)]
    rc = 1
    for i in range(nk, 4 * (nr + 1)):
        tmp = list(words[i - 1])
        if i % nk == 0:
            tmp = [BOX[b >> 4][b & 0x0F] for b in tmp[1:] + tmp[:1]]
            tmp[0] ^= rc
            rc = xtime(rc)
        elif nk > 6 and i % nk == 4:
            tmp = [BOX[b >> 4][b & 0x0F] for b in tmp]
        words.append([a ^ b for a, b in zip(words[i - nk], tmp)])
    return [words[4 * j : 4 * j + 4] for j in range(nr + 1)]


def plain_block(block, round_keys):
    state = add_round_key([list(block[i : i + 4]) for i in range(0, 16, 4)], round_keys[0])
    for key in round_keys[1:-1]:
        state = add_round_key(mix_columns(shift_rows(sub_bytes(state))), key)
    state = add_round_key(shift_rows(sub_bytes(state)), round_keys[-1])
    return bytes(b for col in state for b in col)


def plain_encrypt(key, data, iv=None):
    round_keys = expand_key(key)
    pad = 16 - len(data) % 16
    data = data + bytes([pad]) * pad
    out, chain = [], iv
    for i in range(0, len(data), 16):
        block = data[i : i + 16]
        if chain is not None:
            block = bytes(a ^ b for a, b in zip(block, chain))
        enciphered = plain_block(block, round_keys)
        out.append(enciphered)
        if chain is not None:
            chain = enciphered
    return b"".join(out)


# ------------------------------------------------------------------- variants

def padded(data):
    padder = padding.PKCS7(128).padder()
    return padder.update(data) + padder.finalize()


def reference(data, iv):
    enc = Cipher(algorithms.AES(KEY), modes.ECB() if iv is None else modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def line(mode, variant, seconds, size, ratio=None, against=None, target=None):
    text = f"{mode} {variant:<22} {size / seconds / MB:10.1f} MB/s"
    if ratio is not None:
        text += f"  ratio = ours / {against} {ratio:8.2f}"
        if target is None:
            text += "  (no target)"
        else:
            text += f"  (target >= {target:.2f})" + ("" if ratio >= target else "  BELOW TARGET")
    print(text, flush=True)


def main():
    selected = kernel.selected()
    padded_data = padded(DATA)
    sample = DATA[:PLAIN_SIZE]
    differ = False
    print(f"{SIZE >> 20} MiB, 256-bit key; selected path {selected!r}, paths {kernel.paths()}", flush=True)
    for mode, iv in (("ECB", None), ("CBC", IV)):
        number = 1 if iv is None else 2
        ours = lambda: AES(KEY, number).encrypt(DATA, iv)[0]
        if iv is None:
            table = lambda: kernel.ecb_encrypt(KEY, padded_data, "table")
        else:
            table = lambda: kernel.cbc_encrypt(KEY, iv, padded_data, "table")
        baseline = lambda: reference(padded_data, iv)

        expected = baseline()
        if ours() != expected or table() != expected:
            print(f"{mode}: outputs differ from cryptography", flush=True)
            differ = True
            continue
        if plain_encrypt(KEY, sample, iv) != AES(KEY, number).encrypt(sample, iv)[0]:
            print(f"{mode}: the plain-Python output differs", flush=True)
            differ = True
            continue

        times = {"ours": [], "table": [], "cryptography": []}
        for _ in range(RUNS):
            for name, fn in (("ours", ours), ("table", table), ("cryptography", baseline)):
                times[name].append(best_of(fn, 1))
        t_ours, t_table, t_ref = (min(times[k]) for k in ("ours", "table", "cryptography"))
        t_plain = best_of(lambda: plain_encrypt(KEY, sample, iv), PLAIN_RUNS)
        t_ours_sample = best_of(lambda: AES(KEY, number).encrypt(sample, iv), RUNS)

        line(mode, "cryptography", t_ref, SIZE)
        if selected == "aesni":
            line(mode, "ours, AES-NI (public)", t_ours, SIZE, t_ref / t_ours, "cryptography", TARGET)
        else:
            line(mode, "ours, public", t_ours, SIZE, t_ref / t_ours, "cryptography")
        line(mode, "ours, table path", t_table, SIZE, t_ref / t_table, "cryptography")
        line(mode, "plain Python, 64 KiB", t_plain, PLAIN_SIZE)
        line(mode, "ours, 64 KiB", t_ours_sample, PLAIN_SIZE, t_plain / t_ours_sample, "plain Python")
    if kernel.selected() != "aesni":
        print("This processor has no AES-NI: the AES-NI target does not apply.", flush=True)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
