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
    def add(self, grain_type: str, fields_json: str, ns: str | None = None) -> str: ...
    def add_fact(
        self,
        subject: str,
        relation: str,
        object: str,
        confidence: float = 0.9,
        ns: str | None = None,
        idempotent: bool = False,
    ) -> str: ...
    def add_batch(self, grains_json: str, ns: str | None = None) -> str: ...
    def record_tool_call(self, name: str, result: str, is_error: bool = False, thread: str | None = None) -> str: ...
    def supersede(self, old_hash: str, grain_type: str, fields_json: str, ns: str | None = None) -> str: ...
    def forget(self, hash: str) -> None: ...
