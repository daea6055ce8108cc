from typing import Final, final

__all__ = ["OrrinDB", "__version__"]
__version__: Final[str]

@final
class OrrinDB:
    """One memory = one file."""

    def __new__(
        cls,
        path: str,
        ns: str = ...,
        passphrase: str | None = None,
        actor: str = ...,
        telemetry: str = ...,
        index_text: bool | None = None,
    ) -> OrrinDB: ...
