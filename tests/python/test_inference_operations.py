"""embed and classify on tiny local models and rerank against the fake provider: the result
texts and their number forms, the errors, and the requests built from the arguments."""
import inspect
import json
import math
import re
import struct

import pytest

from inference_support import (MODEL_ID, home, local_model, openai_reply,  # noqa: F401
                               remote, tiny_model_tool)


@pytest.mark.parametrize("name, signature, doc", [
    ("embed", "(texts, model=None)", "Generate embeddings for texts."),
    ("classify", "(text, labels, model=None)", "Classify text against candidate labels."),
    ("rerank", "(query, documents, model=None, top_n=None, instruction=None)",
     "Rerank candidate documents against a query using a cross-encoder\n"
     "reranker model (Qwen3-Reranker family). Returns JSON string:\n"
     "`{ranked: [{index, score, document}, ...], model_used: \"...\"}`."),
])
def test_signatures_and_docstrings(kel, name, signature, doc):
    method = getattr(kel.KelRuntime(), name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc


def as_f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def shortest_f32(value):
    """The shortest decimal that reads back as the 32-bit float `value`."""
    for digits in range(1, 10):
        text = f"{value:.{digits}g}"
        if as_f32(float(text)) == value:
            return text
    raise AssertionError(value)


def test_embed_writes_one_array_per_text_in_shortest_32_bit_form(kel, local_model):
    local_model("Qwen3-Embedding-0.6B", "embedding")
    rt = kel.KelRuntime()
    text = rt.embed(["hello world", "", "hello world", "other"])
    vectors = json.loads(text)
    assert [len(v) for v in vectors] == [256] * 4
    assert vectors[0] == vectors[2] != vectors[3], "input order is kept"
    assert vectors[1] == [0.0] * 256, "no tokens give the zero vector"
    assert math.isclose(math.fsum(x * x for x in vectors[0]), 1.0, rel_tol=1e-5)
    numbers = re.findall(r"-?[0-9][0-9.e+-]*", text)
    assert len(numbers) == 4 * 256
    for number in numbers[:256]:
        assert float(number) == float(shortest_f32(as_f32(float(number)))), number
    assert rt.embed([]) == "[]"
    assert rt.embed(("a",), model="any name") == rt.embed(["a"]), "one embedding model per engine"


def test_embed_of_a_text_longer_than_the_files_window_keeps_its_end(kel, local_model):
    local_model("Qwen3-Embedding-0.6B", "embedding")  # a file of 512 positions
    rt = kel.KelRuntime()
    ending = "".join(f"line {i} of the end\n" for i in range(60))
    vectors = json.loads(rt.embed(["head\n" * 100 + ending, "other\n" * 100_000 + ending]))
    assert vectors[0] == vectors[1]


def test_embed_argument_and_engine_errors(kel, home):
    rt = kel.KelRuntime()
    with pytest.raises(TypeError, match="^argument 'texts': "):
        rt.embed("hello")
    with pytest.raises(RuntimeError, match="^model download failed: |^inference failed: "):
        rt.embed(["hello"])  # no embedding model under HOME, and no Hub reachable


def test_classify_scores_the_labels_highest_first(kel, local_model):
    local_model(favour="x")  # the greedy answer is a run of "x"
    text = kel.KelRuntime().classify("Some text", ["spam x", "X", "ham"])
    # "X" is contained in the answer (0.8), half the words of "spam x" occur in it (0.25), "ham"
    # none; the scores are divided by their sum and the labels come back as given.
    assert text == ('[{"label":"X","score":0.7619047619047619},'
                    '{"label":"spam x","score":0.23809523809523808},'
                    '{"label":"ham","score":0.0}]')


def test_rerank_orders_by_the_judgements_and_cuts_to_top_n(kel, remote):
    # One judgement per document, in input order: yes, no, neither, yes.
    answers = ["Yes.", "no", "maybe", "yes"]
    provider = remote([openai_reply(a) for a in answers * 3], capabilities=["generate", "rerank"])
    rt = kel.KelRuntime()
    documents = ["a", "b", "c", "d"]
    assert rt.rerank("q", documents, "FAKE-MODEL") == (
        '{"ranked":[{"index":0,"score":1.0,"document":"a"},{"index":3,"score":1.0,"document":"d"},'
        '{"index":2,"score":0.5,"document":"c"},{"index":1,"score":0.0,"document":"b"}],'
        '"model_used":"fake-model"}')
    for top_n, indexes in [(2, [0, 3]), (0, [])]:
        ranked = json.loads(rt.rerank("q", documents, MODEL_ID, top_n=top_n, instruction="find"))
        assert [d["index"] for d in ranked["ranked"]] == indexes
    bodies = [json.loads(r["body"]) for r in provider.requests()]
    assert len(bodies) == 12, "every document is judged, also for top_n 0"
    assert {(b["max_tokens"], b["temperature"]) for b in bodies} == {(3, 0.0)}
    assert "<Instruct>: find" in bodies[-1]["messages"][-1]["content"]


def test_rerank_errors_and_the_empty_document_list(kel, remote):
    remote([openai_reply("yes")])
    rt = kel.KelRuntime()
    assert rt.rerank("q", [], "no such reranker") == '{"ranked":[]}'
    for model, message in [
            (None, "no reranker model available \u2014 pull a Qwen3-Reranker model first"),
            ("nope", "rerank: unknown reranker model nope"),
            (MODEL_ID, "model fake-model does not declare the Rerank capability")]:
        with pytest.raises(RuntimeError) as failed:
            rt.rerank("q", ["a"], model)
        assert str(failed.value) == "inference failed: " + message
    with pytest.raises(OverflowError):
        rt.rerank("q", ["a"], MODEL_ID, top_n=-1)
