import os
import subprocess
import sys
import textwrap
import time

import pytest
import requests

import tovarin.utils.PublicTools as PublicTools
from loopback_servers import STALL, answer, closed_port, dripping

from conftest import HANG_SECONDS, run_python

RULE = "=" * 30


@pytest.fixture
def server(maker_server, monkeypatch):
    """The loopback server, trusted through REQUESTS_CA_BUNDLE, with PublicTools
    pointed at it and its pauses recorded instead of slept."""
    monkeypatch.setattr(PublicTools, "IP", f"127.0.0.1:{maker_server.port}")
    monkeypatch.setattr(time, "sleep", lambda seconds: maker_server.events.append(("sleep", seconds)))
    return maker_server


@pytest.fixture
def fields(monkeypatch):
    """Recorders in place of the request-field protection."""
    calls = []

    def encrypt(value, iv, password):
        calls.append(("encrypt", value, iv, password))
        return f"E({value})"

    def get_id_and_date_encrypted(password):
        calls.append(("id", password))
        return "ID"

    monkeypatch.setattr(PublicTools, "encrypt", encrypt)
    monkeypatch.setattr(PublicTools, "get_id_and_date_encrypted", get_id_and_date_encrypted)
    return calls


def sleeps(loopback):
    return [event for event in loopback.events if event[0] == "sleep"]


LIST_FORM = [("key", "E(k)"), ("id_and_date_encrypted", "ID")]


class TestRequests:
    @pytest.mark.parametrize(
        "call, path, form",
        [
            (lambda: PublicTools.printModels("k"), "/api/list_models_API", LIST_FORM + [("serviceID", "4")]),
            (lambda: PublicTools.printDatasets(key="k"), "/api/list_data_API", LIST_FORM + [("serviceID", "6")]),
            (lambda: PublicTools.deleteModel("k", "m"), "/api/delete_API",
             LIST_FORM + [("serviceID", "3"), ("name", "m.tovarin_model")]),
            (lambda: PublicTools.deleteDataset(name="d", key="k"), "/api/delete_API",
             LIST_FORM + [("serviceID", "5"), ("name", "d.tovarin_data")]),
        ],
        ids=["printModels", "printDatasets", "deleteModel", "deleteDataset"],
    )
    def test_form_fields(self, server, fields, call, path, form):
        assert call() is None
        assert [(p, pairs) for p, pairs, _ in server.requests] == [(path, form)]
        (encrypted, identified) = fields
        assert encrypted[:2] == ("encrypt", "k") and type(encrypted[2]) is bytes and len(encrypted[2]) == 16
        password = encrypted[3]
        assert type(password) is str and len(password) == 12
        assert identified == ("id", password)
        assert sleeps(server) == [("sleep", 1)]

    def test_infos_sends_the_key_alone(self, server, fields, monkeypatch):
        monkeypatch.setattr(PublicTools, "printModels", lambda key: None)
        monkeypatch.setattr(PublicTools, "printDatasets", lambda key: None)
        server.answer("/api/getInfos_API", "DASHBOARD")
        PublicTools.printInfos("k")
        assert [(p, pairs) for p, pairs, _ in server.requests] == [("/api/getInfos_API", [("key", "E(k)")])]
        assert [call[0] for call in fields] == ["encrypt"]

    def test_the_same_key_gives_the_same_token(self, server, monkeypatch):
        PublicTools.printModels("k")
        PublicTools.printModels("k")
        first, second = (dict(pairs)["key"] for _, pairs, _ in server.requests)
        assert first == second


def listing(heading, *lines):
    return "\n".join(["", heading, RULE, *lines, RULE, "", ""])


