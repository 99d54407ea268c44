"""docs/reference.md documents every callable of the built module: each method of KelRuntime and
each module function appears there with the signature the module itself reports, so a callable
added, renamed or given another parameter without its entry in the reference fails here."""
import inspect
import pathlib

REFERENCE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "reference.md"


def published_callables(kel):
    """(shown name, signature text) of every callable, read from the module, not from a list."""
    methods = [(f"rt.{name}", str(inspect.signature(getattr(kel.KelRuntime(), name))))
               for name, member in vars(kel.KelRuntime).items()
               if not name.startswith("_") and callable(member)]
    functions = [(f"kel_runtime.{name}", str(inspect.signature(getattr(kel, name))))
                 for name in kel.__all__ if name != "KelRuntime"]
    return methods + functions


def test_every_callable_appears_in_the_reference_with_its_signature(kel):
    text = REFERENCE.read_text(encoding="utf-8")
    callables = published_callables(kel)
    assert len(callables) > 80  # the module was read, not an empty stand-in
    missing = [name + signature for name, signature in callables
               if f"`{name}{signature}`" not in text]
    assert missing == [], "not in docs/reference.md with this signature: " + ", ".join(missing)
