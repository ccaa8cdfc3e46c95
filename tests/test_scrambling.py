import json
import random

import pytest

from tovarin.utils.utils import _model_text_key, xor_decrypt, xor_encrypt


def reference(text, key, sign):
    shifts = [(ord(c) - 32) % 95 for c in key]
    out = []
    for i, c in enumerate(text):
        code = ord(c)
        out.append(chr(32 + ((code - 32) + sign * shifts[i % len(key)]) % 95) if 32 <= code <= 126 else c)
    return "".join(out)


@pytest.mark.parametrize(
    "text, key, scrambled",
    [
        ("a", "b", "D"),
        ("~", "!", " "),
        ("\na", "!b", "\nD"),  # the newline keeps its place in the key cycle
        ("é\r€😀", "k", "é\r€😀"),
        ("ÿa", "!b", "ÿD"),
        ("😀a", "!b", "😀D"),
    ],
)
def test_known_shifts(text, key, scrambled):
    assert xor_encrypt(text, key) == scrambled
    assert xor_decrypt(scrambled, key) == text


def printable_text(length, rng, extra=""):
    alphabet = [chr(c) for c in range(32, 127)] + list(extra)
    return "".join(rng.choice(alphabet) for _ in range(length))


@pytest.mark.parametrize("extra", ["", "\n\tÿ", "\u0100€", "😀\x00"])
def test_matches_the_formula_for_every_string_width(extra):
    rng = random.Random(7)
    text = printable_text(5000, rng, extra)
    key = printable_text(13, rng, "é")
    assert xor_encrypt(text, key) == reference(text, key, +1)
    assert xor_decrypt(text, key) == reference(text, key, -1)


def test_round_trips_keep_printable_ascii_printable():
    rng = random.Random(3)
    model_json = json.dumps({"model": "QUJD+/==", "nHiddens": [16, 16], "name": "Größe", "log_dir": None})
    large = printable_text(10**6, rng)
    key = _model_text_key()
    for text in ["", model_json, large]:
        scrambled = xor_encrypt(text, key)
        assert len(scrambled) == len(text)
        assert all(32 <= ord(c) <= 126 for c in scrambled)
        assert xor_decrypt(scrambled, key) == text
    assert xor_encrypt(large, key) != large


def test_model_text_key_is_36_printable_characters():
    key = _model_text_key()
    assert len(key) == 36 and all(33 <= ord(c) <= 126 for c in key)


def test_wrong_key_gives_other_text():
    scrambled = xor_encrypt('{"a": 1}', "right")
    wrong = xor_decrypt(scrambled, "wrong")
    assert isinstance(wrong, str) and wrong != '{"a": 1}'


@pytest.mark.parametrize("function", [xor_encrypt, xor_decrypt])
@pytest.mark.parametrize(
    "text, key, error, message",
    [
        ("abc", "", ValueError, "'key' must not be empty"),
        (b"abc", "k", TypeError, "'text' must be a str, but got type <class 'bytes'>"),
        ("abc", b"k", TypeError, "'key' must be a str, but got type <class 'bytes'>"),
        (None, "k", TypeError, "'text' must be a str"),
    ],
)
def test_refusals(function, text, key, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        function(text, key)
