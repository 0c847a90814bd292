"""The client's side of the secure session's framing and keys, for the
end-to-end tests that speak it: a length-prefixed frame, and the keys a
session derives from the family seed and the two nonces."""
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def hkdf(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def handshake_key(seed):
    return hkdf(b"zarn-v1", seed, b"handshake")


def session_keys(seed, client_nonce, server_nonce):
    """(client-to-server, server-to-client)."""
    key = handshake_key(seed)
    salt = client_nonce + server_nonce
    return hkdf(salt, key, b"zarn-session-c2s-v1"), hkdf(salt, key, b"zarn-session-s2c-v1")
