"""Attacks on the secured OPC UA client ("opcua_ph_source" and tarnwell-opcua): impostors, servers
that take passwords in clear, relays that answer discovery themselves, certificates issued for
another meter, hostile files and hostile answers. Each case checks what the server received
(the user tokens it recorded, see testkit/token_record.py) as well as what the client raised."""

import copy
import errno
import hashlib
import os
import re
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from testkit.attack_kit import (
    CONNECT_FAILED,
    ENCRYPTING,
    OPEN,
    OTHER_HOST,
    OTHER_URI,
    PASSWORD,
    PH_BY_URI,
    SERVER_URI,
    SIGNING,
    TEMPERATURE_BY_URI,
    USER,
    asyncua_options,
    call_in_process,
    call_isolated,
    make_attack_pki,
    recording_server,
    secured_keys,
)
from testkit.opcua_servers import (
    accepted_connections,
    connections_of,
    endpoint_at,
    mute_listener,
    node_executable,
    node_opcua_missing,
    running_server,
    start_server,
)
from testkit.pki import make_identity
from testkit.token_record import wait_for_line

OP = "opcua_ph_source"
TARNWELL_OPCUA = str(Path(sys.executable).parent / "tarnwell-opcua")
PASSWORD_VARIABLE = "TARNWELL_TEST_ATTACK_PASSWORD"
# How every note and tool line that names a certificate gives its thumbprints (lower-case hex),
# followed by what else it says about the certificate.
THUMBPRINTS = re.compile(r"\(SHA-1 (?P<sha1>[0-9a-f]{40}), SHA-256 (?P<sha256>[0-9a-f]{64}), ")
# The statuses that rule the refused downgrade of a signed channel's password: either is right.
SIGNED_PASSWORD_IN_CLEAR = {"BadIdentityTokenRejected", "BadSecurityChecksFailed"}


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_attack_pki(tmp_path_factory.mktemp("attack-pki"))


@pytest.fixture(scope="module")
def records(tmp_path_factory):
    return tmp_path_factory.mktemp("records")


def refused(raised, endpoint):
    """The note of a failed connect, after checking the op's fixed message."""
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == CONNECT_FAILED + endpoint
    notes = getattr(raised.value, "__notes__", [])
    assert len(notes) == 1, notes
    return notes[0]


def status_of(note):
    match = re.match(r"OPC UA status (\w+): ", note)
    assert match, note
    return match.group(1)


def assert_names_certificate(text, identity):
    """The note or line names `identity`'s certificate by both thumbprints."""
    match = THUMBPRINTS.search(text)
    assert match, f"no (SHA-1 <hex>, SHA-256 <hex>, ...) in: {text}"
    assert (match["sha1"], match["sha256"]) == (identity.sha1, identity.thumbprint), text


def read_value(payload):
    return payload["opcua_sample"]["pH"]


def one_encrypted_token(server):
    """The server received exactly one user name token, the password never in clear."""
    [token] = server.tokens()
    assert (token["token"], token["user"], token["password"]) == ("UserName", USER, PASSWORD)
    assert token["encrypted"] or token["channelMode"] == "SignAndEncrypt", token
    return token


# ---- rule a: a password goes only where it is safe


@pytest.fixture(scope="module")
def impostor(pki, records):
    """A server whose certificate nobody trusts, offering a None endpoint (the password encrypted
    for its certificate), Sign and SignAndEncrypt, taking the user's password."""
    options = asyncua_options(pki, pki.impostor, security=(OPEN, SIGNING, ENCRYPTING))
    with recording_server("asyncua", records / "impostor.jsonl", *options) as server:
        yield server


@pytest.mark.parametrize("mode", ["None", "Sign", "SignAndEncrypt"])
def test_password_never_reaches_an_impostor(host, velmora, pki, impostor, mode):
    payload = {"endpoint": impostor.endpoint, **secured_keys(pki, securityMode=mode)}
    before = copy.deepcopy(payload)
    received_before = len(impostor.tokens())
    outcome = call_in_process(host, payload)
    assert impostor.tokens()[received_before:] == []
    assert outcome.outcome == "RuntimeError", outcome
    assert outcome.message == CONNECT_FAILED + impostor.endpoint
    assert outcome.note.startswith(
        "OPC UA status BadCertificateUntrusted: the server's certificate ("), outcome.note
    assert_names_certificate(outcome.note, pki.impostor)
    assert payload == before


