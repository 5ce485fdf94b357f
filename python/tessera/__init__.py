"""tessera: log template mining. The work is done by the native engine `tessera._core`."""

from tessera import _core
from tessera.detect import DetectedFormat, detect_format

__version__ = _core.__version__

__all__ = ["_core", "__version__", "DetectedFormat", "detect_format"]
