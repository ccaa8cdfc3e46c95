import hashlib
import os
import stat
import textwrap

import numpy as np
import pytest

from conftest import FORWARDED, HANG_SECONDS, run_python
from loopback_servers import (BAD_GZIP, BODY_DRIP, BROKEN_OFF, ENDLESS_CHUNKS, HEADER_DRIP, STALL, answer, closed_port,
                              gzip_bomb, redirect)
from tovarin.utils import utils


@pytest.mark.parametrize("condition", [True, 1, [0], np.bool_(True)])
def test_assert_error_passes_silently(condition, shown):
    assert utils.assert_error(condition, "never shown") is None
    assert shown() == ""


@pytest.mark.parametrize("condition", [False, 0, [], np.bool_(False)])
def test_assert_error_shows_and_raises_the_sentinel(condition, shown):
    with pytest.raises(Exception) as caught:
        utils.assert_error(condition, "bad input")
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert shown() == "bad input\n"


@pytest.mark.parametrize(
    "call, raises",
    [
        (lambda: utils.error("m"), True),
        (lambda: utils.error("m", raise_exception=False), False),
        (lambda: utils.error("m", False), False),
        (lambda: utils.error(message="m", raise_exception=True), True),
    ],
)
def test_error_raises_or_returns(call, raises, shown):
    if raises:
        with pytest.raises(Exception) as caught:
            call()
        assert caught.value.args == FORWARDED
    else:
        assert call() is None
    assert shown() == "m\n"


@pytest.mark.parametrize("stdout_none", [False, True])
def test_error_terminate_ends_the_process_at_once(stdout_none):
    code = textwrap.dedent(
        f"""
        import sys
        from tovarin.utils.utils import error
        print("partial", end="")
        if {stdout_none}:
            sys.stdout.flush()
            sys.stdout = None
        try:
            error("bye", raise_exception=False, terminate=True)
        except BaseException:
            print("caught", file=sys.stderr)
        print("after", file=sys.stderr)
        """
    )
    done = run_python(code)
    assert done.returncode == 1
    assert done.stdout == "partial"
    assert done.stderr == "bye\n"


@pytest.mark.parametrize(
    "level, visible",
    [(0, False), (1, True), (2, True), (61740385, True), (True, True), (np.int64(1), True), ("1", False), (1.0, False)],
)
def test_status_levels(level, visible, capsys):
    utils.info(level, "i")
    utils.log(level, "l")
    utils.warning(level, "w")
    out, err = capsys.readouterr()
    assert out == ("i\nl\n" if visible else "")
    assert err == ("w\n" if visible else "")


def test_info_with_no_stdout_is_silent(monkeypatch):
    monkeypatch.setattr("sys.stdout", None)
    assert utils.info(1, "lost") is None


def noisy(then=None):
    """A body that shows a line of every kind, then returns 7 or raises `then`."""

    def body():
        utils.info(1, "i")
        utils.warning(1, "w")
        utils.error("e", raise_exception=False)
        if then is not None:
            raise then
        return 7

    return body