def test_browse_never_sends_the_password_to_an_impostor(pki, impostor):
    browsed = run_tarnwell_opcua(
        "browse", impostor.endpoint, "--security-mode", "None", "--certificate",
        pki.client.certificate, "--private-key", pki.client.private_key, "--trust-list",
        pki.folders["client_trusts"], "--username", USER, "--password-env", PASSWORD_VARIABLE)
    assert impostor.tokens() == []
    assert browsed.returncode == 1, browsed.stderr
    assert "BadCertificateUntrusted" in browsed.stderr


def test_simulator_with_an_empty_trust_list_gets_no_password(host, velmora, pki):
    # Our simulator takes passwords encrypted over None channels too; it records nothing, so the
    # refusal itself, and its status, is what shows the password was not sent.
    options = ["--certificate", str(pki.impostor.certificate), "--private-key",
               str(pki.impostor.private_key), "--security", "None", "--user",
               f"{USER}:{PASSWORD}", "--no-anonymous"]
    with (running_server("ph_meter_sim", *options) as server,
          pytest.raises(RuntimeError) as raised):
        host.call(OP, {"endpoint": server.endpoint, **secured_keys(
            pki, securityMode="None", trustList=str(pki.folders["empty"]))})
    note = refused(raised, server.endpoint)
    assert status_of(note) == "BadCertificateUntrusted"
    assert_names_certificate(note, pki.impostor)


@pytest.fixture(scope="module", params=["None", ""],
                ids=["token-policy-none", "token-policy-empty"])
def clear_password_server(request, pki, records):
    """A server whose UserName token policy has a None (or empty) securityPolicyUri on every
    endpoint, a None one and a signed one: it takes the password as it arrives."""
    options = asyncua_options(pki, pki.server, security=(OPEN, SIGNING),
                              extra=["--token-policy-uri", request.param])
    record = records / f"clear-{request.param or 'empty'}.jsonl"
    with recording_server("asyncua", record, *options) as server:
        server.token_policy = request.param
        yield server


@pytest.mark.parametrize("mode", ["None", "Sign"])
def test_password_is_never_sent_in_clear(host, velmora, pki, clear_password_server, mode):
    server = clear_password_server
    received_before = len(server.tokens())
    outcome = call_in_process(host, {"endpoint": server.endpoint,
                                     **secured_keys(pki, securityMode=mode)})
    received = server.tokens()[received_before:]
    if mode == "Sign" and server.token_policy == "":
        # An empty token policy means the endpoint's own (Basic256Sha256): encrypted for the
        # pinned server certificate.
        assert outcome.outcome == "ok", outcome
        [token] = received
        assert token["encrypted"] and token["password"] == PASSWORD, token
        return
    assert outcome.outcome == "RuntimeError", outcome
    assert outcome.message == CONNECT_FAILED + server.endpoint
    assert received == []
    if mode == "None":
        assert outcome.status_name == "BadIdentityTokenRejected", outcome.note
        assert "never sent in the clear" in outcome.note
    else:
        assert outcome.status_name in SIGNED_PASSWORD_IN_CLEAR, outcome.note
        if outcome.status_name == "BadIdentityTokenRejected":
            assert re.search(r"unencrypted", outcome.note) and re.search(r"signed", outcome.note)


# ---- rule b: one view of the server


@pytest.fixture(scope="module")
def real_server(pki, records):
    """The real meter, set up correctly: a signed endpoint whose password is encrypted."""
    options = asyncua_options(pki, pki.server, security=(SIGNING, ENCRYPTING))
    with recording_server("asyncua", records / "real.jsonl", *options) as server:
        yield server


# What the fake answers discovery with: the real certificate (without its key) and the real
# endpoints, the user token policy changed.
FAKE_TOKEN_POLICIES = {"fake-token-policy-none": "None",
                       "fake-token-policy-other": "Aes256_Sha256_RsaPss"}


