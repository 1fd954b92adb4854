from typing import Any, Final, TypeVar

_Payload = TypeVar("_Payload", bound=dict[Any, Any])

__version__: Final[str]
__all__ = ["call", "run", "ops", "registrations", "__version__"]

# The capsule "corrivan.register_op_v1" through which op modules register their ops.
_register_op_capsule: object

def call(op: str, payload: _Payload, /) -> _Payload: ...
def run(ops: list[str] | tuple[str, ...], payload: _Payload, /) -> _Payload: ...
def ops() -> list[str]: ...
def registrations() -> list[str]: ...