class TestQuietUnlessFailing:
    def test_a_returning_body_shows_nothing(self, capsys):
        assert utils._quiet_unless_failing(noisy()) == 7
        assert capsys.readouterr() == ("", "")
        utils.info(1, "after")
        assert capsys.readouterr() == ("after\n", "")

    @pytest.mark.parametrize("failure", [ValueError("v"), KeyboardInterrupt()], ids=["error", "Ctrl-C"])
    def test_a_failing_body_shows_its_lines_in_order_then_fails(self, monkeypatch, failure):
        written = []

        class Stream:
            def __init__(self, name):
                self.name = name

            def write(self, text):
                written.append((self.name, text))

            def flush(self):
                pass

        for name in ("stdout", "stderr"):
            monkeypatch.setattr(f"sys.{name}", Stream(name))
        with pytest.raises(type(failure)) as caught:
            utils._quiet_unless_failing(noisy(failure))
        assert caught.value is failure
        assert written == [("stdout", "i\n"), ("stderr", "w\n"), ("stderr", "e\n")]

    def test_a_check_inside_shows_when_it_ends_the_body(self, capsys):
        with pytest.raises(Exception) as caught:
            utils._quiet_unless_failing(lambda: utils.assert_error(False, "refused"))
        assert caught.value.args == FORWARDED and capsys.readouterr() == ("", "refused\n")

    def test_the_outer_call_holds_what_an_inner_one_shows_on_failure(self, capsys):
        def outer():
            with pytest.raises(ValueError):
                utils._quiet_unless_failing(noisy(ValueError("inner")))
            return "outer done"

        assert utils._quiet_unless_failing(outer) == "outer done"
        assert capsys.readouterr() == ("", "")

    def test_other_threads_are_not_held(self, capsys):
        import threading

        def body():
            other = threading.Thread(target=lambda: utils.warning(1, "other thread"))
            other.start()
            other.join(timeout=HANG_SECONDS)
            utils.warning(1, "this thread")

        utils._quiet_unless_failing(body)
        assert capsys.readouterr() == ("", "other thread\n")

    def test_ending_the_process_shows_what_was_held(self):
        code = textwrap.dedent(
            """
            from tovarin.utils import utils
            def body():
                utils.warning(1, "held")
                utils.error("bye", raise_exception=False, terminate=True)
            utils._quiet_unless_failing(body)
            print("never")
            """
        )
        done = run_python(code)
        assert done.returncode == 1 and done.stdout == "" and done.stderr == "held\nbye\n"


def _records(folder):
    return (folder / "errors.log").read_text()


def test_error_log_keeps_local_redacted_records(tmp_path, monkeypatch):
    monkeypatch.setenv("TOVARIN_ERROR_LOG_DIR", str(tmp_path / "log"))
    assert utils.error_log("k3y-secret", "first failure") is None
    utils.error_log("k3y-secret", "second failure")
    utils.error_log("None", "anonymous")
    text = _records(tmp_path / "log")
    digest = hashlib.sha256(b"k3y-secret").hexdigest()[:8]
    assert "k3y-secret" not in text
    assert text.count(f" key={digest}\n") == 2
    assert " key=None\nanonymous\n" in text
    assert text.startswith("--- ") and "first failure\n" in text and "second failure\n" in text
    assert stat.S_IMODE(os.stat(tmp_path / "log" / "errors.log").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(tmp_path / "log").st_mode) == 0o700


def test_error_log_rotates_a_large_file(tmp_path, monkeypatch):
    monkeypatch.setenv("TOVARIN_ERROR_LOG_DIR", str(tmp_path))
    (tmp_path / "errors.log").write_text("x" * ((1 << 20) + 1))
    utils.error_log(None, "fresh")
    assert (tmp_path / "errors.log.1").stat().st_size > 1 << 20
    assert _records(tmp_path).endswith(" key=None\nfresh\n")


def test_error_log_never_raises(tmp_path, monkeypatch):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    monkeypatch.setenv("TOVARIN_ERROR_LOG_DIR", str(blocker))
    assert utils.error_log("key", "text") is None