@pytest.mark.parametrize("fake", sorted(FAKE_TOKEN_POLICIES))
def test_relay_that_answers_discovery_itself_gets_no_secret(host, velmora, pki, records,
                                                            real_server, fake):
    options = asyncua_options(pki, pki.server, security=(SIGNING, ENCRYPTING),
                              extra=["--token-policy-uri", FAKE_TOKEN_POLICIES[fake]])
    # The fake holds the real certificate but not its key.
    options[options.index("--private-key") + 1] = str(pki.impostor.private_key)
    received_before = len(real_server.tokens())
    with recording_server("asyncua", records / f"{fake}.jsonl", *options) as fake_server:
        relay = start_server("tcp_peer", "split", "--first", str(fake_server.port), "--rest",
                             str(real_server.port))
        try:
            outcome = call_in_process(host, {"endpoint": relay.endpoint,
                                             **secured_keys(pki, securityMode="Sign")})
        finally:
            connections = connections_of(relay)
        assert fake_server.tokens() == []
    assert real_server.tokens()[received_before:] == []
    assert outcome.outcome == "RuntimeError", outcome
    assert outcome.message == CONNECT_FAILED + relay.endpoint
    if FAKE_TOKEN_POLICIES[fake] == "None":
        assert outcome.status_name in SIGNED_PASSWORD_IN_CLEAR, outcome.note
    else:
        assert outcome.status_name == "BadSecurityChecksFailed", outcome.note
    if outcome.status_name == "BadSecurityChecksFailed":
        assert re.search(r"discovery", outcome.note) and re.search(r"differ", outcome.note)
    assert connections <= 2


def test_relay_that_changes_nothing_reads(host, velmora, pki, real_server):
    relay = start_server("tcp_peer", "relay", "--upstream", str(real_server.port))
    received_before = len(real_server.tokens())
    try:
        payload = host.call(OP, {"endpoint": relay.endpoint,
                                 **secured_keys(pki, securityMode="Sign")})
    finally:
        connections = connections_of(relay)
    assert read_value(payload) == 7.0
    [token] = real_server.tokens()[received_before:]
    assert token["encrypted"] and token["password"] == PASSWORD
    assert connections == 2


# ---- rule c: whose certificate

# (server identity, its application URI when not the certificate's, the client's trust folder,
#  the status expected or None for a reading, what the note must hold besides the thumbprints)
CERTIFICATE_CASES = {
    "ca-certificate-for-another-host": ("ca_other_host", None, "ca_with_crl",
                                        "BadCertificateHostNameInvalid", [OTHER_HOST, "127.0.0.1"]),
    "ca-certificate-with-another-uri": ("ca_other_uri", SERVER_URI, "ca_with_crl",
                                        "BadCertificateUriInvalid", [OTHER_URI, SERVER_URI]),
    "ca-without-its-crl": ("ca_server", None, "ca_without_crl",
                           "BadCertificateRevocationUnknown", [".crl"]),
    "ca-crl-past-its-next-update": ("ca_server", None, "ca_expired_crl",
                                    "BadCertificateRevocationUnknown", [".crl"]),
    "ca-crl-signed-by-another-key": ("ca_server", None, "ca_forged_crl",
                                     "BadCertificateRevocationUnknown", [".crl"]),
    "ca-with-its-crl": ("ca_server", None, "ca_with_crl", None, []),
    "pinned-for-another-host-and-uri": ("pinned_elsewhere", SERVER_URI, "pinned_elsewhere",
                                        None, []),
    "pinned-issued-by-an-untrusted-ca": ("pinned_untrusted_issuer", None,
                                         "pinned_untrusted_issuer", None, []),
    "pinned-expired": ("pinned_expired", None, "pinned_expired", "BadCertificateTimeInvalid",
                       ["valid from"]),
}


@pytest.mark.parametrize("case", list(CERTIFICATE_CASES))
@pytest.mark.parametrize("mode", ["SignAndEncrypt", "None"])
def test_server_certificate_must_be_the_meters(host, velmora, pki, records, case, mode):
    identity_name, application_uri, folder, status, mentioned = CERTIFICATE_CASES[case]
    identity = getattr(pki, identity_name)
    extra = ["--application-uri", application_uri] if application_uri else []
    options = asyncua_options(pki, identity, security=(OPEN, ENCRYPTING), extra=extra)
    with recording_server("asyncua", records / f"{case}-{mode}.jsonl", *options) as server:
        outcome = call_in_process(host, {"endpoint": server.endpoint, **secured_keys(
            pki, securityMode=mode, trustList=str(pki.folders[folder]))})
        if status is None:
            assert outcome.outcome == "ok", outcome
            assert outcome.sample["pH"] == 7.0
            one_encrypted_token(server)
            return
        assert server.tokens() == []
    assert outcome.outcome == "RuntimeError", outcome
    assert outcome.status_name == status, outcome.note
    assert_names_certificate(outcome.note, identity)
    for text in mentioned:
        assert text in outcome.note


