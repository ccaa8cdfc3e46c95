import base64
import datetime
import hashlib
import hmac
import json
import os
import re

import pytest

import tovarin.utils.utils as utils
from conftest import run_python

IV = bytes(range(16))


def keystream_xor(key, iv, data):
    blocks = (len(data) + 31) // 32
    stream = b"".join(hmac.digest(key, b"\x01" + iv + i.to_bytes(8, "big"), "sha256") for i in range(blocks))
    return bytes(a ^ b for a, b in zip(data, stream))


def reference_encrypt(value, iv, password):
    data = value.encode("utf-8") if isinstance(value, str) else value
    key = hashlib.sha256(password.encode("utf-8")).digest()
    ciphertext = keystream_xor(key, iv, data)
    tag = hmac.digest(key, b"\x02" + iv + ciphertext, "sha256")
    return base64.b64encode(iv + ciphertext + tag).decode("ascii")


def decrypt(token, password):
    raw = base64.b64decode(token, validate=True)
    iv, ciphertext, tag = raw[:16], raw[16:-32], raw[-32:]
    key = hashlib.sha256(password.encode("utf-8")).digest()
    assert hmac.compare_digest(tag, hmac.digest(key, b"\x02" + iv + ciphertext, "sha256"))
    return keystream_xor(key, iv, ciphertext)


@pytest.mark.parametrize(
    "env, host",
    [(None, "tovarin-server.invalid"), ("", "tovarin-server.invalid"), ("127.0.0.1:8443", "127.0.0.1:8443")],
    ids=["unset", "empty", "set"],
)
def test_server_host_from_the_environment(env, host):
    environment = {k: v for k, v in os.environ.items() if k != "TOVARIN_SERVER_HOST"}
    if env is not None:
        environment["TOVARIN_SERVER_HOST"] = env
    done = run_python("import tovarin.utils.utils as u; print(u.IP)", env=environment)
    assert done.returncode == 0 and done.stdout == host + "\n"


class TestEncrypt:
    @pytest.mark.parametrize("value", ["abc", "Schlüssel-鍵", "", b"\x00\xffraw", "x" * 100],
                             ids=["ASCII", "non-ASCII", "empty", "bytes", "several blocks"])
    def test_matches_the_reference(self, value):
        token = utils.encrypt(value, IV, "pw-123456789")
        assert token == reference_encrypt(value, IV, "pw-123456789") and token.isascii()

    def test_a_fresh_iv_each_call(self):
        first, second = utils.encrypt("key", None, "pw"), utils.encrypt("key", None, "pw")
        assert first != second
        assert decrypt(first, "pw") == decrypt(second, "pw") == b"key"

    @pytest.mark.parametrize(
        "args, exception, argument",
        [
            ((5, IV, "pw"), TypeError, "value"),
            (("v", "0123456789abcdef", "pw"), TypeError, "iv"),
            (("v", bytearray(IV), "pw"), TypeError, "iv"),
            (("v", IV[:15], "pw"), ValueError, "iv"),
            (("v", IV + b"x", "pw"), ValueError, "iv"),
            (("v", IV, b"pw"), TypeError, "password"),
            (("v", IV, None), TypeError, "password"),
        ],
    )
    def test_bad_arguments(self, args, exception, argument):
        with pytest.raises(exception, match=f"'{argument}'"):
            utils.encrypt(*args)

    def test_id_and_date(self):
        before = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        first = decrypt(utils.get_id_and_date_encrypted("pw"), "pw").decode()
        second = decrypt(utils.get_id_and_date_encrypted(password="pw"), "pw").decode()
        after = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        match = re.fullmatch(r"([0-9a-f]{16})\|(\d{4}-\d{2}-\d{2})", first)
        assert match and match.group(2) in (before, after)
        assert second.split("|")[0] == match.group(1)

    def test_threads_asking_first_at_once_share_one_id(self):
        # The id is drawn on the first call; os.urandom gives up the GIL while
        # it is drawn, so the others arrive while the first is still drawing.
        # Each child is a fresh process, where the first call is still to come.
        child = (
            "import json, threading\n"
            "import tovarin.utils.utils as utils\n"
            "start = threading.Barrier(8)\n"
            "tokens = []\n"
            "def first_call():\n"
            "    start.wait()\n"
            "    tokens.append(utils.get_id_and_date_encrypted('pw'))\n"
            "threads = [threading.Thread(target=first_call) for _ in range(8)]\n"
            "for t in threads: t.start()\n"
            "for t in threads: t.join()\n"
            "print(json.dumps(tokens))\n"
        )
        for _ in range(40):
            done = run_python(child)
            assert done.returncode == 0, done.stderr
            tokens = json.loads(done.stdout)
            assert len(tokens) == 8
            assert len({decrypt(token, "pw").decode().split("|")[0] for token in tokens}) == 1


