"""Secured meters for the apps: the source op's security keys from command-line options (the
demo) or a meters file's columns (the fleet), and the secured simulated meter of `make demo
SECURE=1`, whose certificates and trust folders tarnwell-opcua makes on first use.

A password is never an option's value, a column's value or a file's content: the user names an
environment variable that holds it (--password-env, the column password_env), and it is read from
there when the app starts. The settings are checked by the source op's own rules, compiled into
tarnwell._security_keys: nothing of them is restated here.
"""

import os
import secrets
import shutil
import subprocess
import textwrap
from pathlib import Path

from tarnwell import _security_keys, out_files

# The settings by their names in the apps: the fleet's columns, and the demo's options without
# "--" and with "_" for "-".
SETTINGS = _security_keys.settings


def columns_keys(columns, environment=None):
    """The op's security keys for a meters file's columns (a dict by SETTINGS' names; "" for one
    not given), the password read from the variable that password_env names in `environment`
    (this process's when None). ValueError names the column that cannot work."""
    return _security_keys.payload_keys(dict(columns), naming="column",
                                       environment=os.environ if environment is None
                                       else environment)


def options_keys(settings):
    """The op's security keys from the demo's parsed options; ValueError names the option."""
    return _security_keys.payload_keys({name: getattr(settings, name) for name in SETTINGS},
                                       naming="option", environment=os.environ)


def add_options(parser):
    """The demo's options for a secured meter, named as the op's keys."""
    group = parser.add_argument_group("a secured meter", textwrap.fill(
        "The source op's security keys (see docs/ops.md), checked by the op's own rules. A "
        "password is never given on the command line: --password-env names the environment "
        "variable that holds it. tarnwell-opcua makes a client certificate, trusts a server's "
        "and lists a meter's node ids. Options that cannot work together, a missing file and an "
        "unset variable are refused before the meter is asked anything; a refused connect ends "
        "the run with the op's reason.", width=76))
    group.add_argument("--security-mode", metavar="MODE",
                       help="The security mode: None, Sign or SignAndEncrypt.")
    group.add_argument("--security-policy", metavar="POLICY",
                       help="The security policy: Basic256Sha256 (when not given), "
                       "Aes128_Sha256_RsaOaep or Aes256_Sha256_RsaPss.")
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


def simulated_pki_folders(folder):
    """The folders that simulated_pki writes in."""
    folder = Path(folder)
    return [folder, *(folder / name for name in ("client", "meter", "client-trusts",
                                                  "meter-trusts"))]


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
        if copy.is_symlink() or not copy.is_file() or copy.read_bytes() != certificate:
            out_files.replace_file(copy, lambda file, data=certificate: file.write(data))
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