# ---- rule d: refused before any network activity


@pytest.fixture
def mute_server():
    with mute_listener() as listener:
        yield listener


NULL_BYTE_VALUES = {
    "securityMode": lambda pki: "SignAndEncrypt\0",
    "securityPolicy": lambda pki: "Basic256Sha256\0",
    "certificate": lambda pki: f"{pki.client.certificate}\0.old",
    "privateKey": lambda pki: f"{pki.client.private_key}\0.old",
    "trustList": lambda pki: f"{pki.folders['client_trusts']}\0/old",
    "username": lambda pki: f"{USER}\0admin",
    "password": lambda pki: f"{PASSWORD}\0more",
    "userCertificate": lambda pki: f"{pki.user.certificate}\0.old",
    "userPrivateKey": lambda pki: f"{pki.user.private_key}\0.old",
}


def null_byte_keys(pki, key):
    keys = secured_keys(pki)
    if key in ("userCertificate", "userPrivateKey"):
        keys = secured_keys(pki, username=None, password=None,
                            userCertificate=str(pki.user.certificate),
                            userPrivateKey=str(pki.user.private_key))
    keys[key] = NULL_BYTE_VALUES[key](pki)
    return keys


@pytest.mark.parametrize("key", list(NULL_BYTE_VALUES))
def test_null_byte_in_a_security_key_is_refused(host, velmora, pki, mute_server, key):
    payload = {"endpoint": endpoint_at(mute_server.getsockname()[1]), **null_byte_keys(pki, key)}
    before = copy.deepcopy(payload)
    with pytest.raises(ValueError) as raised:
        host.call(OP, payload)
    assert f"payload['{key}']" in str(raised.value)
    assert payload == before
    assert accepted_connections(mute_server) == 0


@pytest.fixture(scope="module")
def short_password_server(pki, records):
    """A server that takes the user "operator" with the password "secret" cut at a null byte,
    and the user name cut likewise with the full password."""
    options = asyncua_options(pki, pki.server, users=(f"{USER}:{PASSWORD[:3]}",
                                                      f"{USER[:4]}:{PASSWORD}"))
    with recording_server("asyncua", records / "short-password.jsonl", *options) as server:
        yield server


@pytest.mark.parametrize(("key", "value"), [("password", PASSWORD[:3] + "\0" + PASSWORD[3:]),
                                            ("username", USER[:4] + "\0" + USER[4:])])
def test_null_byte_never_cuts_a_login_short(host, velmora, pki, short_password_server, key,
                                            value):
    outcome = call_in_process(host, {"endpoint": short_password_server.endpoint,
                                     **secured_keys(pki, **{key: value})})
    assert outcome.outcome == "ValueError", outcome
    assert f"payload['{key}']" in outcome.message
    assert short_password_server.tokens() == []


def mismatched_files(pki):
    """(keys, the paths the message must name, what else it must say) per case."""
    client, user, ec_client, ec_user = pki.client, pki.user, pki.ec_client, pki.ec_user
    return {
        "key-of-another-certificate": (
            {"certificate": client.certificate, "privateKey": pki.server.private_key},
            [client.certificate, pki.server.private_key], ""),
        "ec-certificate-and-key": ({"certificate": ec_client.certificate,
                                    "privateKey": ec_client.private_key}, [], "RSA"),
        "rsa-certificate-ec-key": ({"certificate": client.certificate,
                                    "privateKey": ec_client.private_key},
                                   [ec_client.private_key], ""),
        "user-key-of-another-certificate": (
            {"username": None, "password": None, "userCertificate": user.certificate,
             "userPrivateKey": client.private_key}, [user.certificate, client.private_key], ""),
        "ec-user-certificate": ({"username": None, "password": None,
                                 "userCertificate": ec_user.certificate,
                                 "userPrivateKey": ec_user.private_key}, [], "RSA"),
    }


@pytest.mark.parametrize("case", ["key-of-another-certificate", "ec-certificate-and-key",
                                  "rsa-certificate-ec-key", "user-key-of-another-certificate",
                                  "ec-user-certificate"])
