"""AES throughput, ECB and CBC, encryption and decryption, against the
cryptography package (OpenSSL) and against plain Python, measured in the same
run.

The other side is what a user who needs AES in Python picks: cryptography's
Cipher contexts, in the fastest way they offer, update_into writing into a
buffer made once per size and reused for every call. In ECB the context is
made once, as a user encrypting many messages keeps it; in CBC every call
needs a context of its own, since the vector is fixed when the context is
made (the algorithm object is made once). The padding is made once outside
the timing, and decryption keeps a view of the buffer without the padding,
neither checked nor copied: the other side does less than ours does. Beside
it, update_into into a buffer made for each call (new bytes every call, as
ours returns: the same work) and update() (a new bytes object per call),
the latter reported only.
Ours: AES(key, 1).encrypt(data) and AES(key, 2).encrypt(data, iv) and the
decrypt of their results, each object made once; the table path through the
internal kernel module at 1 MiB, reported only; plain Python on 64 KiB (lists
of ints, xtime-based MixColumns, PKCS#7), reported only.

Sizes 4 KiB, 1 MiB, 16 MiB and 64 MiB, 256-bit key. The sides take turns,
nine rounds of calls filling about 4 MiB (one call from 4 MiB up); the best
round of each counts.

Targets, on the AES-NI and VAES paths, for each mode and direction: ours at
least 0.80 of update_into at 4 KiB, 1 MiB and 16 MiB, and at least 0.60 at
64 MiB, where every call that returns a result gets a new mapping whose
pages the system must clear while update_into reuses its buffer; against
update_into into a new buffer each call (the same work), at least 0.80 at
64 MiB. When they were set (machine load about 27 on 8 cores), the package
of that time stood at 0.12 to 0.64 at 4 KiB, 0.53 in CBC decryption at
1 MiB, 0.87 to 1.27 elsewhere at 1 and 16 MiB and 0.35 to 0.66 at 64 MiB;
the target against a new buffer each call was set at 1.29 (CBC encryption,
serial on every path) to 2.59, one run alone on a pinned core.
Exit status 1 only when outputs differ; a missed target prints BELOW TARGET."""

import random
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import tovarin.utils._aes_kernel as kernel
from tovarin.utils.AES import AES

from timing import best_in_turns, best_of

RUNS = 9
PLAIN_RUNS = 3
ROUND_BYTES = 4 << 20
SIZES = (4 << 10, 1 << 20, 16 << 20, 64 << 20)
TARGETS = {4 << 10: 0.80, 1 << 20: 0.80, 16 << 20: 0.80, 64 << 20: 0.60}
# Against update_into into a buffer made for each call: new bytes every call,
# as ours returns. Where the reused buffer's line allows for the pages a new
# result costs, this one does the same work.
FRESH_TARGETS = {64 << 20: 0.80}
TABLE_SIZE = 1 << 20
PLAIN_SIZE = 64 << 10
MB = 1e6

rng = random.Random(0)
DATA = rng.randbytes(max(SIZES))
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


ALGORITHM = algorithms.AES(KEY)
ECB_ENCRYPTOR = Cipher(ALGORITHM, modes.ECB()).encryptor()
ECB_DECRYPTOR = Cipher(ALGORITHM, modes.ECB()).decryptor()


def context(iv, forward):
    """cryptography's context: the one ECB context, or a new CBC one."""
    if iv is None:
        return ECB_ENCRYPTOR if forward else ECB_DECRYPTOR
    cipher = Cipher(ALGORITHM, modes.CBC(iv))
    return cipher.encryptor() if forward else cipher.decryptor()


def into(source, buffer, iv, forward, keep):
    """update_into `buffer`; a view of the first `keep` bytes."""
    done = context(iv, forward)
    written = done.update_into(source, buffer)
    if iv is not None:
        done.finalize()
    return memoryview(buffer)[:min(written, keep)]


def updated(source, iv, forward):
    done = context(iv, forward)
    result = done.update(source)
    return result + done.finalize() if iv is not None else result


def line(label, variant, seconds, size, ratio=None, against=None, target=None):
    text = f"{label} {variant:<24} {size / seconds / MB:10.1f} MB/s"
    if ratio is not None:
        text += f"  ratio = ours / {against} {ratio:6.2f}"
        if target is None:
            text += "  (no target)"
        else:
            text += f"  (target >= {target:.2f})" + ("" if ratio >= target else "  BELOW TARGET")
    print(text, flush=True)


