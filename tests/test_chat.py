import json

import pytest

import tovarin.optimization.Chat as chat_module
from loopback_servers import answer
from tovarin.optimization.Chat import Chat
from tovarin.utils import utils

OPENING = "\n\n[BEGIN OF YOUR ANSWER]\n\n"
CLOSING = "\n\n[END OF YOUR ANSWER]\n\n"


@pytest.fixture
def sent(monkeypatch):
    """A recorder in place of send_prompt, answering "A1", "A2", ... in turn."""
    calls = []

    def send_prompt(*args, **kwargs):
        calls.append((args, kwargs))
        return f"A{len(calls)}"

    monkeypatch.setattr(chat_module, "send_prompt", send_prompt)
    return calls


class TestClass:
    def test_plain_class_with_five_attributes(self):
        assert Chat.__bases__ == (object,) and Chat.__module__ == "tovarin.optimization.Chat"
        assert vars(Chat("k")) == {
            "key": "k",
            "chat": "",
            "model_name": "gemini-2.0-flash-exp",
            "temperature": 0.2,
            "top_p": 0.95,
        }
        assert list(vars(Chat("k"))) == ["key", "chat", "model_name", "temperature", "top_p"]
        assert Chat(5).key == 5 and Chat(key="k").key == "k"

    def test_send_prompt_is_the_utility_modules(self):
        assert chat_module.send_prompt is utils.send_prompt
        assert [name for name in vars(chat_module) if not name.startswith("_")] == ["send_prompt", "Chat"]


class TestBuffer:
    def test_lines_and_pieces(self):
        c = Chat("k")
        assert c.add_line("a") is None and c.add("b") is None and c.add_line(text="") is None
        assert c.chat == "a\nb\n"

    @pytest.mark.parametrize("text", ["x", ""])
    def test_reset_replaces_everything(self, text):
        c = Chat("k")
        c.add_line("old")
        assert c.reset(text) is None and c.chat == text

    def test_reset_stores_any_value(self):
        c = Chat("k")
        c.reset(5)
        assert c.chat == 5

    @pytest.mark.parametrize("method, value", [("add", 5), ("add_line", None)])
    def test_appending_a_non_text_keeps_the_buffer(self, method, value):
        c = Chat("k")
        c.add("before")
        before = c.chat
        with pytest.raises(TypeError):
            getattr(c, method)(value)
        assert c.chat is before

    @pytest.mark.parametrize(
        "setter, attribute", [("set_model_name", "model_name"), ("set_temperature", "temperature"), ("set_top_p", "top_p")]
    )
    def test_setters_store_their_value(self, setter, attribute):
        c, value = Chat("k"), object()
        assert getattr(c, setter)(value) is None
        assert getattr(c, attribute) is value
        getattr(c, setter)(**{attribute: "kw"})
        assert getattr(c, attribute) == "kw"


class TestSend:
    def test_sends_the_current_attributes_positionally(self, sent):
        c = Chat(object())
        c.set_model_name(object())
        c.set_top_p(object())
        c.set_temperature("hot")
        assert c.send() == "A1"
        ((args, kwargs),) = sent
        assert kwargs == {} and args[0] is c.key and args[1] == "" and args[2] is c.model_name
        assert args[3] == "hot" and args[4] is c.top_p

    def test_answer_is_framed_in_the_buffer(self, monkeypatch):
        result = "the answer"
        monkeypatch.setattr(chat_module, "send_prompt", lambda *args: result)
        c = Chat("k")
        c.add_line("Q1")
        assert c.send() is result
        assert c.chat == "Q1\n" + OPENING + "the answer" + CLOSING

    def test_second_send_carries_the_conversation(self, sent):
        c = Chat("k")
        c.add_line("Q1")
        c.send()
        c.add("Q2")
        assert c.send() == "A2"
        first, second = (args[1] for args, _ in sent)
        assert first == "Q1\n"
        assert second == "Q1\n" + OPENING + "A1" + CLOSING + "Q2"
        assert c.chat == second + OPENING + "A2" + CLOSING

    def test_failing_send_keeps_the_buffer(self, monkeypatch):
        error = RuntimeError("service down")

        def send_prompt(*args):
            raise error

        monkeypatch.setattr(chat_module, "send_prompt", send_prompt)
        c = Chat("k")
        c.add_line("Q")
        before = c.chat
        with pytest.raises(RuntimeError) as caught:
            c.send()
        assert caught.value is error and c.chat is before


def test_conversation_with_the_service(language_service):
    language_service.reply(answer("A1"), answer("A2"))
    c = Chat("acct-k3y")
    c.add_line("Q1")
    assert c.send() == "A1"
    c.add_line("Q2")
    assert c.send() == "A2"
    second_prompt = "Q1\n" + OPENING + "A1" + CLOSING + "Q2\n"
    requests = language_service.requests
    assert [(r.method, r.path) for r in requests] == [("POST", "/v1/answer")] * 2
    assert [r.json for r in requests] == [
        {"model": "gemini-2.0-flash-exp", "prompt": prompt, "temperature": 0.2, "top_p": 0.95}
        for prompt in ("Q1\n", second_prompt)
    ]
    for r in requests:
        assert r.headers["Authorization"] == "Bearer acct-k3y"
        assert "acct-k3y" not in r.path and b"acct-k3y" not in r.body
    assert json.loads(requests[1].body)["prompt"] == second_prompt
    assert c.chat == second_prompt + OPENING + "A2" + CLOSING


def test_unconfigured_service_leaves_the_buffer(monkeypatch):
    monkeypatch.delenv("TOVARIN_LLM_URL", raising=False)
    c = Chat("k")
    c.add_line("hi")
    with pytest.raises(utils.LanguageModelServiceError, match=r"^No language-model service is configured"):
        c.send()
    assert c.chat == "hi\n"
