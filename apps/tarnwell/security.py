"""Secured meters for the apps: the source op's security keys from command-line options (the
demo) or a meters file's columns (the fleet), and the secured simulated meter of `make demo
SECURE=1`, whose certificates and trust folders tarnwell-opcua makes on first use.

A password is never an option's value, a column's value or a file's content: the user names an
environment variable that holds it (--password-env, the column password_env), and it is read from
there when the app starts.
"""

import os
import secrets
import shutil
import subprocess
import textwrap
from pathlib import Path

MODES = ("None", "Sign", "SignAndEncrypt")
POLICIES = ("Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss")
POLICY_URI_PREFIX = "http://opcfoundation.org/UA/SecurityPolicy#"

# The settings by their names in the apps (options without "--", with "-" as "_"; the fleet's
# columns) and the op's payload keys they become. The password is read from the variable named.
SETTINGS = {"security_mode": "securityMode", "security_policy": "securityPolicy",
            "certificate": "certificate", "private_key": "privateKey",
            "trust_list": "trustList", "username": "username",
            "password_env": "password", "user_certificate": "userCertificate",
            "user_private_key": "userPrivateKey"}
FILES = ("certificate", "private_key", "user_certificate", "user_private_key")


def payload_keys(values, environment=None, naming=str):
    """The op's security keys for the settings in `values` (a dict by SETTINGS' names; None or ""
    for one not given). Raises ValueError naming the setting as `naming` gives its name (the
    demo's "--name", the fleet's column) when the settings cannot work together, a file or
    folder is missing, or the password's variable is not set. Nothing is connected to."""
    environment = os.environ if environment is None else environment
    n = naming  # short: every message below names settings through it
    given = {name: value for name, value in values.items() if value not in (None, "")}
    if not given:
        return {}
    mode = given.get("security_mode", "None")
    if mode not in MODES:
        raise ValueError(f"{n('security_mode')} must be one of {', '.join(MODES)}, not {mode!r}")
    policy = given.get("security_policy")
    if policy is not None and policy.removeprefix(POLICY_URI_PREFIX) not in POLICIES:
        raise ValueError(f"{n('security_policy')} must be one of {', '.join(POLICIES)}, not "
                         f"{policy!r}")
    pairs = (("certificate", "private_key"), ("user_certificate", "user_private_key"))
    for first, second in pairs:
        if (first in given) != (second in given):
            raise ValueError(f"{n(first)} and {n(second)} go together")
    if "password_env" in given and "username" not in given:
        raise ValueError(f"{n('password_env')} is given without {n('username')}")
    if "username" in given and "user_certificate" in given:
        raise ValueError(f"{n('username')} and {n('user_certificate')} are two identities: "
                         "give one")
    needs = [name for name in ("certificate", "private_key", "trust_list") if name not in given]
    if mode != "None" and needs:
        raise ValueError(f"{n('security_mode')} {mode} needs {' and '.join(map(n, needs))}")
    if mode == "None" and "username" in given and needs:
        raise ValueError(f"{n('username')} in mode None needs {' and '.join(map(n, needs))}: the "
                         "password is encrypted for the server's certificate, which the trust "
                         "list must accept")
    for name in FILES:
        if name in given and not Path(given[name]).is_file():
            raise ValueError(f"{n(name)} {given[name]!r} is not a file")
    if "trust_list" in given and not Path(given["trust_list"]).is_dir():
        raise ValueError(f"{n('trust_list')} {given['trust_list']!r} is not a folder")
    keys = {SETTINGS[name]: value for name, value in given.items() if name != "password_env"}
    if "security_mode" not in given:
        keys["securityMode"] = "None"
    if "password_env" in given:
        variable = given["password_env"]
        if variable not in environment:
            raise ValueError(f"{n('password_env')} names {variable}, which is not set in the "
                             "environment")
        keys["password"] = environment[variable]
    return keys