def compare(label, size, ours, theirs, theirs_fresh, theirs_update, target, fresh_target):
    """The four sides in turns, nine rounds of calls filling ROUND_BYTES."""
    number = max(1, ROUND_BYTES // size)
    calls = {"ours": ours, "update_into": theirs, "update_into fresh": theirs_fresh, "update": theirs_update}
    best = best_in_turns(calls, RUNS, number=number)
    line(label, "cryptography update_into", best["update_into"], size)
    line(label, "update_into, new buffer", best["update_into fresh"], size)
    line(label, "cryptography update", best["update"], size)
    line(label, "ours, public", best["ours"], size, best["update_into"] / best["ours"], "update_into", target)
    line(label, "ours, public", best["ours"], size, best["update_into fresh"] / best["ours"],
         "update_into, new buffer", fresh_target)
    line(label, "ours, public", best["ours"], size, best["update"] / best["ours"], "update")


def mode_cases(mode, iv, targeted):
    """Every size of one mode, encryption and decryption; False when an
    output differs from cryptography's."""
    cipher = AES(KEY, 1 if iv is None else 2)
    for size in SIZES:
        data = DATA[:size]
        plain = padded(data)
        buffer = bytearray(len(plain) + 15)
        secret = cipher.encrypt(data, iv)[0] if iv is not None else cipher.encrypt(data)[0]
        cases = (
            ("encrypt", lambda: cipher.encrypt(data, iv), plain, True, len(plain), secret),
            ("decrypt", lambda: cipher.decrypt(secret, iv), secret, False, size, data),
        )
        for direction, ours, source, forward, keep, expected in cases:
            theirs = lambda: into(source, buffer, iv, forward, keep)
            theirs_fresh = lambda: into(source, bytearray(len(buffer)), iv, forward, keep)
            theirs_update = lambda: updated(source, iv, forward)
            result = ours()
            if isinstance(result, tuple):
                result = result[0]
            if (result != expected or theirs() != expected or theirs_fresh() != expected
                    or theirs_update()[:keep] != expected):
                print(f"{mode} {direction} {size} bytes: outputs differ from cryptography", flush=True)
                return False
            label = f"{mode} {direction} {size >> 10:>6} KiB"
            compare(label, size, ours, theirs, theirs_fresh, theirs_update, TARGETS[size] if targeted else None,
                    FRESH_TARGETS.get(size) if targeted else None)
    return True


def reported_only(mode, iv):
    """The table path and plain Python, no target; False when an output differs."""
    number = 1 if iv is None else 2
    cipher = AES(KEY, number)
    data = padded(DATA[:TABLE_SIZE])
    if iv is None:
        table = lambda: kernel.ecb_encrypt(KEY, data, "table")
    else:
        table = lambda: kernel.cbc_encrypt(KEY, iv, data, "table")
    sample = DATA[:PLAIN_SIZE]
    public = lambda: cipher.encrypt(sample, iv)[0] if iv is not None else cipher.encrypt(sample)[0]
    if table() != updated(data, iv, True) or plain_encrypt(KEY, sample, iv) != public():
        print(f"{mode}: the table path or plain Python differs", flush=True)
        return False
    line(f"{mode} encrypt {TABLE_SIZE >> 10:>6} KiB", "ours, table path", best_of(table, RUNS), TABLE_SIZE)
    t_plain = best_of(lambda: plain_encrypt(KEY, sample, iv), PLAIN_RUNS)
    t_public = best_of(public, PLAIN_RUNS, number=100)
    line(f"{mode} encrypt {PLAIN_SIZE >> 10:>6} KiB", "plain Python", t_plain, PLAIN_SIZE)
    line(f"{mode} encrypt {PLAIN_SIZE >> 10:>6} KiB", "ours, public", t_public, PLAIN_SIZE, t_plain / t_public,
         "plain Python")
    return True


def main():
    selected = kernel.selected()
    targeted = selected in ("aesni", "vaes")
    print(f"256-bit key; selected path {selected!r}, paths {kernel.paths()}", flush=True)
    same = True
    for mode, iv in (("ECB", None), ("CBC", IV)):
        same = mode_cases(mode, iv, targeted) and same
        same = reported_only(mode, iv) and same
    if not targeted:
        print("This processor has no AES-NI: the AES-NI targets do not apply.", flush=True)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
