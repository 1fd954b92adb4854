"""The meters file: CSV with the header name,endpoint,ph_node,temperature_node, as people write
it (a byte-order mark, CRLF line ends and blanks after the commas are fine; "#" starts a comment
line), optionally followed by security columns, in any order: security_mode, security_policy,
certificate, private_key, trust_list, username, password_env (the environment variable that holds
the user's password: a password is never written in the file), user_certificate,
user_private_key. An empty field is a setting not given. Anything that cannot work is refused
before anything starts, naming the file's line."""

import csv
import re

from tarnwell import meter as meter_names
from tarnwell import security

HEADER = ["name", "endpoint", "ph_node", "temperature_node"]
SECURITY_COLUMNS = list(security.SETTINGS)
# A name names the meter's folder: letters, digits, "_", "-" and ".", not starting with ".".
METER_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9_.-]*")
LONGEST_NAME = 255  # bytes of one file name on the file systems we write to
# OPC UA's text forms: an optional namespace (index or URI), then a numeric, string, GUID or
# opaque identifier.
NODE_ID = re.compile(r"(?:ns=\d+;|nsu=[^;]+;)?[isgb]=.+")


class MetersFileError(ValueError):
    """A meters file that cannot be used; the message names the file and the line."""


def check_name(name, where):
    if not METER_NAME.fullmatch(name):
        raise MetersFileError(f"{where}: the meter name {name!r} may hold only letters, digits, "
                              "'_', '-' and '.', and may not start with '.'")
    if len(name.encode()) > LONGEST_NAME:
        raise MetersFileError(f"{where}: the meter name is {len(name.encode())} bytes long; a "
                              f"file name takes at most {LONGEST_NAME}")


def check_node(node, column, where):
    if node and not NODE_ID.fullmatch(node):
        raise MetersFileError(f"{where}: {column} {node!r} is not a node id (such as "
                              f"{meter_names.DEFAULT_PH_NODE})")


def check_header(fields, line, where):
    names = [field.lower() for field in fields]
    extra = names[len(HEADER):]
    if names[:len(HEADER)] != HEADER:
        raise MetersFileError(f"{where}: the header must be {','.join(HEADER)}, not "
                              f"{line.strip()}")
    for name in extra:
        if name not in SECURITY_COLUMNS:
            raise MetersFileError(f"{where}: the column {name!r} is none of the security "
                                  f"columns ({','.join(SECURITY_COLUMNS)})")
        if extra.count(name) > 1:
            raise MetersFileError(f"{where}: the column {name} is named twice")
    return names


def read_meters_file(path, environment=None):
    """The meters of the file at `path`, as dicts of name, endpoint, ph_node, temperature_node
    (empty node ids take the op's defaults) and, when the file has security columns, "security":
    the op's security keys, the password read from the variable that password_env names in
    `environment` (this process's when None). Raises MetersFileError or OSError."""
    data = path.read_bytes()
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        line = data[:error.start].count(b"\n") + 1
        raise MetersFileError(f"{path}:{line}: not UTF-8 text (byte 0x{data[error.start]:02x}); "
                              "save the file as UTF-8") from None
    header, meters, names = None, [], set()
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        where = f"{path}:{number}"
        fields = [field.strip() for field in next(csv.reader([line], skipinitialspace=True))]
        if header is None:
            header = check_header(fields, line, where)
            continue
        if len(fields) != len(header):
            raise MetersFileError(f"{where}: {len(fields)} fields where {len(header)} belong "
                                  f"({','.join(header)}); a comma inside a field needs quotes")
        name, endpoint, ph_node, temperature_node = fields[:len(HEADER)]
        check_name(name, where)
        if name in names:
            raise MetersFileError(f"{where}: the meter name {name!r} is used twice")
        if not endpoint.startswith("opc.tcp://"):
            raise MetersFileError(f"{where}: the endpoint {endpoint!r} is not an opc.tcp:// URL")
        check_node(ph_node, "ph_node", where)
        check_node(temperature_node, "temperature_node", where)
        try:
            columns = dict(zip(header[len(HEADER):], fields[len(HEADER):], strict=True))
            keys = security.columns_keys(columns, environment)
        except (ValueError, TypeError) as error:
            raise MetersFileError(f"{where}: {error}") from None
        names.add(name)
        meters.append({"name": name, "endpoint": endpoint,
                       "ph_node": ph_node or meter_names.DEFAULT_PH_NODE,
                       "temperature_node": (temperature_node
                                            or meter_names.DEFAULT_TEMPERATURE_NODE)})
        if keys:
            meters[-1]["security"] = keys
    if not meters:
        raise MetersFileError(f"{path}: no meter (the header {','.join(HEADER)}, then one line "
                              "per meter)")
    return meters