def add_options(parser):
    """The demo's options for a secured meter, named as the op's keys."""
    group = parser.add_argument_group("a secured meter", textwrap.fill(
        "The source op's security keys (see docs/ops.md). A password is "
        "never given on the command line: --password-env names the environment variable that "
        "holds it. tarnwell-opcua makes a client certificate, trusts a server's and lists a "
        "meter's node ids. Options that cannot work together, a missing file and an unset "
        "variable are refused before the meter is asked anything; a refused connect ends the "
        "run with the op's reason.", width=76))
    group.add_argument("--security-mode", choices=MODES, help="The security mode.")
    group.add_argument("--security-policy", choices=POLICIES,
                       help="The security policy; Basic256Sha256 when not given.")
    group.add_argument("--certificate", metavar="PATH", help="This client's certificate.")
    group.add_argument("--private-key", metavar="PATH", help="Its unencrypted private key.")
    group.add_argument("--trust-list", metavar="FOLDER",
                       help="The folder of trusted server (or CA) certificates.")
    group.add_argument("--username", metavar="NAME", help="Log in with this user name.")
    group.add_argument("--password-env", metavar="VARIABLE",
                       help="The environment variable that holds the user's password.")
    group.add_argument("--user-certificate", metavar="PATH",
                       help="Log in with this user certificate.")
    group.add_argument("--user-private-key", metavar="PATH", help="The user certificate's key.")


def options_keys(settings):
    """The op's security keys from the demo's parsed options; ValueError names the option."""
    values = {name: getattr(settings, name) for name in SETTINGS}
    return payload_keys(values, naming=lambda name: "--" + name.replace("_", "-"))


def reason_of(error):
    """An exception's message with its notes (the op's reason for a refused connect)."""
    return "; ".join([str(error), *getattr(error, "__notes__", ())])


# ---- the secured simulated meter (make demo SECURE=1)

SIMULATOR_USER = "demo"
SIMULATOR_PASSWORD_VARIABLE = "TARNWELL_DEMO_METER_PASSWORD"
CLIENT_URI = "urn:tarnwell:demo-client"
# The simulator's application URI differs from its namespace URI, which the server must keep.
SIMULATOR_URI = "urn:tarnwell:ph-meter-sim:application"


def tarnwell_opcua(*arguments):
    """Runs the installed tarnwell-opcua; its failure line becomes a RuntimeError."""
    from tarnwell_opcua import executable

    done = subprocess.run([str(executable()), *map(str, arguments)], capture_output=True,
                          text=True, timeout=120, check=False)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or f"tarnwell-opcua exited {done.returncode}")
    return done.stdout


def simulated_pki(folder):
    """Under `folder`: the client's certificate and key (client/), the simulated meter's
    (meter/), and two trust folders, each side trusting the other (client-trusts/ holds the
    meter's certificate, meter-trusts/ the client's). Made with tarnwell-opcua on first use and
    kept; returns (the op's security keys but the user's, the simulator's options but its users,
    whether it made them now)."""
    folder = Path(folder)
    made = False
    for side, uri in (("client", CLIENT_URI), ("meter", SIMULATOR_URI)):
        if not (folder / side / "certificate.der").is_file():
            # A half-made side (a key without its certificate) is made again.
            shutil.rmtree(folder / side, ignore_errors=True)
            tarnwell_opcua("certificate", "--out", folder / side, "--application-uri", uri)
            made = True
    for trusting, trusted in (("client-trusts", "meter"), ("meter-trusts", "client")):
        (folder / trusting).mkdir(parents=True, exist_ok=True)
        copy = folder / trusting / f"{trusted}.der"
        certificate = (folder / trusted / "certificate.der").read_bytes()
        if not copy.is_file() or copy.read_bytes() != certificate:
            copy.write_bytes(certificate)
    keys = {"securityMode": "SignAndEncrypt", "securityPolicy": "Basic256Sha256",
            "certificate": str(folder / "client" / "certificate.der"),
            "privateKey": str(folder / "client" / "private_key.der"),
            "trustList": str(folder / "client-trusts")}
    simulator = ["--certificate", str(folder / "meter" / "certificate.der"),
                 "--private-key", str(folder / "meter" / "private_key.der"),
                 "--security", "SignAndEncrypt", "--trusted-clients", str(folder / "meter-trusts"),
                 "--no-anonymous"]
    return keys, simulator, made


def new_password():
    """A password for one run of the secured simulated meter: made here, handed to the meter
    through its environment and to the op in the payload, never written anywhere."""
    return secrets.token_urlsafe(18)
