"""The pH source with asyncua: connect, read pH and temperature, disconnect, on one event loop
kept for the whole process. With the op's security keys (SignAndEncrypt or Sign, a policy, the
client's certificate and key, a trust folder holding the server's certificate, a user name and
password), asyncua's own client does the same secured exchange."""

import asyncio
from pathlib import Path

from asyncua import Client, ua
from asyncua.crypto import security_policies
from cryptography import x509

PH_NODE = "ns=2;s=RivevorOrAdori01.pH"
TEMPERATURE_NODE = "ns=2;s=RivevorOrAdori01.temperature"
POLICIES = {"Basic256Sha256": security_policies.SecurityPolicyBasic256Sha256,
            "Aes128_Sha256_RsaOaep": security_policies.SecurityPolicyAes128Sha256RsaOaep,
            "Aes256_Sha256_RsaPss": security_policies.SecurityPolicyAes256Sha256RsaPss}
MODES = {"Sign": ua.MessageSecurityMode.Sign,
         "SignAndEncrypt": ua.MessageSecurityMode.SignAndEncrypt}

_loop = asyncio.new_event_loop()


def application_uri(certificate_path):
    """The URI in the certificate's subjectAltName, which the client presents as the op does."""
    certificate = x509.load_der_x509_certificate(Path(certificate_path).read_bytes())
    names = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    return names.get_values_for_type(x509.UniformResourceIdentifier)[0]


async def _secure(client, payload):
    [server_certificate] = sorted(Path(payload["trustList"]).iterdir())
    client.application_uri = application_uri(payload["certificate"])
    await client.set_security(POLICIES[payload.get("securityPolicy", "Basic256Sha256")],
                              payload["certificate"], payload["privateKey"],
                              server_certificate=str(server_certificate),
                              mode=MODES[payload["securityMode"]])
    if "username" in payload:
        client.set_user(payload["username"])
        client.set_password(payload["password"])


async def _read(payload):
    client = Client(payload["endpoint"])
    if payload.get("securityMode", "None") != "None":
        await _secure(client, payload)
    await client.connect()
    try:
        ph = await client.get_node(PH_NODE).read_value()
        temperature = await client.get_node(TEMPERATURE_NODE).read_value()
    finally:
        await client.disconnect()
    return ph, temperature


def opcua_ph_source(payload):
    ph, temperature = _loop.run_until_complete(_read(payload))
    payload["opcua_sample"] = {"pH": float(ph), "temperature": float(temperature),
                               "timestamp": None}
    payload["values"] = [*payload.get("values", ()), float(ph)]


# asyncua's clients kept connected, by endpoint and security settings, as a kept session is.
_kept = {}


async def _kept_client(payload):
    key = tuple(sorted((k, v) for k, v in payload.items()
                       if k not in ("keepSession", "values", "opcua_sample", "reportStatus")))
    client = _kept.get(key)
    if client is None:
        client = Client(payload["endpoint"])
        if payload.get("securityMode", "None") != "None":
            await _secure(client, payload)
        await client.connect()
        _kept[key] = client
    return client


async def _read_kept(payload):
    client = await _kept_client(payload)
    # Both nodes in one Read request, as the op reads over a kept session.
    ph, temperature = await client.read_values([client.get_node(PH_NODE),
                                                client.get_node(TEMPERATURE_NODE)])
    return ph, temperature


def kept_ph_source(payload):
    """The pH source over asyncua's own session, opened once and kept open."""
    ph, temperature = _loop.run_until_complete(_read_kept(payload))
    payload["opcua_sample"] = {"pH": float(ph), "temperature": float(temperature),
                               "timestamp": None}
    payload["values"] = [*payload.get("values", ()), float(ph)]


def close_kept():
    for client in _kept.values():
        _loop.run_until_complete(client.disconnect())
    _kept.clear()

