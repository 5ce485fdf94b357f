"""Recognising the layout of a log file from a sample of its first lines.

`detect_format(path)` reads the start of a file (plain, gzip or zstd), tries a library of common header layouts,
JSON lines and logfmt-like lines, and, when no layout fits, infers a header from the shapes of the leading fields.
The layout that explains the largest share of the sample wins (on ties the more specific one, which comes first in
the library). Lines that do not start with the chosen header but follow one, and look like the continuation of a
record (indented lines, stack traces, exception lines), make the format multi-line with the header as the record
start. When nothing explains a clear majority of the sample, the result is the plain format.

The result is a `DetectedFormat`; `to_request()` gives the `format` dict of a mining request, in which the group
that holds the message is always named `message` (and the time and level groups `time` and `level`).
"""

from __future__ import annotations

from tessera.detect.choose import ENGINE_BYTES as ENGINE_BYTES
from tessera.detect.choose import ENGINE_LINES as ENGINE_LINES
from tessera.detect.choose import FINALISTS as FINALISTS
from tessera.detect.choose import HEAD_LINES as HEAD_LINES
from tessera.detect.choose import detect_format, detect_sample
from tessera.detect.detected import DetectedFormat
from tessera.detect.infer import INFER_LINES as INFER_LINES
from tessera.detect.infer import JSON_LEVEL_KEYS as JSON_LEVEL_KEYS
from tessera.detect.infer import JSON_MESSAGE_KEYS as JSON_MESSAGE_KEYS
from tessera.detect.infer import JSON_TIME_KEYS as JSON_TIME_KEYS
from tessera.detect.layouts import CONTINUATION as CONTINUATION
from tessera.detect.layouts import ISO as ISO
from tessera.detect.layouts import LAYOUTS, Layout
from tessera.detect.layouts import LEVEL as LEVEL
from tessera.detect.sample import MAX_SCORED_LINE as MAX_SCORED_LINE
from tessera.detect.sample import SAMPLE_BYTES as SAMPLE_BYTES
from tessera.detect.sample import SAMPLE_LINES as SAMPLE_LINES
from tessera.detect.sample import read_sample
from tessera.detect.sample import sample_lines as sample_lines
from tessera.detect.score import MAJORITY as MAJORITY
from tessera.detect.score import MIN_HEADER_SHARE as MIN_HEADER_SHARE

__all__ = ["DetectedFormat", "Layout", "LAYOUTS", "detect_format", "detect_sample", "read_sample"]
