#!/usr/bin/python3
# Decrypts what a cluster-link node sends, with python3-cryptography as an independent
# implementation: "key PEM HEX" prints the RSA-OAEP (SHA-1) plain text of an AES key offer;
# "data KEYHEX IVHEX HEX" checks and decrypts AES-128-GCM data (tag at its end) and prints
# the content after its length prefix.
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding as apad
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

if sys.argv[1] == "key":
    with open(sys.argv[2], "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    oaep = apad.OAEP(mgf=apad.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
    print(key.decrypt(bytes.fromhex(sys.argv[3]), oaep).hex())
else:
    aes, iv, ct = (bytes.fromhex(a) for a in sys.argv[2:5])
    plain = AESGCM(aes).decrypt(iv, ct, None)
    n = int.from_bytes(plain[:4], "little")
    if 4 + n > len(plain):
        sys.exit("length prefix %d past %d bytes" % (n, len(plain)))
    print(plain[4:4 + n].hex())