class TestListings:
    @pytest.mark.parametrize(
        "function, path, heading, suffix",
        [
            (PublicTools.printModels, "/api/list_models_API", "Models:", ".tovarin_model"),
            (PublicTools.printDatasets, "/api/list_data_API", "Datasets:", ".tovarin_data"),
        ],
        ids=["models", "datasets"],
    )
    @pytest.mark.parametrize(
        "reply, lines, status",
        [
            ("", [""], 200),
            ("a{s}, b{s}", ["a", "b"], 200),
            ("x{s}{s}", ["x{s}"], 200),
            ("a{s}b", ["ab"], 200),
            ("plain", ["plain"], 200),
            ("a{s}, ", ["a", ""], 200),
            ("error", ["error"], 200),
            (" Error", [" Error"], 200),
            ("Error, x{s}", ["Error", "x"], 200),
            ("Grüße{s}, 名前{s}", ["Grüße", "名前"], 200),
            ("x{s}", ["x"], 201),
        ],
        ids=["empty", "two", "twice", "middle", "no suffix", "trailing comma", "error", "spaced Error",
             "Error entry", "non-ASCII", "status 201"],
    )
    def test_lines(self, server, fields, capsys, function, path, heading, suffix, reply, lines, status):
        server.answer(path, reply.format(s=suffix), status)
        function("k")
        out, err = capsys.readouterr()
        assert out == listing(heading, *(line.format(s=suffix) for line in lines)) and err == ""


FAILED_MODELS = "Failed to load the list of available models."


def contact(message):
    prefix = "Please contact "
    assert prefix in message
    return message.split(prefix, 1)[1].rstrip("\n")


class TestFailures:
    def test_server_error(self, server, fields, capsys):
        server.answer("/api/list_models_API", "Error")
        PublicTools.printModels("k")
        out, err = capsys.readouterr()
        assert out == "" and err.endswith("\n" + FAILED_MODELS + "\n")
        assert err.startswith("Server error. Please contact ") and err.count("\n") == 2
        assert len(server.requests) == 1 and sleeps(server) == [("sleep", 1)]

    @pytest.mark.parametrize(
        "call, path, reply, failure",
        [
            (lambda: PublicTools.printModels("k"), "/api/list_models_API", "x.tovarin_model", FAILED_MODELS),
            (lambda: PublicTools.printModels("k"), "/api/list_models_API", "True", FAILED_MODELS),
            (lambda: PublicTools.printDatasets("k"), "/api/list_data_API", "d.tovarin_data",
             "Failed to load the list of available datasets."),
            (lambda: PublicTools.deleteModel("k", "m"), "/api/delete_API", "True", "Failed to delete the model."),
            (lambda: PublicTools.deleteDataset("k", "d"), "/api/delete_API", "True", "Failed to delete the dataset."),
            (lambda: PublicTools.printInfos("k"), "/api/getInfos_API", "DASHBOARD",
             "Could not load infos from the server. Please contact "),
        ],
        ids=["models", "models True", "datasets", "delete model", "delete dataset", "infos"],
    )
    @pytest.mark.parametrize("status", [400, 404, 500, 503])
    def test_a_failed_status_is_a_failure_whatever_the_text(self, server, fields, capsys, monkeypatch, call, path,
                                                           reply, failure, status):
        checked = []
        monkeypatch.setattr(PublicTools, "check_response", checked.append)
        server.answer(path, reply, status)
        assert call() is None
        out, err = capsys.readouterr()
        first, second = err.splitlines()
        assert out == "" and first.startswith(f"The server answered with status {status}. Please contact ")
        assert contact(first) != "" and second.startswith(failure) and checked == []
        assert server.paths == [path]

    def test_key_of_the_wrong_type(self, server, fields, capsys):
        assert PublicTools.printModels(5) is None
        assert capsys.readouterr() == ("", "'key' must be a string, but got type <class 'int'>\n" + FAILED_MODELS + "\n")
        assert server.requests == [] and sleeps(server) == [("sleep", 1)] and fields == []

    @pytest.mark.parametrize("exception", [ValueError("reply detail"), KeyboardInterrupt()])
    def test_rejected_reply(self, server, fields, capsys, monkeypatch, exception):
        def check_response(reply):
            raise exception

        monkeypatch.setattr(PublicTools, "check_response", check_response)
        server.answer("/api/list_models_API", "a.tovarin_model")
        assert PublicTools.printModels("k") is None
        assert capsys.readouterr() == ("", FAILED_MODELS + "\n")
        assert len(server.requests) == 1

    @pytest.mark.parametrize("name", ["encrypt", "get_id_and_date_encrypted"])
    def test_field_protection_failing(self, server, capsys, monkeypatch, name):
        def failing(*args):
            raise RuntimeError("field detail")

        monkeypatch.setattr(PublicTools, name, failing)
        PublicTools.printModels("k")
        assert capsys.readouterr() == ("", FAILED_MODELS + "\n") and server.requests == []

    def test_closed_port(self, server, fields, capsys, monkeypatch):
        monkeypatch.setattr(PublicTools, "IP", f"127.0.0.1:{closed_port()}")
        PublicTools.printModels("k")
        assert capsys.readouterr() == ("", FAILED_MODELS + "\n")

    def test_certificate_of_another_authority(self, server, fields, capsys, monkeypatch):
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", server.other_ca)
        PublicTools.printModels("k")
        assert capsys.readouterr() == ("", FAILED_MODELS + "\n") and server.requests == []

    def test_one_support_address(self, server, fields, capsys):
        server.answer("/api/list_models_API", "Error")
        PublicTools.printModels("k")
        server_error = capsys.readouterr().err.splitlines()[0]
        PublicTools.printInfos("k")
        infos_failure = capsys.readouterr().err
        assert infos_failure.startswith("Could not load infos from the server. Please contact ")
        assert contact(server_error) == contact(infos_failure) != ""


