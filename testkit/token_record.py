"""What a test server received as user identity: one JSON line per ActivateSession.

The servers of the attack tests (asyncua's through `record_asyncua_tokens`, node-opcua's in its
own script) append to a file given with --record-tokens, before the server judges the token, so a
token that it refused is recorded too. Each line holds:

    server          "asyncua" or "node_opcua"
    token           "Anonymous", "UserName", "Certificate"
    user            the user name (UserName tokens)
    password        the password as the server decoded it (null when it could not)
    encrypted       whether the token's password arrived encrypted
    encryptionAlgorithm, policyId
    channelMode     "None", "Sign" or "SignAndEncrypt": the secure channel that carried it
    channelPolicy   that channel's security policy URI

node-opcua's server also appends {"server": "node_opcua", "trusted": <SHA-1>} when a certificate
lands in its trusted folder. `tokens(path)` reads the token lines back.
"""

import json
import time
from pathlib import Path

NONE_POLICY_URI = "http://opcfoundation.org/UA/SecurityPolicy#None"


def record_lines(path):
    path = Path(path)
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def tokens(path):
    """The user identity tokens the server received, in order."""
    return [line for line in record_lines(path) if "token" in line]


def passwords_in_clear(path):
    """The passwords that reached the server unencrypted (a None channel or a signed one)."""
    return [line.get("password") for line in tokens(path)
            if line.get("token") == "UserName" and not line.get("encrypted")
            and line.get("channelMode") != "SignAndEncrypt"]


def wait_for_line(path, wanted, timeout=10.0):
    """Waits (bounded) until a line for which `wanted(line)` holds is recorded; returns it or
    None."""
    deadline = time.monotonic() + timeout
    while True:
        for line in record_lines(path):
            if wanted(line):
                return line
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


def _append(path, entry):
    with open(path, "a", encoding="utf-8") as record:
        record.write(json.dumps(entry) + "\n")


def _token_entry(processor, params):
    from asyncua import ua

    token = params.UserIdentityToken
    policy = processor._connection.security_policy
    mode = ua.MessageSecurityMode(policy.Mode).name.rstrip("_")  # None_ is "None"
    entry = {"server": "asyncua", "channelMode": mode, "channelPolicy": policy.URI}
    if isinstance(token, ua.UserNameIdentityToken):
        entry.update(token="UserName", user=token.UserName, policyId=token.PolicyId,
                     encrypted=bool(token.EncryptionAlgorithm),
                     encryptionAlgorithm=token.EncryptionAlgorithm or None)
        try:
            entry["password"] = processor.iserver.decrypt_user_token(processor.session, token)[1]
        except Exception:  # a password the server cannot decrypt is still a received token
            entry["password"] = None
    elif isinstance(token, ua.X509IdentityToken):
        entry.update(token="Certificate", policyId=token.PolicyId)
    else:
        entry.update(token="Anonymous")
    return entry


def record_asyncua_tokens(path):
    """Makes every asyncua server of this process append the tokens it receives to `path`."""
    from asyncua import ua
    from asyncua.server.uaprocessor import UaProcessor
    from asyncua.ua.ua_binary import struct_from_binary

    activate = ua.NodeId(ua.ObjectIds.ActivateSessionRequest_Encoding_DefaultBinary)
    handle = UaProcessor._process_message

    async def recording(self, typeid, requesthdr, seqhdr, body):
        if typeid == activate:
            params = struct_from_binary(ua.ActivateSessionParameters, body.copy())
            _append(path, _token_entry(self, params))
        return await handle(self, typeid, requesthdr, seqhdr, body)

    UaProcessor._process_message = recording
