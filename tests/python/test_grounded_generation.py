"""Grounded generation (infer_with_context and infer_with_context_tracked) over a memory of a few
hundred facts: the context is sized for the model that answers, the question always arrives
whole, and every grounded request carries the facts it needs however often it is asked. Against
the scripted fake provider, which logs what it is sent, and against llama.cpp's server with a
real window behind it."""
import json

import pytest

from inference_support import MODEL_ID, home, openai_reply, openai_stream, remote, text_chunk  # noqa: F401

# The prompts read as reasoning to the router, which then asks for these capabilities.
CAPABILITIES = ("generate", "code", "reasoning")
QUESTION = "When does the Lisbon finance team meet?"

CITIES = ["Lisbon", "Oslo", "Quito", "Hanoi", "Dakar", "Perth", "Lima", "Riga", "Accra", "Sofia",
          "Porto", "Turin", "Cork", "Bonn", "Graz", "Split", "Malmo", "Ghent", "Brno", "Bergen"]
TEAMS = ["finance", "sales", "design", "support", "legal", "research", "platform", "security",
         "hiring", "billing", "payroll", "facilities", "marketing", "data", "mobile", "web", "ops",
         "audit", "travel", "training"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday"]


@pytest.fixture(autouse=True)
def only_the_fake_provider_is_keyed(monkeypatch):
    """The routed calls must find the registered model, not a built-in provider's."""
    for name in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "ELEVENLABS_API_KEY"):
        monkeypatch.delenv(name, raising=False)


def meeting(c, t):
    return (f"The {TEAMS[t]} team in {CITIES[c]} meets on {DAYS[(c + t) % 5]} at "
            f"{8 + (c * t) % 9}:00 in room {100 + c * 20 + t}.")


ANSWER_FACT = meeting(0, 0)


def meeting_memory(kel):
    """400 facts of about 65 bytes: when and where each team of each city meets."""
    rt = kel.KelRuntime()
    for c, city in enumerate(CITIES):
        for t, team in enumerate(TEAMS):
            rt.add_fact(f"{city} {team}", meeting(c, t), "pattern")
    return rt


def estimate(text):
    """The runtime's own token estimate: bytes divided by four, at least one."""
    return max(1, len(text.encode()) // 4)


def messages(provider, n=-1):
    return json.loads(provider.requests()[n]["body"])["messages"]


def system_and_user(provider, n=-1):
    sent = messages(provider, n)
    system = [m["content"] for m in sent if m["role"] == "system"]
    assert [m["role"] for m in sent] == ["system"] * len(system) + ["user"]
    return (system[0] if system else None), sent[-1]["content"]


def ask(rt, method, model, max_tokens, question=QUESTION):
    reply = getattr(rt, method)(question, model, max_tokens)
    return json.loads(reply)["text"] if method.endswith("tracked") else reply


@pytest.mark.parametrize("method", ["infer_with_context", "infer_with_context_tracked"])
@pytest.mark.parametrize("model", [MODEL_ID, None])
def test_the_question_arrives_whole_beside_a_context_within_the_window(kel, remote, method,
                                                                       model):
    provider = remote([openai_reply("Tuesday.")], capabilities=CAPABILITIES,
                      context_length=4096)
    rt = meeting_memory(kel)
    assert ask(rt, method, model, 256) == "Tuesday."
    system, user = system_and_user(provider)
    assert user == QUESTION
    assert ANSWER_FACT in system
    assert estimate(system) + estimate(QUESTION) + 256 + 100 <= 4096
    assert system.count("\n- [py-") > 20  # the budget is the room left, not a sliver of it


def test_every_grounded_request_carries_its_facts(kel, remote):
    provider = remote([openai_reply("ok")], capabilities=CAPABILITIES, context_length=4096)
    rt = meeting_memory(kel)
    preview = rt.build_context(QUESTION)
    assert ANSWER_FACT in preview
    rt.infer_with_context(QUESTION, MODEL_ID, 256)
    rt.infer_with_context_tracked(QUESTION, MODEL_ID, 256)
    first, second = system_and_user(provider, 0)[0], system_and_user(provider, 1)[0]
    assert ANSWER_FACT in first and first == second
    # build_context keeps listing each fact once, for callers that keep earlier contexts.
    assert ANSWER_FACT not in rt.build_context(QUESTION)


def test_without_room_for_a_context_the_request_is_the_question_alone(kel, remote):
    provider = remote([openai_reply("ok")], capabilities=CAPABILITIES, context_length=4096)
    rt = meeting_memory(kel)
    no_room = 4096 - 100 - estimate(QUESTION)
    rt.infer_with_context(QUESTION, MODEL_ID, no_room)
    assert messages(provider) == [{"content": QUESTION, "role": "user"}]
    rt.infer_with_context(QUESTION, MODEL_ID, no_room - 200)
    system, user = system_and_user(provider)
    assert user == QUESTION and 0 < estimate(system) <= 200


def test_a_context_beyond_the_window_gives_way_before_the_question(kel, remote):
    """Constraints are listed whatever the budget: 300 of them do not fit a 4,096-token window,
    and it is the context that is cut, at a line, never the question."""
    provider = remote([openai_reply("ok")], capabilities=CAPABILITIES, context_length=4096)
    rt = kel.KelRuntime()
    for i in range(300):
        rt.add_fact(f"rule {i}", f"Every report of region {i} is checked twice before it is sent.",
                    "constraint")
    rt.infer_with_context(QUESTION, MODEL_ID, 256)
    system, user = system_and_user(provider)
    assert user == QUESTION
    assert system.startswith("## \u26a0\ufe0f Active Constraints (CHECK ALL)\n")
    assert system.endswith("is checked twice before it is sent.")
    assert estimate(system) + estimate(QUESTION) + 256 + 100 <= 4096


def test_a_streams_own_context_gives_way_before_the_question(kel, remote):
    provider = remote([openai_stream(text_chunk("ok"))], context_length=4096)
    rt = kel.KelRuntime()
    context = "\n".join(f"Line {i} of a long briefing on the quarterly figures." for i in range(600))
    result = json.loads(rt.infer_stream(QUESTION, lambda event: None, MODEL_ID, 256, context))
    assert result["text"] == "ok"
    system, user = system_and_user(provider)
    assert user == QUESTION
    assert context.startswith(system) and system.endswith("quarterly figures.")
    assert estimate(system) + estimate(QUESTION) + 256 + 100 <= 4096


def test_a_grounded_call_on_a_2048_token_llama_server_answers(kel, remote, llama_server):
    """llama.cpp's server with a window of 2,048 tokens, behind the fake provider so that the
    request is seen. The tiny model's vocabulary is byte-level (about one token per byte, four
    times what the estimate counts), so the answer's reserve is large enough for the context's
    real size to fit what the estimate leaves it."""
    server = llama_server("sk-fake", context=2048)
    provider = remote([{"forward": server.url}], capabilities=CAPABILITIES, context_length=2048)
    rt = meeting_memory(kel)
    tracked = json.loads(rt.infer_with_context_tracked(QUESTION, MODEL_ID, 1536))
    assert tracked["text"] and tracked["model_used"] == "fake-model"
    assert tracked["usage"]["prompt_tokens"] < 2048
    system, user = system_and_user(provider)
    assert user == QUESTION and ANSWER_FACT in system
