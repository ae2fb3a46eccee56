#!/usr/bin/env python3
"""Writes the seed corpora of the header and decrypt fuzz targets.

The encrypted files are made with the openssl command line (AES-256-CBC,
zero IV) under the decrypt target's fixed key, so the seeds do not depend
on the code they exercise. Seeds named "ok-*" must reach the success path
(the replay test checks that). Run from anywhere:

    python3 fuzz/make_corpus.py [OPENSSL]
"""
import hashlib
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OPENSSL = sys.argv[1] if len(sys.argv) > 1 else "openssl"

KEY = bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
MAGIC = bytes([0xAF, 0x0A, 0xC1, 0x65, 0xBB, 0xBA])
HEADER_SIZE = 4096
DIGEST_AT = 536
BLOCK = 0x200000
MAX_SINGLE_PASS_FILE = 0x201010
BUILT_BASE = MAX_SINGLE_PASS_FILE - HEADER_SIZE
BUILT_RANGE = 2 * BLOCK + 2 * HEADER_SIZE
FLAG_BUILT, FLAG_LIBRARY, FLAG_FAULT = 1, 2, 4
# Indices into the decrypt target's table of calls that may fail, and of codes.
FAULT_READ_FILE, FAULT_READ_COMPLETION, FAULT_WRITE_FILE, FAULT_WAIT_MULTIPLE = 3, 5, 7, 20
CODE_CRC, CODE_DISK_FULL = 1, 3


def openssl(args, data):
    return subprocess.run([OPENSSL, "enc", "-aes-256-cbc", "-K", KEY.hex()] + args,
                          input=data, stdout=subprocess.PIPE, check=True).stdout


def encrypt(plain, iv=bytes(16)):
    return openssl(["-iv", iv.hex()], plain)


def decrypt_raw(cipher):
    return openssl(["-d", "-nopad", "-iv", "00" * 16], cipher)


def aes_plus(body):
    """Rotates each byte left by (k1 & 7) and XORs it with k0."""
    r = KEY[1] & 7
    return bytes((((b << r) | (b >> (8 - r))) & 0xFF) ^ KEY[0] for b in body)


def header(digest, mode=0, folder=0, plus=False, seed=1):
    rng = random.Random(seed)
    h = bytearray(rng.randbytes(HEADER_SIZE))
    h[0:6] = MAGIC
    h[6] = folder
    h[7] = mode | (0x10 if plus else 0)
    h[DIGEST_AT:DIGEST_AT + 16] = digest
    return bytes(h)


def encrypted_file(plain, plus=False, **kw):
    body = encrypt(plain)
    return header(hashlib.md5(plain).digest(), plus=plus, **kw) + (aes_plus(body) if plus else body)


def built_input(size, plus=False, library=False, plain_end=b"end", seed=2, damage=None):
    """A decrypt input that builds a `size`-byte file: the body repeats a
    48-byte ciphertext pattern and ends with the encryption of `plain_end`,
    chained to the last repeated block, so the whole body decrypts."""
    rng = random.Random(seed)
    pattern = rng.randbytes(48)
    tiled = size - HEADER_SIZE - 16 * (len(plain_end) // 16 + 1)
    assert tiled > 0 and tiled % 16 == 0
    cipher = (pattern * (tiled // len(pattern) + 1))[:tiled]
    end = encrypt(plain_end, iv=cipher[-16:])
    plain = decrypt_raw(cipher) + plain_end
    digest = hashlib.md5(plain).digest()
    if damage is not None:
        digest = bytes(16)
    if plus:
        pattern, end = aes_plus(pattern), aes_plus(end)
    chosen = size - BUILT_BASE
    assert 0 <= chosen < BUILT_RANGE and len(end) < 256
    flags = FLAG_BUILT | (FLAG_LIBRARY if library else 0)
    return (bytes([flags]) + chosen.to_bytes(3, "little") + bytes([len(end)]) +
            header(digest, plus=plus, seed=seed) + pattern + end)


def with_fault(data, call, nth, code):
    """The same input with a failing platform call."""
    return bytes([data[0] | FLAG_FAULT]) + data[1:] + bytes([call, nth - 1, code])


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    rng = random.Random(3)
    text = b"A file that was encrypted for the fuzzer's seed corpus.\n"
    small = {
        "ok-text-aes": encrypted_file(text),
        "ok-text-aesplus": encrypted_file(text, plus=True, seed=4),
        "ok-empty-aes": encrypted_file(b""),
        "ok-two-blocks-aesplus": encrypted_file(rng.randbytes(32), plus=True, seed=5),
        "bad-digest-aes": encrypted_file(text)[:DIGEST_AT] + bytes(16) + encrypted_file(text)[DIGEST_AT + 16:],
        "bad-padding-aes": header(bytes(16)) + rng.randbytes(48),
        "bad-short": header(bytes(16)) + rng.randbytes(7),
    }
    for name, data in small.items():
        write("decrypt", name, bytes([0]) + data)

    write("decrypt", "ok-built-one-block-aes", built_input(MAX_SINGLE_PASS_FILE + 16))
    write("decrypt", "ok-built-single-pass-limit-aesplus", built_input(MAX_SINGLE_PASS_FILE, plus=True))
    write("decrypt", "ok-built-two-blocks-tail16-aesplus-library", built_input(2 * BLOCK + 16, plus=True,
                                                                             library=True))
    write("decrypt", "ok-built-three-blocks-aes-library", built_input(3 * BLOCK + HEADER_SIZE + 160, library=True,
                                                                    plain_end=b"a longer end of 23 bytes"))
    write("decrypt", "ok-built-three-blocks-tail16-aesplus", built_input(3 * BLOCK + 16, plus=True))
    write("decrypt", "bad-built-digest-aes-library", built_input(2 * BLOCK + 4096, library=True, damage=True))
    write("decrypt", "fault-read-crc", with_fault(bytes([0]) + small["ok-text-aes"], FAULT_READ_FILE, 1, CODE_CRC))
    write("decrypt", "fault-write-disk-full", with_fault(built_input(MAX_SINGLE_PASS_FILE + 16), FAULT_WRITE_FILE, 2,
                                                        CODE_DISK_FULL))
    write("decrypt", "fault-second-read-completes-crc-library",
          with_fault(built_input(2 * BLOCK + 16, plus=True, library=True), FAULT_READ_COMPLETION, 2, CODE_CRC))
    # The driver gives up while the worker still decrypts a block: the worker
    # must not outlive what it was handed (found by the fuzzer).
    write("decrypt", "crash-write-fails-while-worker-decrypts",
          with_fault(built_input(2 * BLOCK + 16), FAULT_WRITE_FILE, 1, CODE_DISK_FULL))

    headers = {
        "ok-password-aes": header(bytes(16)),
        "ok-password-aesplus": header(bytes(16), plus=True),
        "ok-folder-card": header(bytes(16), mode=1, folder=1),
        "ok-dual-aesplus": header(bytes(16), mode=2, plus=True),
        "bad-magic": b"\0" + header(bytes(16))[1:],
        "bad-folder-flag": header(bytes(16), folder=2),
        "bad-key-mode": header(bytes(16), mode=3),
    }
    for name, data in headers.items():
        write("header", name, data)


if __name__ == "__main__":
    main()