def test_key_that_cannot_work_is_refused_before_the_network(host, velmora, pki, mute_server,
                                                           case):
    keys, named, said = mismatched_files(pki)[case]
    payload = {"endpoint": endpoint_at(mute_server.getsockname()[1]), **secured_keys(
        pki, **{key: None if value is None else str(value) for key, value in keys.items()})}
    before = copy.deepcopy(payload)
    with pytest.raises(ValueError) as raised:
        host.call(OP, payload)
    for path in named:
        assert str(path) in str(raised.value)
    assert said in str(raised.value)
    assert payload == before
    assert accepted_connections(mute_server) == 0


def special_file(tmp_path, kind):
    path = tmp_path / kind
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        path.mkdir()
    elif kind == "device":
        return Path(os.devnull)
    return path


@pytest.mark.parametrize(("key", "kind", "error_number"),
                         [("certificate", "fifo", errno.EINVAL),
                          ("privateKey", "fifo", errno.EINVAL),
                          ("userCertificate", "fifo", errno.EINVAL),
                          ("certificate", "device", errno.EINVAL),
                          ("privateKey", "folder", errno.EISDIR)])
def test_file_that_is_not_a_regular_file_is_refused_without_blocking(pki, mute_server, tmp_path,
                                                                     key, kind, error_number):
    path = special_file(tmp_path, kind)
    keys = secured_keys(pki, **{key: str(path)})
    if key == "userCertificate":
        keys = secured_keys(pki, username=None, password=None, userCertificate=str(path),
                            userPrivateKey=str(pki.user.private_key))
    # In a process of its own: a call that blocks on the FIFO is killed after the timeout.
    outcome = call_isolated({"endpoint": endpoint_at(mute_server.getsockname()[1]), **keys},
                            timeout=10.0)
    # OSError or the subclass that Python makes of its errno (IsADirectoryError).
    assert outcome.outcome.endswith("Error") and outcome.errno is not None, outcome
    assert (outcome.errno, outcome.filename) == (error_number, str(path))
    assert outcome.seconds < 1.0
    assert accepted_connections(mute_server) == 0


@pytest.fixture(scope="module")
def secured_server(pki, records):
    with recording_server("asyncua", records / "secured.jsonl",
                          *asyncua_options(pki, pki.server)) as server:
        yield server


def odd_entry(folder, kind):
    entry = folder / f"odd-{kind}"
    if kind == "broken-link":
        entry.symlink_to(folder / "nothing-here")
    elif kind == "looping-link":
        entry.symlink_to(folder / "odd-looping-link")
    elif kind == "folder":
        entry.mkdir()
    elif kind == "fifo":
        os.mkfifo(entry)
    elif kind == "text-file":
        entry.write_text("the meters' certificates are in here\n")


ODD_ENTRIES = ["broken-link", "looping-link", "folder", "fifo", "text-file"]


@pytest.mark.parametrize("kinds", [[kind] for kind in ODD_ENTRIES] + [ODD_ENTRIES],
                         ids=[*ODD_ENTRIES, "all-of-them"])
def test_odd_trust_folder_entries_are_passed_over(pki, secured_server, tmp_path, kinds):
    folder = tmp_path / "trusted"
    folder.mkdir()
    (folder / "server.der").write_bytes(pki.server.der)
    for kind in kinds:
        odd_entry(folder, kind)
    received_before = len(secured_server.tokens())
    outcome = call_isolated({"endpoint": secured_server.endpoint,
                             **secured_keys(pki, trustList=str(folder))}, timeout=20.0)
    assert outcome.outcome == "ok", outcome
    assert outcome.sample["pH"] == 7.0
    [token] = secured_server.tokens()[received_before:]
    assert token["channelMode"] == "SignAndEncrypt" and token["password"] == PASSWORD


# ---- rule e: bounded answers

MESSAGE_LIMIT = 16 * 1024 * 1024


@pytest.fixture(scope="module")
def huge_namespace_server():
    with running_server("asyncua", "--huge-namespace-array", "66") as server:
        yield server


def test_huge_namespace_array_cannot_grow_the_client(huge_namespace_server):
    endpoint = huge_namespace_server.endpoint
    outcome = call_isolated({"endpoint": endpoint, "reportStatus": True, "phNode": PH_BY_URI,
                             "temperatureNode": TEMPERATURE_BY_URI},
                            warmup={"endpoint": endpoint}, timeout=60.0)
    assert outcome.outcome in ("ok", "RuntimeError"), outcome
    grown = outcome.rss_peak - outcome.rss_before
    assert grown < 6 * MESSAGE_LIMIT, f"the client grew by {grown / 2**20:.0f} MiB"
    if outcome.outcome == "ok":
        assert outcome.sample["pH"] != outcome.sample["pH"]  # NaN: the array was refused
        assert outcome.status["pH"].startswith("Bad"), outcome.status


