"""Certificates and keys for secured OPC UA tests, made with the `cryptography` package.

`make_identity(folder, name, application_uri)` writes a 2048-bit RSA key and an application
instance certificate (its application URI in subjectAltName, 127.0.0.1 and localhost as its
addresses, the key usages OPC UA asks for), self-signed or signed by a CA made with
`make_ca`, and returns their paths. `write_crl` writes a CA's revocation list.
"""

import dataclasses
import datetime
import ipaddress

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


@dataclasses.dataclass
class Identity:
    certificate: object  # path of the certificate
    private_key: object  # path of the key
    certificate_object: x509.Certificate

    @property
    def thumbprint(self):
        return self.certificate_object.fingerprint(hashes.SHA256()).hex()

    @property
    def sha1(self):
        return self.certificate_object.fingerprint(hashes.SHA1()).hex()

    @property
    def thumbprints(self):
        """How notes and tools name a certificate: "SHA-1 <hex>, SHA-256 <hex>"."""
        return f"SHA-1 {self.sha1}, SHA-256 {self.thumbprint}"

    @property
    def der(self):
        return self.certificate_object.public_bytes(serialization.Encoding.DER)


@dataclasses.dataclass
class Authority:
    certificate_object: x509.Certificate
    key: object
    certificate: object  # path of its certificate (DER)


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, "tarnwell tests")])


def make_ca(folder, name="tarnwell test CA"):
    """A certificate authority: its key and self-signed certificate (written as <name>.der)."""
    folder.mkdir(parents=True, exist_ok=True)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime.now(datetime.UTC)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(_name(name))
        .issuer_name(_name(name))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=365))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                     key_encipherment=False, data_encipherment=False,
                                     key_agreement=False, key_cert_sign=True, crl_sign=True,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                       critical=False)
        .sign(key, hashes.SHA256())
    )
    path = folder / "ca.der"
    path.write_bytes(certificate.public_bytes(serialization.Encoding.DER))
    return Authority(certificate, key, path)


def write_crl(path, authority, revoked=()):
    """The authority's revocation list, revoking the given identities' certificates (DER)."""
    now = datetime.datetime.now(datetime.UTC)
    builder = (x509.CertificateRevocationListBuilder()
               .issuer_name(authority.certificate_object.subject)
               .last_update(now - datetime.timedelta(minutes=5))
               .next_update(now + datetime.timedelta(days=30)))
    for identity in revoked:
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder()
            .serial_number(identity.certificate_object.serial_number)
            .revocation_date(now - datetime.timedelta(minutes=1))
            .build())
    path.write_bytes(builder.sign(authority.key, hashes.SHA256())
                     .public_bytes(serialization.Encoding.DER))
    return path


def make_identity(folder, name, application_uri, *, pem=False, key_pem=True, valid_days=365,
                  starts_in_days=0, authority=None):
    """Writes <name>.der (or .pem) and <name>.key.pem (or .key.der) into `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = _name(name)
    now = datetime.datetime.now(datetime.UTC) + datetime.timedelta(days=starts_in_days)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(authority.certificate_object.subject if authority else subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=valid_days))
        .add_extension(x509.SubjectAlternativeName([
            x509.UniformResourceIdentifier(application_uri),
            x509.DNSName("localhost"),
            x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=True,
                                     key_encipherment=True, data_encipherment=True,
                                     key_agreement=False, key_cert_sign=False, crl_sign=False,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH,
                                              ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                       critical=False)
        .sign(authority.key if authority else key, hashes.SHA256())
    )
    certificate_path = folder / (f"{name}.pem" if pem else f"{name}.der")
    certificate_path.write_bytes(certificate.public_bytes(
        serialization.Encoding.PEM if pem else serialization.Encoding.DER))
    key_path = folder / (f"{name}.key.pem" if key_pem else f"{name}.key.der")
    key_path.write_bytes(key.private_bytes(
        serialization.Encoding.PEM if key_pem else serialization.Encoding.DER,
        serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return Identity(certificate_path, key_path, certificate)


def trust(folder, identity, name=None):
    """Copies an identity's certificate (DER) into a trust folder; returns the folder."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / (name or identity.certificate.with_suffix(".der").name)).write_bytes(identity.der)
    return folder
