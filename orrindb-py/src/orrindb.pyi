from typing import Final, final

__all__ = ["OrrinDB", "__version__"]
__version__: Final[str]

@final
class OrrinDB: ...
