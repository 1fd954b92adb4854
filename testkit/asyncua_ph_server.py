"""An independent OPC UA server for the tests: asyncua's, serving the same nodes as ph_meter_sim.

    python asyncua_ph_server.py --port N [--ph VALUE] [--temperature VALUE] [--edge-case-nodes]
                                [--namespace-before URI]
                                [--certificate PATH --private-key PATH] [--security NAME,...]
                                [--trusted-clients FOLDER] [--user NAME:PASSWORD ...]
                                [--no-anonymous] [--application-uri URI]
                                [--record-tokens PATH] [--token-policy-uri URI]
                                [--huge-namespace-array MB] [--endless-references N]

Listens on 127.0.0.1 with the meter's endpoint path, prints one line saying where,
and runs until SIGINT or SIGTERM. The meter's namespace is index 2, or 3 with --namespace-before
(another namespace registered first, as a server that reorders its namespaces would have it).

Secured: --security names the endpoints offered, as asyncua's SecurityPolicyType names
("NoSecurity", "Basic256Sha256_SignAndEncrypt", "Aes128Sha256RsaOaep_SignAndEncrypt", ...);
--trusted-clients is a folder of client certificates it trusts (an empty folder: none); --user
adds a user name and password it takes (and then takes no other); --no-anonymous refuses
anonymous sessions. The server's application URI is the one in its certificate, as a server set
up correctly has it; --application-uri sets another.

For the attack tests, each changes one thing: --record-tokens appends every user identity token
that an ActivateSession carries to a JSON-lines file (see token_record.py); --token-policy-uri
sets the securityPolicyUri of every endpoint's UserName token policy ("" for an empty one, "None"
for SecurityPolicy#None, or a policy name such as "Basic256Sha256"); --huge-namespace-array
appends MB strings of a million characters each to the namespace array (after the meter's, so
the indexes stay); --endless-references adds an object "Endless" below Objects whose every browse
gives N new child objects, generated on demand.
"""

import argparse
import asyncio
import itertools
import logging
import signal
from pathlib import Path

from asyncua import Server, ua
from asyncua.crypto.permission_rules import User, UserRole
from asyncua.crypto.truststore import TrustStore
from asyncua.crypto.validator import CertificateValidator, CertificateValidatorOptions
from cryptography import x509

# Run as a script: its sibling modules are found beside it.
from token_record import record_asyncua_tokens

from tarnwell.meter import ENDPOINT_PATH

NAMESPACE_URI = "urn:tarnwell:asyncua-ph-server"
POLICY_URI_PREFIX = "http://opcfoundation.org/UA/SecurityPolicy#"
HUGE_STRING_SIZE = 1_000_000
ENDLESS = "Endless"


class PasswordUsers:
    """Takes the configured user names with their passwords, and anonymous sessions (which
    --no-anonymous keeps from reaching it)."""

    def __init__(self, users):
        self.users = users

    def get_user(self, iserver, username=None, password=None, certificate=None):
        if username is None:
            return User(role=UserRole.User)
        if self.users.get(username) == password:
            return User(role=UserRole.User)
        return None


async def add_variable(parent, namespace_index, name, value, variant_type):
    node_id = ua.NodeId(f"RivevorOrAdori01.{name}", namespace_index)
    return await parent.add_variable(node_id, ua.QualifiedName(name, namespace_index),
                                     ua.Variant(value, variant_type))


def certificate_uri(path):
    """The application URI in a certificate's subjectAltName, or None."""
    data = Path(path).read_bytes()
    certificate = (x509.load_pem_x509_certificate(data) if data.startswith(b"-----")
                   else x509.load_der_x509_certificate(data))
    try:
        names = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName)
    except x509.ExtensionNotFound:
        return None
    uris = names.value.get_values_for_type(x509.UniformResourceIdentifier)
    return uris[0] if uris else None


def set_user_name_token_policy(server, value):
    """Every endpoint's UserName token policy gets `value` as its securityPolicyUri."""
    uri = value if value in ("", POLICY_URI_PREFIX + "None") or "://" in value \
        else POLICY_URI_PREFIX + value
    for endpoint in server.iserver.endpoints:
        for policy in endpoint.UserIdentityTokens:
            if policy.TokenType == ua.UserTokenType.UserName:
                policy.SecurityPolicyUri = uri


async def append_huge_namespaces(server, megabytes):
    array = server.get_node(ua.NodeId(ua.ObjectIds.Server_NamespaceArray))
    uris = await array.read_value()
    uris += [f"urn:huge:{index}:".ljust(HUGE_STRING_SIZE, "x") for index in range(megabytes)]
    await array.write_value(uris)