# ---- bounded browse (tarnwell-opcua)


def run_tarnwell_opcua(*arguments, timeout=60.0, stack_limit=None):
    environment = dict(os.environ)
    environment[PASSWORD_VARIABLE] = PASSWORD

    def limit_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (stack_limit, stack_limit))

    return subprocess.run([TARNWELL_OPCUA, *map(str, arguments)], capture_output=True,
                          text=True, env=environment, timeout=timeout,
                          preexec_fn=limit_stack if stack_limit else None, check=False)


def test_browse_stops_at_its_depth_bound_on_endless_references():
    # Every node below "Endless" has a new child object, so only the walk's bound ends it. (Its
    # 100,000-node bound is not reached here: at asyncua's pace that would take minutes.)
    with running_server("asyncua", "--endless-references", "1") as server:
        # A small stack: a walk that recurses per level crashes within a few thousand levels;
        # one that does not recurse needs none of it.
        browsed = run_tarnwell_opcua("browse", server.endpoint, timeout=60.0,
                                     stack_limit=2 * 1024 * 1024)
    assert browsed.returncode >= 0, f"killed by {signal.Signals(-browsed.returncode).name}"
    assert browsed.returncode in (0, 1), browsed.stderr
    assert re.search(r"\b64\b", browsed.stdout + browsed.stderr), browsed.stderr[-500:]


# ---- rule f: the server that does not trust us yet


@pytest.fixture
def node_opcua_server(pki, tmp_path):
    if node_executable() is None:
        pytest.skip("Node.js is not installed: node-opcua's server cannot run")
    if missing := node_opcua_missing():
        pytest.fail(missing)
    server_pem = make_identity(tmp_path / "node-server", "server", SERVER_URI, pem=True)
    options = ["--pki", str(tmp_path / "node-pki"), "--certificate", str(server_pem.certificate),
               "--private-key", str(server_pem.private_key), "--application-uri", SERVER_URI,
               "--user", f"{USER}:{PASSWORD}"]
    with recording_server("node_opcua", tmp_path / "node.jsonl", *options) as server:
        server.pki = tmp_path / "node-pki" / "server"
        server.identity = server_pem
        trusted = tmp_path / "client-trusts"
        trusted.mkdir()
        (trusted / "server.der").write_bytes(server_pem.der)
        server.client_trusts = trusted
        yield server


TRUST_SETTLES_WITHIN = 20.0  # seconds for node-opcua to take a certificate moved to trusted/


def test_node_opcua_refuses_us_until_trusted_then_reads_encrypted(host, velmora, pki,
                                                                  node_opcua_server):
    server = node_opcua_server
    keys = secured_keys(pki, trustList=str(server.client_trusts))
    with pytest.raises(RuntimeError) as raised:
        host.call(OP, {"endpoint": server.endpoint, **keys})
    note = refused(raised, server.endpoint)
    assert note.startswith("OPC UA status BadSecurityChecksFailed: the server does not accept "
                           "this client's certificate (")
    assert_names_certificate(note, pki.client)
    assert str(pki.client.certificate) in note
    assert server.tokens() == []
    [rejected] = (server.pki / "rejected").iterdir()
    assert rejected.name == f"client[{THUMBPRINTS.search(note)['sha1']}].pem"

    rejected.rename(server.pki / "trusted" / "certs" / rejected.name)
    assert wait_for_line(server.record, lambda line: line.get("trusted") == pki.client.sha1)
    # node-opcua's certificate manager takes the move in a moment after its folder watcher saw
    # it: until then the handshake is refused as before (no token goes out), so a few tries.
    payload = {"endpoint": server.endpoint, "reportStatus": True, **keys}
    deadline = time.monotonic() + TRUST_SETTLES_WITHIN
    while True:
        try:
            host.call(OP, payload)
            break
        except RuntimeError as error:
            if time.monotonic() > deadline:
                raise
            assert "does not accept this client's certificate" in error.__notes__[0]
            time.sleep(0.5)
    assert read_value(payload) == 7.0
    [token] = server.tokens()
    assert (token["user"], token["password"], token["channelMode"]) == (USER, PASSWORD,
                                                                        "SignAndEncrypt")
    assert token["encrypted"]