class TestDeletes:
    @pytest.mark.parametrize(
        "function, name, sent, bare",
        [
            (PublicTools.deleteModel, "m", "m.tovarin_model", "m"),
            (PublicTools.deleteModel, "m.tovarin_model", "m.tovarin_model", "m"),
            (PublicTools.deleteDataset, "d", "d.tovarin_data", "d"),
            (PublicTools.deleteDataset, "x.tovarin_model", "x.tovarin_model.tovarin_data", "x.tovarin_model"),
            (PublicTools.deleteModel, "", ".tovarin_model", ""),
        ],
        ids=["bare", "full", "dataset", "dataset named like a model", "empty"],
    )
    def test_full_and_bare_names(self, server, fields, capsys, monkeypatch, function, name, sent, bare):
        checked = []
        monkeypatch.setattr(PublicTools, "check_name", checked.append)
        server.answer("/api/delete_API", "True")
        function("k", name)
        assert dict(server.requests[0][1])["name"] == sent and checked == [bare]
        noun = "model" if function is PublicTools.deleteModel else "dataset"
        assert capsys.readouterr() == (f"Deleting the {noun} '{sent}' was successful.\n", "")

    @pytest.mark.parametrize(
        "reply, out, err",
        [
            ("True", "Deleting the model 'm.tovarin_model' was successful.\n", ""),
            ("Error", "", None),
            ("not deleted: m.tovarin_model", "", "not deleted: m.tovarin_model\nFailed to delete the model.\n"),
            ("true", "Deleting the model 'm.tovarin_model' was not confirmed by the server: true\n", ""),
            ("", "Deleting the model 'm.tovarin_model' was not confirmed by the server: \n", ""),
        ],
        ids=["True", "Error", "names the model", "true", "empty"],
    )
    def test_replies(self, server, fields, capsys, reply, out, err):
        server.answer("/api/delete_API", reply)
        assert PublicTools.deleteModel("k", "m") is None
        shown = capsys.readouterr()
        assert shown.out == out
        if err is None:
            assert shown.err.startswith("Server error. Please contact ")
            assert shown.err.endswith("\nFailed to delete the model.\n")
        else:
            assert shown.err == err

    def test_dataset_notices(self, server, fields, capsys):
        server.answer("/api/delete_API", "kept")
        PublicTools.deleteDataset("k", "d")
        assert capsys.readouterr().out == "Deleting the dataset 'd.tovarin_data' was not confirmed by the server: kept\n"

    @pytest.mark.parametrize(
        "name, err",
        [
            (5, "'name' must be a string, but got type <class 'int'>\n"),
            ("", "Not a valid stored name: ''\n"),
            ("../x", "Not a valid stored name: '../x'\n"),
        ],
        ids=["not a str", "empty", "path"],
    )
    def test_refused_names_send_nothing(self, server, fields, capsys, name, err):
        PublicTools.deleteModel("k", name)
        assert capsys.readouterr() == ("", err + "Failed to delete the model.\n")
        assert server.requests == []

    def test_check_name_raising(self, server, fields, capsys, monkeypatch):
        def check_name(bare):
            raise KeyboardInterrupt

        monkeypatch.setattr(PublicTools, "check_name", check_name)
        PublicTools.deleteDataset("k", "d")
        assert capsys.readouterr() == ("", "Failed to delete the dataset.\n") and server.requests == []