def serve_endless_references(server, namespace_index, children):
    """Browsing the "Endless" object, or any node below it, gives `children` new objects."""
    view = server.iserver.view_service
    browse_one = view._browse
    numbers = itertools.count()

    def new_child():
        name = f"{ENDLESS}.{next(numbers)}"
        reference = ua.ReferenceDescription()
        reference.ReferenceTypeId = ua.NodeId(ua.ObjectIds.Organizes)
        reference.IsForward = True
        reference.NodeId = ua.NodeId(name, namespace_index)
        reference.BrowseName = ua.QualifiedName(name, namespace_index)
        reference.DisplayName = ua.LocalizedText(name)
        reference.NodeClass = ua.NodeClass.Object
        reference.TypeDefinition = ua.NodeId(ua.ObjectIds.BaseObjectType)
        return reference

    def browse(description):
        node = description.NodeId
        if (node.NamespaceIndex == namespace_index and isinstance(node.Identifier, str)
                and node.Identifier.startswith(ENDLESS + ".")):
            result = ua.BrowseResult()
            if description.BrowseDirection != ua.BrowseDirection.Inverse:
                result.References = [new_child() for _ in range(children)]
            return result
        result = browse_one(description)
        if node == ua.NodeId(ENDLESS, namespace_index) and \
                description.BrowseDirection != ua.BrowseDirection.Inverse:
            result.References += [new_child() for _ in range(children)]
        return result

    view._browse = browse


async def serve(options):
    if options.record_tokens:
        record_asyncua_tokens(options.record_tokens)
    users = dict(user.split(":", 1) for user in options.user)
    server = Server(user_manager=PasswordUsers(users)) if users else Server()
    await server.init()
    endpoint = f"opc.tcp://127.0.0.1:{options.port}{ENDPOINT_PATH}"
    server.set_endpoint(endpoint)
    server.set_security_policy([getattr(ua.SecurityPolicyType, name)
                                for name in options.security.split(",")])
    if options.certificate:
        await server.load_certificate(options.certificate)
        await server.load_private_key(options.private_key)
    application_uri = options.application_uri or (
        certificate_uri(options.certificate) if options.certificate else None)
    if application_uri:
        await server.set_application_uri(application_uri)
    if options.trusted_clients:
        trust_store = TrustStore([Path(options.trusted_clients)], [])
        await trust_store.load()
        checks = CertificateValidatorOptions.TRUSTED_VALIDATION
        server.set_certificate_validator(CertificateValidator(
            checks | CertificateValidatorOptions.PEER_CLIENT, trust_store))
    tokens = [ua.UserNameIdentityToken, ua.X509IdentityToken]
    if not options.no_anonymous:
        tokens.insert(0, ua.AnonymousIdentityToken)
    server.set_identity_tokens(tokens)
    expected_index = 2
    if options.namespace_before:
        await server.register_namespace(options.namespace_before)
        expected_index = 3
    index = await server.register_namespace(NAMESPACE_URI)
    if index != expected_index:
        raise SystemExit(f"asyncua_ph_server: namespace index {index}, expected {expected_index}")

    meter = await server.nodes.objects.add_object(ua.NodeId("RivevorOrAdori01", index),
                                                  ua.QualifiedName("RivevorOrAdori01", index))
    await add_variable(meter, index, "pH", options.ph, ua.VariantType.Double)
    await add_variable(meter, index, "temperature", options.temperature, ua.VariantType.Double)
    if options.edge_case_nodes:
        await add_variable(meter, index, "phFloat", 7.25, ua.VariantType.Float)
        await add_variable(meter, index, "temperatureInt32", 25, ua.VariantType.Int32)
        await add_variable(meter, index, "phArray", [7.0, 7.1], ua.VariantType.Double)
    if options.huge_namespace_array:
        await append_huge_namespaces(server, options.huge_namespace_array)
    if options.endless_references:
        await server.nodes.objects.add_object(ua.NodeId(ENDLESS, index),
                                              ua.QualifiedName(ENDLESS, index))
        serve_endless_references(server, index, options.endless_references)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signal_number, stop.set)
    async with server:
        if options.token_policy_uri is not None:
            set_user_name_token_policy(server, options.token_policy_uri)
        print(f"asyncua_ph_server: listening on {endpoint}", flush=True)
        await stop.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ph", type=float, default=7.0)
    parser.add_argument("--temperature", type=float, default=25.0)
    parser.add_argument("--edge-case-nodes", action="store_true")
    parser.add_argument("--namespace-before")
    parser.add_argument("--certificate")
    parser.add_argument("--private-key")
    parser.add_argument("--security", default="NoSecurity")
    parser.add_argument("--trusted-clients")
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--no-anonymous", action="store_true")
    parser.add_argument("--application-uri")
    parser.add_argument("--record-tokens")
    parser.add_argument("--token-policy-uri")
    parser.add_argument("--huge-namespace-array", type=int, default=0)
    parser.add_argument("--endless-references", type=int, default=0)
    # asyncua reports its own warnings through logging; the tests read stdout only for the line.
    logging.basicConfig(level=logging.ERROR)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