def trusting_no_client(pki, kind):
    """Options for a server of `kind` that trusts no client certificate."""
    security = ENCRYPTING if kind == "asyncua" else "SignAndEncrypt"
    return ["--certificate", str(pki.server.certificate), "--private-key",
            str(pki.server.private_key), "--security", security, "--trusted-clients",
            str(pki.folders["empty"]), "--user", f"{USER}:{PASSWORD}", "--no-anonymous"]


@pytest.mark.parametrize("kind", ["asyncua", "ph_meter_sim"])
def test_server_that_closes_on_our_certificate_gets_the_trust_note(host, velmora, pki, kind):
    options = trusting_no_client(pki, kind)
    with (running_server(kind, *options) as server, pytest.raises(RuntimeError) as raised):
        host.call(OP, {"endpoint": server.endpoint, **secured_keys(pki)})
    note = refused(raised, server.endpoint)
    assert "the server does not accept this client's certificate (" in note
    assert_names_certificate(note, pki.client)
    assert str(pki.client.certificate) in note


# ---- rule g: thumbprints people can match, in the tool's lines too


def output_fields(stdout):
    return dict(line.split(": ", 1) for line in stdout.splitlines() if ": " in line)


def test_tool_names_certificates_by_both_thumbprints(pki, secured_server, tmp_path):
    made = run_tarnwell_opcua("certificate", "--out", tmp_path / "client")
    assert made.returncode == 0, made.stderr
    der = (tmp_path / "client" / "certificate.der").read_bytes()
    fields = output_fields(made.stdout)
    assert (fields["SHA-1"], fields["SHA-256"]) == (hashlib.sha1(der).hexdigest(),
                                                    hashlib.sha256(der).hexdigest())
    shown = run_tarnwell_opcua("trust", secured_server.endpoint, "--trust-list",
                               tmp_path / "trusted")
    assert shown.returncode == 0, shown.stderr
    fields = output_fields(shown.stdout)
    assert (fields["SHA-1"], fields["SHA-256"]) == (pki.server.sha1, pki.server.thumbprint)


# ---- rule h: trust saves only what that same connection presented


def test_trust_through_a_relay_never_saves_the_other_servers_certificate(pki, records,
                                                                         secured_server,
                                                                         tmp_path):
    # The relay sends `trust`'s connection to the real server, and the next one (the user's
    # `trust --yes` with the thumbprint just shown) to another.
    options = asyncua_options(pki, pki.impostor)
    folder = tmp_path / "trusted"
    with recording_server("asyncua", records / "trust-other.jsonl", *options) as other:
        relay = start_server("tcp_peer", "split", "--first", str(secured_server.port),
                             "--rest", str(other.port))
        try:
            shown = run_tarnwell_opcua("trust", relay.endpoint, "--trust-list", folder)
            saved = run_tarnwell_opcua("trust", relay.endpoint, "--trust-list", folder,
                                       "--yes", "--thumbprint", pki.server.sha1)
        finally:
            connections_of(relay)
    assert output_fields(shown.stdout)["SHA-256"] == pki.server.thumbprint
    assert not folder.exists() or not any(folder.iterdir()), saved.stdout
    assert saved.returncode == 1, saved.stderr


@pytest.mark.parametrize("thumbprint", ["sha1", "thumbprint"], ids=["sha-1", "sha-256"])
def test_trust_yes_saves_the_certificate_whose_thumbprint_is_given(pki, secured_server,
                                                                   tmp_path, thumbprint):
    folder = tmp_path / "trusted"
    saved = run_tarnwell_opcua("trust", secured_server.endpoint, "--trust-list", folder,
                               "--yes", "--thumbprint", getattr(pki.server, thumbprint))
    assert saved.returncode == 0, saved.stderr
    assert [path.read_bytes() for path in folder.iterdir()] == [pki.server.der]


def test_trust_yes_without_a_thumbprint_saves_nothing(secured_server, tmp_path):
    folder = tmp_path / "trusted"
    run_tarnwell_opcua("trust", secured_server.endpoint, "--trust-list", folder, "--yes")
    assert not folder.exists() or not any(folder.iterdir())