OVERVIEW = "DASHBOARD of the account"


class TestInfos:
    def test_order(self, server, fields, capsys):
        server.answer("/api/getInfos_API", OVERVIEW)
        server.answer("/api/list_models_API", "m.tovarin_model")
        server.answer("/api/list_data_API", "d.tovarin_data")
        assert PublicTools.printInfos(key="k") is None
        assert server.events == [("sleep", 1), "/api/getInfos_API", ("sleep", 1), "/api/list_models_API",
                                 ("sleep", 1), "/api/list_data_API"]
        assert capsys.readouterr() == (OVERVIEW + "\n" + listing("Models:", "m") + listing("Datasets:", "d"), "")

    def test_without_dashboard(self, server, fields, capsys):
        server.answer("/api/getInfos_API", "Please log in")
        PublicTools.printInfos("k")
        out, err = capsys.readouterr()
        assert out == "" and err.startswith("Could not load infos from the server. Please contact ")
        assert err.count("\n") == 1 and len(server.requests) == 1

    def test_calls_the_current_listings(self, server, fields, monkeypatch):
        called = []
        monkeypatch.setattr(PublicTools, "printModels", lambda key: called.append(("models", key)))
        monkeypatch.setattr(PublicTools, "printDatasets", lambda key: called.append(("datasets", key)))
        server.answer("/api/getInfos_API", OVERVIEW)
        PublicTools.printInfos("k")
        assert called == [("models", "k"), ("datasets", "k")]

    def test_a_failing_listing_does_not_stop_the_next(self, server, fields, capsys):
        server.answer("/api/getInfos_API", OVERVIEW)
        server.answer("/api/list_models_API", "Error")
        server.answer("/api/list_data_API", "d.tovarin_data")
        PublicTools.printInfos("k")
        out, err = capsys.readouterr()
        assert out == OVERVIEW + "\n" + listing("Datasets:", "d") and err.endswith(FAILED_MODELS + "\n")

    def test_ctrl_c_in_the_pause_reaches_the_caller(self, server, fields, monkeypatch):
        def interrupted(seconds):
            raise KeyboardInterrupt

        monkeypatch.setattr(time, "sleep", interrupted)
        with pytest.raises(KeyboardInterrupt):
            PublicTools.printModels("k")
        assert server.requests == []

    def test_ctrl_c_in_a_listing_pause_ends_infos(self, server, fields, capsys, monkeypatch):
        pauses = []

        def second_pause_interrupted(seconds):
            pauses.append(seconds)
            if len(pauses) == 2:
                raise KeyboardInterrupt

        monkeypatch.setattr(time, "sleep", second_pause_interrupted)
        server.answer("/api/getInfos_API", OVERVIEW)
        PublicTools.printInfos("k")
        out, err = capsys.readouterr()
        assert out == OVERVIEW + "\n" and err.startswith("Could not load infos from the server.")
        assert server.paths == ["/api/getInfos_API"]


