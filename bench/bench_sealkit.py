"""Cipher and digest module on 1 MiB inputs, each beside the same work in plain Python.

- bufferDecrypt of a 1 MiB upload, against base64 + hashlib + an RC4 loop in Python;
- Get_Md5_Of_File of a 1 MiB file, against hashlib fed 8096-byte reads.

Runs under bench/run.py (workloads()) or alone:

    PYTHONPATH=host python bench/bench_sealkit.py
"""
import atexit
import base64
import hashlib
import os
import shutil
import sys
import tempfile

import setup_support

setup_support.use_host_sources()
from mysite import sealkit  # noqa: E402

SIZE = 1 << 20
SERIAL = b"CN4200123456"


def rc4_python(key, data):
    """RC4 in plain Python, as a reference for the cipher's speed."""
    box = list(range(256))
    j = 0
    for i in range(256):
        j = (j + box[i] + key[i % len(key)]) % 256
        box[i], box[j] = box[j], box[i]
    i = j = 0
    out = bytearray(len(data))
    for n, byte in enumerate(data):
        i = (i + 1) % 256
        j = (j + box[i]) % 256
        box[i], box[j] = box[j], box[i]
        out[n] = byte ^ box[(box[i] + box[j]) % 256]
    return bytes(out)


def buffer_decrypt_python(body, sn):
    key = hashlib.md5(sn).hexdigest().encode("ascii")
    return rc4_python(key, base64.b64decode(body))


def md5_of_file_python(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(8096), b""):
            digest.update(piece)
    return digest.hexdigest()


def workloads():
    plain = os.urandom(SIZE)
    body = sealkit.nqEncrypt(plain, hashlib.md5(SERIAL).hexdigest())
    assert sealkit.bufferDecrypt(body, SERIAL) == plain

    folder = tempfile.mkdtemp(prefix="bench-sealkit-")
    atexit.register(shutil.rmtree, folder, True)
    path = os.path.join(folder, "firmware.bin")
    with open(path, "wb") as f:
        f.write(plain)
    assert sealkit.Get_Md5_Of_File(path) == md5_of_file_python(path)

    return [
        ("sealkit.bufferDecrypt 1 MiB", lambda: sealkit.bufferDecrypt(body, SERIAL),
         "python base64+hashlib+RC4 loop", lambda: buffer_decrypt_python(body, SERIAL)),
        ("sealkit.Get_Md5_Of_File 1 MiB", lambda: sealkit.Get_Md5_Of_File(path),
         "python hashlib, 8096-byte reads", lambda: md5_of_file_python(path), 10),
    ]


def main():
    setup_support.print_timings(workloads(), 32, 32, ratio_places=3)
    return 0


if __name__ == "__main__":
    sys.exit(main())
