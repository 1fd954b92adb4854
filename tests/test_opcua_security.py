"""Secured OPC UA in "opcua_ph_source": the security keys, their refusals before any network
activity, and secured reads and their failures against asyncua's server (a peer nobody here
wrote) and our simulator, with certificates that the tests make."""

import copy
import errno

import pytest
from cryptography.hazmat.primitives.serialization import Encoding

from testkit.opcua_servers import (
    SERVER_KINDS,
    accepted_connections,
    connections_of,
    endpoint_at,
    mute_listener,
    running_server,
    start_server,
)
from testkit.pki import make_ca, make_identity, trust, write_crl

OP = "opcua_ph_source"
CONNECT_FAILED = "opcua_ph_source_op: connect failed for endpoint "
CLIENT_URI = "urn:tarnwell:test-client"
SERVER_URI = "urn:tarnwell:test-server"
# The modes each server kind is told to offer, in its own option's terms.
ASYNCUA_POLICIES = ("Basic256Sha256", "Aes128Sha256RsaOaep", "Aes256Sha256RsaPss")
MODE_OPTIONS = {
    "asyncua": {"None": ["NoSecurity"],
                "Sign": [f"{policy}_Sign" for policy in ASYNCUA_POLICIES],
                "SignAndEncrypt": [f"{policy}_SignAndEncrypt" for policy in ASYNCUA_POLICIES]},
    "ph_meter_sim": {"None": ["None"], "Sign": ["Sign"], "SignAndEncrypt": ["SignAndEncrypt"]},
}
# What each kind answers when it does not trust the client's certificate.
CLIENT_REFUSED_STATUS = {"asyncua": "BadCertificateUntrusted",
                         "ph_meter_sim": "BadSecurityChecksFailed"}


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A server and a client identity; the client's trust folder holds the server's
    certificate, the server's holds the client's; an empty folder trusts nobody."""
    root = tmp_path_factory.mktemp("pki")
    server = make_identity(root / "server", "server", SERVER_URI)
    client = make_identity(root / "client", "client", CLIENT_URI)
    (root / "empty").mkdir()

    class Pki:
        pass

    pki = Pki()
    pki.root, pki.server, pki.client = root, server, client
    pki.client_trusts = trust(root / "client-trusts", server)
    pki.server_trusts = trust(root / "server-trusts", client)
    pki.empty = root / "empty"
    return pki


def server_options(kind, pki, *, modes=("SignAndEncrypt",), trusted_clients=None,
                   users=("operator:secret",), anonymous=False):
    """Options for a server of `kind` with the test's server certificate, offering `modes`
    (every policy that encrypts in each), trusting the clients in `trusted_clients` (the test's
    client by default), taking `users` and, unless told, no anonymous session."""
    security = ",".join(option for mode in modes for option in MODE_OPTIONS[kind][mode])
    options = ["--ph", "7.0", "--temperature", "25.0",
               "--certificate", str(pki.server.certificate), "--private-key",
               str(pki.server.private_key), "--security", security, "--trusted-clients",
               str(trusted_clients or pki.server_trusts)]
    for user in users:
        options += ["--user", user]
    if not anonymous:
        options.append("--no-anonymous")
    return options


@pytest.fixture(scope="module", params=SERVER_KINDS)
def secured_server(request, pki):
    """A server of each kind offering only SignAndEncrypt (the three policies) to the client it
    trusts, with one user name and password, and no anonymous sessions."""
    with running_server(request.param, *server_options(request.param, pki)) as server:
        yield server


def secured_keys(pki, **overrides):
    keys = {"securityMode": "SignAndEncrypt", "certificate": str(pki.client.certificate),
            "privateKey": str(pki.client.private_key), "trustList": str(pki.client_trusts),
            "username": "operator", "password": "secret"}
    keys.update(overrides)
    return {key: value for key, value in keys.items() if value is not None}


# ---- refusals before any network activity


@pytest.fixture
def mute_server():
    with mute_listener() as listener:
        yield listener


def refusal_cases(pki):
    key_file, certificate_file = str(pki.client.private_key), str(pki.client.certificate)
    return {
        "mode-not-text": ({"securityMode": 2}, TypeError,
                          "opcua_ph_source_op: payload['securityMode'] must be a string "
                          "(str, bytes or bytearray), not int"),
        "password-none": ({"username": "operator", "password": None}, TypeError,
                          "opcua_ph_source_op: payload['password'] must be a string "
                          "(str, bytes or bytearray), not NoneType"),
        "unknown-mode": ({"securityMode": "Encrypt"}, ValueError,
                         "opcua_ph_source_op: payload['securityMode'] must be \"None\", \"Sign\" "
                         "or \"SignAndEncrypt\", not \"Encrypt\""),
        "unknown-policy": ({"securityMode": "Sign", "securityPolicy": "Basic128Rsa15"},
                           ValueError,
                           "opcua_ph_source_op: payload['securityPolicy'] must be "
                           "\"Basic256Sha256\", \"Aes128_Sha256_RsaOaep\", "
                           "\"Aes256_Sha256_RsaPss\" or the full URI of one of them, not "
                           "\"Basic128Rsa15\""),
        "password-without-username": ({"password": "secret"}, ValueError,
                                      "opcua_ph_source_op: payload['password'] is given without "
                                      "payload['username']"),
        "secured-without-files": ({"securityMode": "SignAndEncrypt"}, ValueError,
                                  "opcua_ph_source_op: payload['securityMode'] \"SignAndEncrypt\" "
                                  "needs payload['certificate'] and payload['privateKey'] and "
                                  "payload['trustList']"),
        "secured-without-trust-list": (
            {"securityMode": "Sign", "certificate": certificate_file, "privateKey": key_file},
            ValueError,
            "opcua_ph_source_op: payload['securityMode'] \"Sign\" needs payload['trustList']"),
        "password-unchecked-in-mode-none": (
            {"username": "operator", "password": "secret", "certificate": certificate_file,
             "privateKey": key_file}, ValueError,
            "opcua_ph_source_op: payload['username'] in mode None needs payload['trustList']: "
            "the password is encrypted for the server's certificate, which the trust list must "
            "accept"),
        "certificate-without-key": ({"certificate": certificate_file}, ValueError,
                                    "opcua_ph_source_op: payload['certificate'] needs "
                                    "payload['privateKey']"),
        "key-is-no-certificate": ({"certificate": key_file, "privateKey": key_file}, ValueError,
                                  "opcua_ph_source_op: payload['certificate'] names a file that "
                                  f"holds no certificate: {key_file}"),
        "certificate-is-no-key": (
            {"certificate": certificate_file, "privateKey": certificate_file}, ValueError,
            "opcua_ph_source_op: payload['privateKey'] names a file that holds no unencrypted "
            f"private key: {certificate_file}"),
        "two-identities": ({"username": "operator", "userCertificate": certificate_file,
                            "userPrivateKey": key_file}, ValueError,
                           "opcua_ph_source_op: payload['username'] and payload['userCertificate'] "
                           "are two identities: give one"),
    }


@pytest.mark.parametrize("case", ["mode-not-text", "password-none", "unknown-mode",
                                  "unknown-policy", "password-without-username",
                                  "secured-without-files", "secured-without-trust-list",
                                  "password-unchecked-in-mode-none", "certificate-without-key",
                                  "key-is-no-certificate", "certificate-is-no-key",
                                  "two-identities"])
def test_security_keys_refused_before_any_network_activity(host, velmora, pki, mute_server,
                                                           case):
    keys, error_type, message = refusal_cases(pki)[case]
    port = mute_server.getsockname()[1]
    payload = {"endpoint": endpoint_at(port), "values": [1.0], **keys}
    before = copy.deepcopy(payload)
    with pytest.raises(error_type) as raised:
        host.call(OP, payload)
    assert type(raised.value) is error_type
    assert str(raised.value) == message
    assert payload == before
    assert accepted_connections(mute_server) == 0


@pytest.mark.parametrize(
    ("key", "target", "error_number"),
    [("certificate", "missing.der", errno.ENOENT), ("privateKey", "missing.pem", errno.ENOENT),
     ("trustList", "missing", errno.ENOENT), ("trustList", "client/client.der", errno.ENOTDIR),
     ("certificate", "client", errno.EISDIR)],
    ids=["missing-certificate", "missing-key", "missing-trust-list", "trust-list-is-a-file",
         "certificate-is-a-folder"],
)
def test_unreadable_security_file_is_an_os_error(host, velmora, pki, mute_server, key, target,
                                                  error_number):
    port = mute_server.getsockname()[1]
    payload = {"endpoint": endpoint_at(port),
               **secured_keys(pki, **{key: str(pki.root / target)})}
    before = copy.deepcopy(payload)
    with pytest.raises(OSError) as raised:
        host.call(OP, payload)
    assert (raised.value.errno, raised.value.filename) == (error_number, str(pki.root / target))
    assert payload == before
    assert accepted_connections(mute_server) == 0


# ---- secured reads


@pytest.mark.aarch64
@pytest.mark.parametrize("policy", ["Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"])
def test_secured_read_with_user_name(host, velmora, pki, secured_server, policy):
    payload = {"endpoint": secured_server.endpoint, "reportStatus": True,
               **secured_keys(pki, securityPolicy=policy)}
    host.call(OP, payload)
    assert payload["opcua_sample"] == {"pH": 7.0, "temperature": 25.0, "timestamp": None}
    server = pki.server.certificate_object
    assert payload["opcua_status"] == {
        "pH": "Good", "temperature": "Good",
        # The certificate that passed the check, for the apps' warnings before it expires.
        "serverCertificate": {
            "sha1": pki.server.sha1, "sha256": pki.server.thumbprint,
            "notAfter": server.not_valid_after_utc.strftime("%Y-%m-%dT%H:%M:%SZ")}}


def test_pem_files_and_a_trust_folder_with_other_files(host, velmora, pki, opcua_server_kind,
                                                       tmp_path):
    # The same identity in PEM, the key in DER; the trust folder holds the server's certificate
    # in PEM beside a text file and a sub-folder, which are passed over.
    client_pem = make_identity(tmp_path / "client", "client", CLIENT_URI, pem=True, key_pem=False)
    folder = tmp_path / "trusted"
    folder.mkdir()
    (folder / "server.pem").write_bytes(pki.server.certificate_object.public_bytes(Encoding.PEM))
    (folder / "README.txt").write_text("the meters' certificates\n")
    (folder / "old").mkdir()
    trusted_by_server = trust(tmp_path / "server-trusts", client_pem)
    with running_server(opcua_server_kind, *server_options(
            opcua_server_kind, pki, trusted_clients=trusted_by_server)) as server:
        payload = host.call(OP, {"endpoint": server.endpoint, **secured_keys(
            pki, certificate=str(client_pem.certificate), privateKey=str(client_pem.private_key),
            trustList=str(folder))})
    assert payload["opcua_sample"]["pH"] == 7.0


def test_secured_call_opens_at_most_two_connections(host, velmora, pki, secured_server):
    relay = start_server("tcp_peer", "relay", "--upstream", str(secured_server.port))
    try:
        payload = host.call(OP, {"endpoint": relay.endpoint, **secured_keys(pki)})
    finally:
        connections = connections_of(relay)
    assert payload["opcua_sample"]["pH"] == 7.0
    # Discovery over a None channel, then the secured channel.
    assert connections == 2


def test_secured_call_to_a_server_that_drops_the_handshake_gets_one_connection(host, velmora,
                                                                                pki):
    peer = start_server("tcp_peer", "close")
    try:
        with pytest.raises(RuntimeError) as raised:
            host.call(OP, {"endpoint": peer.endpoint, **secured_keys(pki)})
    finally:
        connections = connections_of(peer)
    assert str(raised.value) == CONNECT_FAILED + peer.endpoint
    assert connections == 1


# ---- failures and their notes


@pytest.mark.aarch64
def test_wrong_password(host, velmora, pki, secured_server):
    with pytest.raises(RuntimeError) as raised:
        host.call(OP, {"endpoint": secured_server.endpoint,
                       **secured_keys(pki, password="wrong")})
    assert str(raised.value) == CONNECT_FAILED + secured_server.endpoint
    assert raised.value.__notes__ == [
        "OPC UA status BadUserAccessDenied: the server refused the user name or password"]


@pytest.mark.aarch64
def test_untrusted_server_certificate_is_never_accepted(host, velmora, pki, secured_server):
    payload = {"endpoint": secured_server.endpoint, **secured_keys(pki, trustList=str(pki.empty))}
    before = copy.deepcopy(payload)
    with pytest.raises(RuntimeError) as raised:
        host.call(OP, payload)
    assert str(raised.value) == CONNECT_FAILED + secured_server.endpoint
    assert raised.value.__notes__ == [
        f"OPC UA status BadCertificateUntrusted: the server's certificate "
        f"({pki.server.thumbprints}, subject CN=server, O=tarnwell tests) is not in {pki.empty}; "
        f"if that is the server's thumbprint, trust it with: tarnwell-opcua trust "
        f"{secured_server.endpoint} --trust-list {pki.empty} --thumbprint {pki.server.sha1} "
        f"--yes (or copy the server's certificate file, DER or PEM, into that folder)"]
    assert payload == before


def test_server_that_trusts_no_client(host, velmora, pki, opcua_server_kind):
    options = server_options(opcua_server_kind, pki, trusted_clients=pki.empty)
    with (running_server(opcua_server_kind, *options) as server,
          pytest.raises(RuntimeError) as raised):
        host.call(OP, {"endpoint": server.endpoint, **secured_keys(pki)})
    assert raised.value.__notes__ == [
        f"OPC UA status {CLIENT_REFUSED_STATUS[opcua_server_kind]}: the server does not accept "
        f"this client's certificate ({pki.client.thumbprints}, {pki.client.certificate}); have "
        f"the server's administrator trust that file (a server that keeps refused certificates, "
        f"such as node-opcua, has it in its rejected folder under its SHA-1 thumbprint: moving it "
        f"to the trusted folder trusts it)"]


def test_an_expired_client_certificate_is_named_as_such(host, velmora, pki, tmp_path):
    expired = make_identity(tmp_path / "client", "client", CLIENT_URI, starts_in_days=-400)
    trusting = trust(tmp_path / "server-trusts", expired)
    options = server_options("ph_meter_sim", pki, trusted_clients=trusting)
    with (running_server("ph_meter_sim", *options) as server,
          pytest.raises(RuntimeError) as raised):
        host.call(OP, {"endpoint": server.endpoint, **secured_keys(
            pki, certificate=str(expired.certificate), privateKey=str(expired.private_key))})
    validity = expired.certificate_object
    dates = [moment.strftime("%Y-%m-%d %H:%M:%S UTC")
             for moment in (validity.not_valid_before_utc, validity.not_valid_after_utc)]
    [note] = raised.value.__notes__
    assert note.endswith(
        f": the server does not accept this client's certificate ({expired.thumbprints}, "
        f"{expired.certificate}), which is not valid now (valid from {dates[0]} to {dates[1]}); "
        f"make a new one (tarnwell-opcua certificate --renew) and have the server's "
        f"administrator trust it"), note


@pytest.mark.parametrize(
    ("keys", "note"),
    [
        ({"securityMode": "None"},
         "OPC UA status BadIdentityTokenRejected: no endpoint of the server takes security mode "
         "None and an anonymous identity; nothing weaker is used: ask the server's "
         "administrator what it offers"),
        ({},
         "OPC UA status BadIdentityTokenRejected: the server takes no anonymous session without "
         "security; give the security keys it asks for (\"securityMode\", \"certificate\", "
         "\"username\", ...)"),
        ({"securityMode": "Sign", "<secured>": True},
         "OPC UA status BadIdentityTokenRejected: no endpoint of the server takes security mode "
         "Sign, policy Basic256Sha256 and the user name operator; nothing weaker is used: ask "
         "the server's administrator what it offers"),
    ],
    ids=["mode-none", "no-security-keys", "sign-where-only-encrypting-is-offered"],
)
def test_secured_mode_is_never_downgraded(host, velmora, pki, secured_server, keys, note):
    keys = dict(keys)  # the row is shared by both server kinds
    if keys.pop("<secured>", False):
        keys = secured_keys(pki, **keys)
    relay = start_server("tcp_peer", "relay", "--upstream", str(secured_server.port))
    try:
        with pytest.raises(RuntimeError) as raised:
            host.call(OP, {"endpoint": relay.endpoint, **keys})
    finally:
        connections = connections_of(relay)
    assert raised.value.__notes__ == [note]
    # Only the discovery connection: no session was asked for on any endpoint.
    assert connections == 1


def test_password_is_never_sent_in_the_clear(host, velmora, pki):
    # asyncua's None endpoint takes the password as it is (its user token policy is None).
    with (running_server("asyncua", *server_options("asyncua", pki, modes=("None",))) as server,
          pytest.raises(RuntimeError) as raised):
        host.call(OP, {"endpoint": server.endpoint, **secured_keys(pki, securityMode="None")})
    assert raised.value.__notes__ == [
        "OPC UA status BadIdentityTokenRejected: no endpoint of the server takes security mode "
        "None and the user name operator with the password encrypted (Basic256Sha256; a "
        "password is never sent in the clear); nothing weaker is used: ask the server's "
        "administrator what it offers"]


def test_mode_none_with_the_password_encrypted(host, velmora, pki):
    # The simulator takes passwords only encrypted, over None channels too.
    with running_server("ph_meter_sim", *server_options("ph_meter_sim", pki,
                                                        modes=("None",))) as server:
        payload = host.call(OP, {"endpoint": server.endpoint,
                                 **secured_keys(pki, securityMode="None")})
        with pytest.raises(RuntimeError) as raised:
            host.call(OP, {"endpoint": server.endpoint,
                           **secured_keys(pki, securityMode="None", password="wrong")})
    assert payload["opcua_sample"]["pH"] == 7.0
    assert raised.value.__notes__ == [
        "OPC UA status BadUserAccessDenied: the server refused the user name or password"]


def test_anonymous_secured_read_and_mode_none(host, velmora, pki, opcua_server_kind):
    with running_server(opcua_server_kind, *server_options(
            opcua_server_kind, pki, modes=("None", "Sign", "SignAndEncrypt"),
            anonymous=True)) as server:
        encrypted = host.call(OP, {"endpoint": server.endpoint,
                                   **secured_keys(pki, username=None, password=None)})
        signed = host.call(OP, {"endpoint": server.endpoint, **secured_keys(
            pki, securityMode="Sign", securityPolicy="Aes128_Sha256_RsaOaep")})
        none_mode = host.call(OP, {"endpoint": server.endpoint, "securityMode": "None"})
        plain = host.call(OP, {"endpoint": server.endpoint})
    assert [payload["opcua_sample"]["pH"] for payload in (encrypted, signed, none_mode, plain)] \
        == [7.0] * 4


@pytest.fixture(scope="module")
def authority(pki):
    """A CA, and a server identity it signed."""
    ca = make_ca(pki.root / "ca")
    server = make_identity(pki.root / "ca-server", "server", SERVER_URI, authority=ca)
    return ca, server


def test_ca_in_the_trust_list_vouches_for_the_server_with_its_revocation_list(
        host, velmora, pki, authority, opcua_server_kind, tmp_path):
    """A CA vouches only with its revocation list beside it, and not for what the list revokes."""
    ca, server_identity = authority
    folder = tmp_path / "trusted"
    folder.mkdir()
    (folder / "ca.der").write_bytes(ca.certificate.read_bytes())
    options = server_options(opcua_server_kind, pki)
    options[options.index("--certificate") + 1] = str(server_identity.certificate)
    options[options.index("--private-key") + 1] = str(server_identity.private_key)
    keys = secured_keys(pki, trustList=str(folder))
    named = f"the server's certificate ({server_identity.thumbprints}, subject CN=server, " \
            f"O=tarnwell tests)"
    with running_server(opcua_server_kind, *options) as server:
        with pytest.raises(RuntimeError) as without_list:
            host.call(OP, {"endpoint": server.endpoint, **keys})
        write_crl(folder / "ca.crl", ca)
        vouched = host.call(OP, {"endpoint": server.endpoint, **keys})
        write_crl(folder / "ca.crl", ca, revoked=[server_identity])
        with pytest.raises(RuntimeError) as revoked:
            host.call(OP, {"endpoint": server.endpoint, **keys})
    assert without_list.value.__notes__ == [
        f"OPC UA status BadCertificateRevocationUnknown: {named} is trusted through the CA "
        f"CN=tarnwell test CA, O=tarnwell tests, whose revocation list in {folder} is missing, "
        f"past its next update or not signed by it; add or refresh the CA's .crl file there"]
    assert vouched["opcua_sample"]["pH"] == 7.0
    assert revoked.value.__notes__ == [
        f"OPC UA status BadCertificateRevoked: {named} is revoked by a revocation list in "
        f"{folder}"]


def test_expired_server_certificate_names_its_dates(host, velmora, pki, opcua_server_kind,
                                                    tmp_path):
    expired = make_identity(tmp_path / "server", "server", SERVER_URI, starts_in_days=-400)
    validity = expired.certificate_object
    folder = trust(tmp_path / "trusted", expired)
    options = server_options(opcua_server_kind, pki)
    options[options.index("--certificate") + 1] = str(expired.certificate)
    options[options.index("--private-key") + 1] = str(expired.private_key)
    with (running_server(opcua_server_kind, *options) as server,
          pytest.raises(RuntimeError) as raised):
        host.call(OP, {"endpoint": server.endpoint, **secured_keys(pki, trustList=str(folder))})
    dates = [moment.strftime("%Y-%m-%d %H:%M:%S UTC")
             for moment in (validity.not_valid_before_utc, validity.not_valid_after_utc)]
    assert raised.value.__notes__ == [
        f"OPC UA status BadCertificateTimeInvalid: the server's certificate "
        f"({expired.thumbprints}, subject CN=server, O=tarnwell tests) is not valid now (valid "
        f"from {dates[0]} to {dates[1]}); the server needs a new certificate, which then goes "
        f"into {folder}"]


def test_user_certificate_login(host, velmora, pki, tmp_path):
    user = make_identity(tmp_path / "user", "operator", "urn:tarnwell:operator")
    with running_server("asyncua", *server_options("asyncua", pki)) as server:
        payload = host.call(OP, {"endpoint": server.endpoint, **secured_keys(
            pki, username=None, password=None, userCertificate=str(user.certificate),
            userPrivateKey=str(user.private_key))})
    assert payload["opcua_sample"]["pH"] == 7.0
