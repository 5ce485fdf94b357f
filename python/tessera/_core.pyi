"""Type stubs of the native engine `tessera._core`."""

from collections.abc import Sequence

__version__: str

def match_templates(
    kind: str,
    before: Sequence[str],
    after: Sequence[str],
    threshold: float | None = None,
    rules: Sequence[tuple[str, str]] | None = None,
) -> list[tuple[int, int]]: ...
def compare_runs(
    before_texts: Sequence[str],
    before_counts: Sequence[int],
    before_total: int,
    after_texts: Sequence[str],
    after_counts: Sequence[int],
    after_total: int,
    ratio: float,
    min_count: int,
    min_new_count: int,
    matcher: str,
    threshold: float | None = None,
    rules: Sequence[tuple[str, str]] | None = None,
) -> tuple[list[int], list[int], list[tuple[int, int, float, float, float | None]], int]: ...

def api_version() -> int: ...
def algo_version() -> int: ...

class CoreConfigError(Exception): ...
class CoreFormatError(Exception): ...
class CoreSourceError(Exception): ...
class CoreStateError(Exception): ...