def test_dashboard_check_runs_under_optimisation(server):
    server.answer("/api/getInfos_API", "Please log in")
    env = {**os.environ, "TOVARIN_SERVER_HOST": f"127.0.0.1:{server.port}"}
    done = subprocess.run([sys.executable, "-O", "-c", "import tovarin.utils.PublicTools as T; T.printInfos('k')"],
                          env=env, capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 0 and done.stdout == ""
    assert done.stderr.startswith("Could not load infos from the server. Please contact ")
    assert done.stderr.count("\n") == 1 and server.paths == ["/api/getInfos_API"]


def test_requests_time_out(server, fields, capsys, monkeypatch):
    seen = []
    real_post = requests.post

    def spy(url, **options):
        seen.append(dict(options))
        return real_post(url, **{**options, "timeout": 0.5})

    monkeypatch.setattr(requests, "post", spy)
    server.answer("/api/list_models_API", STALL)
    PublicTools.printModels("k")
    assert seen == [{"data": {"key": "E(k)", "id_and_date_encrypted": "ID", "serviceID": "4"}, "timeout": 60,
                     "allow_redirects": False, "stream": True}]
    assert capsys.readouterr() == ("", FAILED_MODELS + "\n")


SECRET_KEY = "k-7f3a-secret"


@pytest.mark.parametrize("situation", ["success", "Error", "closed port"])
def test_no_secret_in_any_output(server, capsys, monkeypatch, situation):
    passwords = []
    real_encrypt = PublicTools.encrypt

    def encrypt(value, iv, password):
        passwords.append(password)
        return real_encrypt(value, iv, password)

    monkeypatch.setattr(PublicTools, "encrypt", encrypt)
    reply = "Error" if situation == "Error" else "m.tovarin_model"
    for path in ("/api/getInfos_API", "/api/list_models_API", "/api/list_data_API", "/api/delete_API"):
        server.answer(path, "DASHBOARD" if path == "/api/getInfos_API" else reply)
    if situation == "closed port":
        monkeypatch.setattr(PublicTools, "IP", f"127.0.0.1:{closed_port()}")
    PublicTools.printInfos(SECRET_KEY)
    PublicTools.deleteModel(SECRET_KEY, "m")
    out, err = capsys.readouterr()
    secrets = {SECRET_KEY, *passwords}
    assert passwords and all(len(p) == 12 for p in passwords)
    for text in [out, err, *(body for _, _, body in server.requests)]:
        assert not any(secret in text for secret in secrets)


# ------------------------------------------------- the process's audit hook

# A header line every 0.2 s for 20 s: only the watchdog, which the audit hook
# hands the request's socket, ends the request at a deadline of 1 s.
SLOW_HEADERS = dripping(b"HTTP/1.1 200 OK\r\n", b"X-Drip: 1\r\n", times=100)
PROMPT = '("k", "Q", "m", 0.2, 0.95)'


def run_child(code, monkeypatch):
    monkeypatch.setenv("TOVARIN_REQUEST_DEADLINE_SECONDS", "1")
    done = run_python(textwrap.dedent(code))
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_one_audit_hook_serves_every_module_that_posts(language_service, monkeypatch):
    # PublicTools posts first and adds the hook; the language-model request
    # of tovarin.utils.utils, a module with its own copy of the kit, adds none
    # and still has its socket watched.
    language_service.reply((200, SLOW_HEADERS))
    code = f"""
        import sys, time
        additions = []
        sys.addaudithook(lambda event, args: additions.append(event) if event == "sys.addaudithook" else None)
        time.sleep = lambda seconds: None
        import tovarin.utils.PublicTools as PublicTools
        import tovarin.utils.utils as utils
        PublicTools.IP = "127.0.0.1:{closed_port()}"
        PublicTools.printModels("k")
        PublicTools.printModels("k")
        try:
            utils.send_prompt(*{PROMPT})
        except utils.LanguageModelServiceError as failure:
            print(failure)
        print(len(additions))
    """
    assert run_child(code, monkeypatch) == ["The language-model service did not answer within 1 seconds.", "1"]


@pytest.mark.parametrize("refusal", ["PermissionError", "RuntimeError"])
def test_a_refused_audit_hook_is_added_by_the_next_request(language_service, monkeypatch, refusal):
    # An audit hook that raises on "sys.addaudithook" refuses every later
    # hook: with its own exception, or silently for a RuntimeError. The
    # request is not sent and leaves no error behind; once the refusal ends,
    # the next request adds the hook, which then keeps the deadline.
    language_service.reply(answer("A"), (200, SLOW_HEADERS))
    code = f"""
        import sys
        refusing, additions = [True], []

        def refuse(event, args):
            if event == "sys.addaudithook":
                additions.append(refusing[0])
                if refusing[0]:
                    raise {refusal}("no more hooks")

        sys.addaudithook(refuse)
        import tovarin.utils.utils as utils
        try:
            utils.send_prompt(*{PROMPT})
        except Exception as failure:
            print(type(failure).__name__, failure)
        refusing[0] = False
        print(utils.send_prompt(*{PROMPT}))
        try:
            utils.send_prompt(*{PROMPT})
        except utils.LanguageModelServiceError as failure:
            print(failure)
        print(additions)
    """
    refused = {"PermissionError": "PermissionError no more hooks",
               "RuntimeError": "RuntimeError The request was not sent: an audit hook refused the hook that keeps "
                               "its deadline."}[refusal]
    assert run_child(code, monkeypatch) == [refused, "A", "The language-model service did not answer within 1 seconds.",
                                            "[True, False]"]
