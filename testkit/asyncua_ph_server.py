"""An independent OPC UA server for the tests: asyncua's, serving the same nodes as ph_meter_sim.

    python asyncua_ph_server.py --port N [--ph VALUE] [--temperature VALUE] [--edge-case-nodes]
                                [--namespace-before URI]
                                [--certificate PATH --private-key PATH] [--security NAME,...]
                                [--trusted-clients FOLDER] [--user NAME:PASSWORD ...]
                                [--no-anonymous]

Listens on 127.0.0.1 with the meter's endpoint path, prints one line saying where,
and runs until SIGINT or SIGTERM. The meter's namespace is index 2, or 3 with --namespace-before
(another namespace registered first, as a server that reorders its namespaces would have it).

Secured: --security names the endpoints offered, as asyncua's SecurityPolicyType names
("NoSecurity", "Basic256Sha256_SignAndEncrypt", "Aes128Sha256RsaOaep_SignAndEncrypt", ...);
--trusted-clients is a folder of client certificates it trusts (an empty folder: none); --user
adds a user name and password it takes (and then takes no other); --no-anonymous refuses
anonymous sessions.
"""

import argparse
import asyncio
import logging
import signal
from pathlib import Path

from asyncua import Server, ua
from asyncua.crypto.permission_rules import User, UserRole
from asyncua.crypto.truststore import TrustStore
from asyncua.crypto.validator import CertificateValidator, CertificateValidatorOptions
from cryptography import x509

from tarnwell.meter import ENDPOINT_PATH

NAMESPACE_URI = "urn:tarnwell:asyncua-ph-server"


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


async def serve(options):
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
        # The server describes itself with the application URI its certificate carries.
        uris = server.iserver.certificate.extensions.get_extension_for_class(
            x509.SubjectAlternativeName).value.get_values_for_type(x509.UniformResourceIdentifier)
        if uris:
            await server.set_application_uri(uris[0])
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

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signal_number, stop.set)
    async with server:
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
    # asyncua reports its own warnings through logging; the tests read stdout only for the line.
    logging.basicConfig(level=logging.ERROR)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