class TestSendPrompt:
    """send_prompt against the loopback language-model service."""

    UNCONFIGURED = "No language-model service is configured (set TOVARIN_LLM_URL); no answer was produced."
    NOT_HTTPS = "TOVARIN_LLM_URL must be an https address; plain http is allowed only for 127.0.0.1, localhost and ::1."
    NO_ANSWER = "The language-model service sent no answer text."
    ARGS = ("k-secret", "Q", "m", 0.2, 0.95)

    @pytest.fixture
    def posts(self, monkeypatch):
        """Every call of requests.post, forwarded to the real one."""
        import requests

        calls, real = [], requests.post

        def spy(*args, **kwargs):
            calls.append((args, kwargs))
            return real(*args, **kwargs)

        monkeypatch.setattr(requests, "post", spy)
        return calls

    @pytest.mark.parametrize("url", [None, ""])
    def test_no_service_configured(self, language_service, posts, monkeypatch, url):
        if url is None:
            monkeypatch.delenv("TOVARIN_LLM_URL")
        else:
            monkeypatch.setenv("TOVARIN_LLM_URL", url)
        with pytest.raises(utils.LanguageModelServiceError) as caught:
            utils.send_prompt(*self.ARGS)
        error = caught.value
        assert isinstance(error, RuntimeError) and str(error) == self.UNCONFIGURED
        assert type(error).__module__ == "tovarin.utils.utils" and type(error).__bases__ == (RuntimeError,)
        assert posts == [] and language_service.requests == []

    @pytest.mark.parametrize(
        "args, message",
        [
            ((5, "Q", "m", 0.2, 0.95), "'key' must be a string, but got type <class 'int'>"),
            (("k", None, "m", 0.2, 0.95), "'prompt' must be a string, but got type <class 'NoneType'>"),
        ],
        ids=["key", "prompt"],
    )
    def test_key_and_prompt_must_be_text(self, language_service, args, message):
        with pytest.raises(TypeError) as caught:
            utils.send_prompt(*args)
        assert str(caught.value) == message and language_service.requests == []

    @pytest.mark.parametrize("url", ["http://198.51.100.1/x", "http://example.invalid/", "ftp://127.0.0.1/"])
    def test_plain_http_only_to_this_machine(self, language_service, posts, monkeypatch, url):
        monkeypatch.setenv("TOVARIN_LLM_URL", url)
        with pytest.raises(utils.LanguageModelServiceError) as caught:
            utils.send_prompt(*self.ARGS)
        assert str(caught.value) == self.NOT_HTTPS and url not in str(caught.value)
        assert posts == []

    def test_request_on_the_wire(self, language_service, posts):
        language_service.reply(answer("A"))
        assert utils.send_prompt(key="k-secret", prompt="Q ✓", model_name="m", temperature="hot", top_p=0.95) == "A"
        (request,) = language_service.requests
        assert (request.method, request.path) == ("POST", "/v1/answer")
        assert request.headers["Content-Type"] == "application/json"
        assert request.headers["Authorization"] == "Bearer k-secret"
        assert request.body == b'{"model": "m", "prompt": "Q \\u2713", "temperature": "hot", "top_p": 0.95}'
        assert b"k-secret" not in request.body and "k-secret" not in request.path
        assert posts[0][1]["timeout"] == 60

    @pytest.mark.parametrize(
        "reply, expected",
        [
            (answer("A"), "A"),
            ((200, {"answer": "réponse ✓", "extra": 1}), "réponse ✓"),
            (answer("Your account has no more quota."), "Your account has no more quota."),
            ((200, '{"answer": "A"}'), "A"),
        ],
        ids=["answer", "non-ASCII and extra", "quota notice", "plain text type"],
    )
    def test_answers_come_back_unchanged(self, language_service, reply, expected):
        language_service.reply(reply)
        assert utils.send_prompt(*self.ARGS) == expected

    @pytest.mark.parametrize("status", [503, 401])
    def test_status_outside_success(self, language_service, status):
        language_service.reply((status, {"answer": "A"}))
        with pytest.raises(utils.LanguageModelServiceError) as caught:
            utils.send_prompt(*self.ARGS)
        assert str(caught.value) == f"The language-model service answered with status {status}."

    @pytest.mark.parametrize("body", [{}, {"answer": 5}, ["A"], {"text": "A"}, "5"])
    def test_no_answer_text(self, language_service, body):
        language_service.reply((200, body))
        with pytest.raises(utils.LanguageModelServiceError) as caught:
            utils.send_prompt(*self.ARGS)
        assert str(caught.value) == self.NO_ANSWER

    @pytest.mark.parametrize(
        "args, error",
        [
            (("k", "Q", "m", object(), 0.95), TypeError),
            (("k", "Q", "m", 0.2, float("nan")), ValueError),
        ],
        ids=["object", "nan"],
    )
    def test_values_json_cannot_hold(self, language_service, args, error):
        with pytest.raises(error):
            utils.send_prompt(*args)
        assert language_service.requests == []

    def test_closed_port(self, language_service, monkeypatch):
        monkeypatch.setenv("TOVARIN_LLM_URL", f"http://127.0.0.1:{closed_port()}/v1/answer")
        with pytest.raises(utils.LanguageModelServiceError) as caught:
            utils.send_prompt(*self.ARGS)
        assert str(caught.value) == "The language-model service could not be reached."

    def test_a_stalled_service_meets_the_deadline(self, language_service, posts, monkeypatch):
        monkeypatch.setenv("TOVARIN_REQUEST_DEADLINE_SECONDS", "0.5")
        language_service.reply((200, STALL))
        with pytest.raises(utils.LanguageModelServiceError) as caught:
            utils.send_prompt(*self.ARGS)
        assert str(caught.value) == "The language-model service did not answer within 0.5 seconds."
        assert [kwargs["timeout"] for _, kwargs in posts] == [0.5]

    @pytest.mark.parametrize("value", ["0", "-1", "61", "nan", "soon", ""])
    def test_the_deadline_is_only_ever_shortened(self, language_service, posts, monkeypatch, value):
        monkeypatch.setenv("TOVARIN_REQUEST_DEADLINE_SECONDS", value)
        language_service.reply(answer("A"))
        assert utils.send_prompt(*self.ARGS) == "A"
        assert [kwargs["timeout"] for _, kwargs in posts] == [60]

    @pytest.mark.parametrize(
        "reply, message",
        [
            (redirect(307, "http://198.51.100.7/elsewhere"),
             "The language-model service redirected the request; it was not sent on."),
            (redirect(308, "/v1/answer"), "The language-model service redirected the request; it was not sent on."),
            (redirect(302, "/v1/answer"), "The language-model service redirected the request; it was not sent on."),
            (HEADER_DRIP, "The language-model service did not answer within 1 seconds."),
            (BODY_DRIP, "The language-model service did not answer within 1 seconds."),
            (gzip_bomb(), "The language-model service's answer is larger than 16 MiB."),
            (ENDLESS_CHUNKS, "The language-model service's answer is larger than 16 MiB."),
            ((200, "[" * 100000 + "]" * 100000), "The language-model service's answer nests deeper than 32 levels."),
            ((200, '{"answer": ' + "[" * 33 + "]" * 33 + "}"),
             "The language-model service's answer nests deeper than 32 levels."),
            ((200, "not json"), "The language-model service's answer is not JSON."),
            ((200, '{"answer": "\\ud800 unpaired'), "The language-model service's answer is not JSON."),
            (BROKEN_OFF, "The language-model service's answer could not be read (ProtocolError)."),
            (BAD_GZIP, "The language-model service's answer could not be read (DecodeError)."),
        ],
        ids=["307 to another host", "308", "302", "header drip", "body drip", "gzip bomb", "endless chunks",
             "deep JSON", "deep answer", "not JSON", "broken JSON", "broken off", "bad gzip"],
    )
    def test_hostile_answers_fail_in_one_line(self, language_service, monkeypatch, reply, message):
        monkeypatch.setenv("TOVARIN_REQUEST_DEADLINE_SECONDS", "1")
        language_service.reply(reply if isinstance(reply, tuple) else (200, reply))
        with pytest.raises(utils.LanguageModelServiceError) as caught:
            utils.send_prompt(*self.ARGS)
        assert str(caught.value) == message and "\n" not in message
        # Nothing followed a redirect: the service saw the one request.
        assert len(language_service.requests) == 1

    @pytest.mark.parametrize("trusted", [False, True])
    def test_tls_is_verified(self, loopback, monkeypatch, trusted):
        import json

        import requests

        loopback.reset()
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
        monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
        monkeypatch.setenv("TOVARIN_LLM_URL", f"https://127.0.0.1:{loopback.port}/v1/answer")
        loopback.answer("/v1/answer", json.dumps({"answer": "over TLS"}))
        if trusted:
            monkeypatch.setenv("REQUESTS_CA_BUNDLE", loopback.ca)
            assert utils.send_prompt(*self.ARGS) == "over TLS"
            assert loopback.paths == ["/v1/answer"]
        else:
            monkeypatch.delenv("REQUESTS_CA_BUNDLE", raising=False)
            with pytest.raises(utils.LanguageModelServiceError) as caught:
                utils.send_prompt(*self.ARGS)
            assert str(caught.value) == "The language-model service's certificate could not be verified."
            assert loopback.requests == []
