"""The module surface: versions, exception types, signatures and attribute order."""

import inspect

import pytest

from tessera import _core

EXCEPTIONS = [
    ("CoreConfigError", "Invalid configuration."),
    ("CoreFormatError", "Invalid or unusable log format."),
    ("CoreSourceError", "A source could not be read."),
    ("CoreStateError", "A state file cannot be used."),
]

# The attribute order the module fixes; names not built yet are skipped.
ATTRIBUTE_ORDER = [
    "mine", "match_state", "check_state", "merge_states", "state_header", "match_templates", "compare_runs",
    "render_report", "inspect_sample", "api_version", "algo_version", "default_masks", "readable_masks",
    "NativeMiner", "NativeExtractor", "NativeMasker", "CoreConfigError",
    "CoreFormatError", "CoreSourceError", "CoreStateError", "__version__",
]


def test_versions():
    assert _core.__version__ == "0.5.0"
    assert _core.api_version() == 19 and type(_core.api_version()) is int
    assert _core.algo_version() == 2 and type(_core.algo_version()) is int
    assert _core.__doc__ == "Native engine of tessera."


@pytest.mark.parametrize("name,doc", EXCEPTIONS)
def test_exception_types(name, doc):
    exc = getattr(_core, name)
    assert exc.__bases__ == (Exception,)
    assert exc.__doc__ == doc
    assert exc.__module__ == "_core"
    assert exc.__qualname__ == name
    others = [getattr(_core, n) for n, _ in EXCEPTIONS if n != name]
    assert not any(issubclass(exc, o) or issubclass(o, exc) for o in others)


def test_attribute_order():
    names = [n for n in vars(_core) if n in ATTRIBUTE_ORDER]
    assert names == [n for n in ATTRIBUTE_ORDER if hasattr(_core, n)]


def public_callables():
    for name in ATTRIBUTE_ORDER:
        obj = getattr(_core, name, None)
        if obj is None or (isinstance(obj, type) and issubclass(obj, Exception)):
            continue
        if callable(obj):
            yield name, obj
            if isinstance(obj, type):
                for attr, member in vars(obj).items():
                    if not attr.startswith("_") and callable(member):
                        yield f"{name}.{attr}", member


def test_every_callable_has_a_text_signature():
    found = list(public_callables())
    assert found
    for name, obj in found:
        # Python strips the signature prefix from __doc__ into __text_signature__.
        assert obj.__text_signature__, name
        assert obj.__doc__ and not obj.__doc__.startswith("--"), name
        inspect.signature(obj)  # raises ValueError without a text signature


def test_no_arguments_taken():
    with pytest.raises(TypeError):
        _core.api_version(1)
    assert str(inspect.signature(_core.algo_version)) == "()"
    assert _core.api_version.__module__ == "tessera._core"
