"""tessera: log template mining. The work is done by the native engine `tessera._core`."""

from tessera import _core

__version__ = _core.__version__

__all__ = ["_core", "__version__", "DetectedFormat", "detect_format"]


def __getattr__(name: str):
    # Format detection is imported on first use, so that `import tessera` (and the command line's start) stays
    # as light as the engine module alone.
    if name in ("DetectedFormat", "detect_format"):
        from tessera import detect

        return getattr(detect, name)
    raise AttributeError(f"module 'tessera' has no attribute {name!r}")