class Text(str):
    pass


class TestChecks:
    @pytest.mark.parametrize("reply", ["Error", "", "True", "m.tovarin_model", Text("x")])
    def test_every_text_reply_passes(self, reply, shown):
        assert utils.check_response(reply) is None and shown() == ""

    @pytest.mark.parametrize("reply", [None, b"True", 5, ["True"]])
    def test_other_replies_are_refused(self, reply, reported):
        with reported(f"The server reply is not text: got type {type(reply)}"):
            utils.check_response(reply)

    @pytest.mark.parametrize("name", ["m", "x.tovarin_model", "a" * 255, "Grüße 名前", "a.b", Text("t")])
    def test_names_that_pass(self, name, shown):
        assert utils.check_name(name) is None and shown() == ""

    @pytest.mark.parametrize(
        "name",
        ["", "a" * 256, "a/b", "a\\b", "..", "a..b", "a\nb", "\x00", "a\x7fb", "\x1b[2J", 5, None, b"m"],
    )
    def test_names_that_are_refused(self, name, reported):
        with reported(f"Not a valid stored name: {name!r}"):
            utils.check_name(name)


class TestPackage:
    def test_lazy_names_of_the_package_top(self):
        done = run_python(
            "import sys, tovarin\n"
            "print(sorted(m for m in ('tovarin.utils.PublicTools', 'tovarin.utils.FrontEnd', 'pandas')"
            " if m in sys.modules))\n"
            "from tovarin import convert_to_pandas, GUI\n"
            "import tovarin.utils.PublicTools as T, tovarin.utils.FrontEnd as F\n"
            "print(convert_to_pandas is T.convert_to_pandas, GUI is F.GUI is tovarin.GUI)\n"
        )
        assert done.returncode == 0 and done.stdout == "[]\nTrue True\n"

    def test_front_end_stand_in(self, tmp_path, monkeypatch):
        import tovarin

        monkeypatch.delenv("TOVARIN_GUI_MARKER", raising=False)
        with pytest.raises(RuntimeError, match="^The graphical front end is not part of this package.$"):
            tovarin.GUI()
        marker = tmp_path / "started"
        monkeypatch.setenv("TOVARIN_GUI_MARKER", str(marker))
        assert tovarin.GUI() is None and marker.read_text() == "started\n"

    def test_icons_beside_the_module(self):
        import tovarin.utils.PublicTools as PublicTools

        folder = os.path.dirname(PublicTools.__file__)
        with open(os.path.join(folder, "tovarin.ico"), "rb") as f:
            assert f.read(4) == b"\x00\x00\x01\x00"
        icns = os.path.join(folder, "tovarin.icns")
        with open(icns, "rb") as f:
            header = f.read(8)
        assert header[:4] == b"icns" and int.from_bytes(header[4:], "big") == os.path.getsize(icns)

    def test_module_shape(self):
        import tovarin.utils.PublicTools as PublicTools

        assert not hasattr(PublicTools, "find_pythonw")
        for name in ("assert_error", "error", "info", "IP", "encrypt", "get_id_and_date_encrypted",
                     "check_response", "check_name"):
            assert getattr(PublicTools, name) is getattr(utils, name)
        assert PublicTools.np.__name__ == "numpy" and PublicTools.pd.__name__ == "pandas"
        assert PublicTools.requests.__name__ == "requests"

    def test_a_missing_utility_name_stops_the_load(self):
        done = run_python("import tovarin.utils.utils as u\ndel u.check_name\nimport tovarin.utils.PublicTools")
        assert done.returncode == 1
        assert "ImportError: cannot import name 'check_name' from 'tovarin.utils.utils'" in done.stderr
