# tarnwell._security_keys: the apps' security settings checked by the source op's own rules.
from collections.abc import Mapping
from typing import Literal

# The apps' names of the security settings, in the order the op's reference lists its keys.
settings: tuple[str, ...]

def payload_keys(
    settings: dict[str, str | None],
    *,
    naming: Literal["option", "column"],
    environment: Mapping[str, str],
) -> dict[str, str]: ...
