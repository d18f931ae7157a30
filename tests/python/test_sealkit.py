"""Cipher and digest module: RC4 and its base64 wrappers, serial-keyed upload decryption,
MD5 digests of byte strings and files, the letter-pair codecs and the login callback.

Expected values come from an independent pure-Python RC4 below, hashlib and base64."""
import base64
import binascii
import concurrent.futures
import hashlib
import os
import re

import pytest

from mysite import sealkit


def rc4_reference(key, data):
    """Plain RC4 over key bytes and data bytes."""
    box = list(range(256))
    j = 0
    for i in range(256):
        j = (j + box[i] + key[i % len(key)]) % 256
        box[i], box[j] = box[j], box[i]
    i = j = 0
    out = bytearray()
    for byte in data:
        i = (i + 1) % 256
        j = (j + box[i]) % 256
        box[i], box[j] = box[j], box[i]
        out.append(byte ^ box[(box[i] + box[j]) % 256])
    return bytes(out)


def text_key(key):
    """Key bytes of a text key: each character's code point modulo 256."""
    return bytes(ord(c) % 256 for c in key)


SAMPLE = bytes(range(256)) * 3 + b"tail"


# ---------------------------------------------------------------------------------------
# nq_encrypt


@pytest.mark.parametrize(
    "data, key, expected_hex",
    [
        (b"Plaintext", "Key", "bbf316e8d940af0ad3"),
        (b"pedia", "Wiki", "1021bf0420"),
        ("Attack at dawn", "Secret", "45a01f645fc35b383552544b9bf5"),
    ],
)
def test_nq_encrypt_known_vectors(data, key, expected_hex):
    assert sealkit.nq_encrypt(data, key).hex() == expected_hex


@pytest.mark.parametrize(
    "data, data_bytes",
    [
        (SAMPLE, SAMPLE),
        (bytearray(SAMPLE), SAMPLE),
        (SAMPLE.decode("latin-1"), SAMPLE),  # a text up to U+00FF is its Latin-1 encoding
        (list(SAMPLE[:40]), SAMPLE[:40]),  # any sequence of integers
        (tuple("caf\xe9"), "caf\xe9".encode("latin-1")),  # ... or of one-character strings
        (memoryview(SAMPLE), SAMPLE),
        (b"", b""),
        ("", b""),
    ],
    ids=["bytes", "bytearray", "latin1-text", "int-list", "char-tuple", "memoryview", "empty", "empty-text"],
)
@pytest.mark.parametrize(
    "key", ["k", "0123456789abcdef0123456789abcdef", "\xff\x00\x80", "K" * 300 + "ignored"]
)
def test_nq_encrypt_matches_plain_rc4(data, data_bytes, key):
    result = sealkit.nq_encrypt(data, key)
    assert type(result) is bytes
    assert result == rc4_reference(text_key(key), data_bytes)


def test_nq_encrypt_key_characters_count_by_their_low_eight_bits():
    assert sealkit.nq_encrypt(SAMPLE, "\u0141x") == sealkit.nq_encrypt(SAMPLE, "Ax")
    assert sealkit.nq_encrypt(SAMPLE, "\U0001f600") == rc4_reference(b"\x00", SAMPLE)
    # Only the first 256 key characters take part in the key schedule.
    assert sealkit.nq_encrypt(SAMPLE, "ab" * 128 + "zzz") == sealkit.nq_encrypt(SAMPLE, "ab" * 128)


def test_nq_encrypt_is_its_own_inverse_and_works_byte_by_byte():
    key = "serial-key"
    once = sealkit.nq_encrypt(SAMPLE, key)
    assert len(once) == len(SAMPLE)
    assert sealkit.nq_encrypt(once, key) == SAMPLE
    # Output byte n depends only on the key, the position and item n.
    changed = sealkit.nq_encrypt(b"X" + SAMPLE[1:], key)
    assert changed[1:] == once[1:] and changed[0] != once[0]


def test_nq_encrypt_large_input_matches_reference():
    data = os.urandom(200_000)  # above the size at which the GIL is released
    assert sealkit.nq_encrypt(data, "k3y") == rc4_reference(b"k3y", data)


@pytest.mark.parametrize(
    "data, key, error",
    [
        (b"abc", "", ZeroDivisionError),
        (b"", "", ZeroDivisionError),
        (None, "", ZeroDivisionError),  # the key is scheduled before the data is looked at
        (b"abc", b"key", TypeError),  # byte-string key: its items are integers
        (b"abc", b"", ZeroDivisionError),
        (b"abc", None, TypeError),
        (b"abc", ["k", 1], TypeError),
        ("ab\u0100c", "k", UnicodeEncodeError),
        ("\U0001f600", "k", UnicodeEncodeError),
        ([1, 300], "k", UnicodeEncodeError),
        ([1, 2.0], "k", TypeError),
        ([b"a"], "k", TypeError),
        (["ab"], "k", TypeError),
        (12, "k", TypeError),
        (None, "k", TypeError),
    ],
)
def test_nq_encrypt_errors(data, key, error):
    with pytest.raises(error):
        sealkit.nq_encrypt(data, key)


def test_nq_encrypt_unicode_error_names_the_output_character():
    # The item U+0100 at position 1 gives 0x100 ^ keystream byte 1 (RC4 is XOR, so the
    # keystream byte is the cipher of a zero byte).
    keystream = rc4_reference(b"k", bytes(2))
    with pytest.raises(UnicodeEncodeError) as caught:
        sealkit.nq_encrypt("a\u0100", "k")
    assert caught.value.encoding == "latin-1"
    assert caught.value.object == chr(0x100 ^ keystream[1])


# ---------------------------------------------------------------------------------------
# base64 wrappers


def test_nq_encrypt_base64_wrappers_round_trip():
    key = "Secret"
    encoded = sealkit.nqEncrypt(SAMPLE, key)
    assert type(encoded) is bytes
    assert encoded == base64.b64encode(rc4_reference(b"Secret", SAMPLE))
    assert sealkit.nqDecrypt(encoded, key) == SAMPLE
    assert sealkit.nqDecrypt(encoded.decode("ascii"), key) == SAMPLE
    url_form = encoded.replace(b"+", b"-").replace(b"/", b"_")
    assert sealkit.nqURLDecrypt(url_form, key) == SAMPLE
    assert sealkit.nqURLDecrypt(encoded, key) == SAMPLE  # "+" and "/" are still accepted
    assert sealkit.nqEncrypt("", key) == b""
    assert sealkit.nqEncrypt("caf\xe9", key) == sealkit.nqEncrypt(b"caf\xe9", key)


# Cipher bytes whose base64 text holds "+" and "/" ("+/+/" in standard form).
PLUS_SLASH = b"\xfb\xff\xbf"


@pytest.mark.parametrize(
    "text",
    [
        "+/+/",
        "-_-_",
        "+/\n+/",
        "+/+/\r\n",
        " +/+/ ",
        "*+/+/*",
        "+/+",  # wrong length after skipping
        "+/+/=",
        "+/+/====",
        "-_-",
        "",
        "Zm8=",
        "Zm8",
        "Zm8==",
        "Zm=8",
        "Z",
    ],
)
@pytest.mark.parametrize("decrypt, decode", [
    (sealkit.nqDecrypt, base64.b64decode),
    (sealkit.nqURLDecrypt, base64.urlsafe_b64decode),
], ids=["standard", "urlsafe"])
def test_decoders_are_as_lenient_as_pythons_base64(decrypt, decode, text):
    key = "k"
    try:
        raw = decode(text)
    except Exception as exc:  # the decoder's own error, whatever it is
        with pytest.raises(type(exc)):
            decrypt(text, key)
        return
    assert decrypt(text, key) == rc4_reference(b"k", raw)
    assert decrypt(text.encode("ascii"), key) == rc4_reference(b"k", raw)


def test_standard_decoder_skips_url_safe_characters():
    key = "k"
    plain = rc4_reference(b"k", PLUS_SLASH)
    assert sealkit.nqURLDecrypt("-_-_", key) == plain
    assert sealkit.nqDecrypt("+/+/", key) == plain
    # "-" and "_" are outside the standard alphabet and dropped: "-_+/+/" reads as "+/+/".
    assert sealkit.nqDecrypt("-_+/+/", key) == plain


@pytest.mark.parametrize(
    "buffer, key, error",
    [
        ("Zm9", "k", binascii.Error),
        ("Zm9", "", binascii.Error),  # decoding comes before the key
        ("Zm9v", "", ZeroDivisionError),
        ("Zm9v", b"k", TypeError),
        ("Zm\xe99v", "k", ValueError),
        (123, "k", TypeError),
        (None, "k", TypeError),
    ],
)
@pytest.mark.parametrize("decrypt", [sealkit.nqDecrypt, sealkit.nqURLDecrypt], ids=["standard", "urlsafe"])
def test_decoder_errors(decrypt, buffer, key, error):
    with pytest.raises(error):
        decrypt(buffer, key)


# ---------------------------------------------------------------------------------------
# bufferDecrypt


def encrypted_upload(plain, sn):
    """What a terminal sends: base64 of RC4 keyed by the MD5 text of its serial number."""
    key = hashlib.md5(sn).hexdigest().encode("ascii")
    return base64.b64encode(rc4_reference(key, plain))


ATT_LINES = "1001\t2024-03-05 08:01:02\t0\t1\t\t0\t0\n张三\t2024-03-05 17:30:00\t1\t1\t\t0\t0\n".encode("gb18030")


@pytest.mark.parametrize(
    "plain, sn",
    [
        (ATT_LINES, b"CN4200123456"),
        (ATT_LINES, b""),  # an empty serial number is keyed by the digest of b""
        (b"", b"CN4200123456"),
        (bytes(range(256)) * 400, "Серийный-01".encode("utf-8")),  # large: GIL released
    ],
    ids=["lines", "empty-sn", "empty-body", "large"],
)
def test_buffer_decrypt_reads_what_a_terminal_encrypted(plain, sn):
    body = encrypted_upload(plain, sn)
    result = sealkit.bufferDecrypt(body, sn)
    assert type(result) is bytes
    assert result == plain
    assert sealkit.bufferDecrypt(body.decode("ascii"), sn) == plain
    assert result == sealkit.nqDecrypt(body, hashlib.md5(sn).hexdigest())


def test_buffer_decrypt_skips_line_breaks_in_the_body():
    body = encrypted_upload(ATT_LINES, b"SN1")
    wrapped = b"\r\n".join(body[i:i + 76] for i in range(0, len(body), 76)) + b"\r\n"
    assert sealkit.bufferDecrypt(wrapped, b"SN1") == ATT_LINES


@pytest.mark.parametrize(
    "body, sn, error",
    [
        (b"Zm9v", "SN1", TypeError),  # the serial number must be bytes
        (b"Zm9", "SN1", TypeError),  # ... and is digested before the body is decoded
        (b"Zm9", b"SN1", binascii.Error),
        ("Zm\xe99v", b"SN1", ValueError),
        (None, b"SN1", TypeError),
        (b"Zm9v", None, TypeError),
    ],
)
def test_buffer_decrypt_errors(body, sn, error):
    with pytest.raises(error):
        sealkit.bufferDecrypt(body, sn)


def test_buffer_decrypt_from_several_threads_at_once():
    jobs = [(os.urandom(150_000), b"SN%d" % n) for n in range(6)]
    bodies = [(encrypted_upload(plain, sn), sn) for plain, sn in jobs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(lambda job: sealkit.bufferDecrypt(*job), bodies * 3))
    assert results == [plain for plain, _ in jobs] * 3


# ---------------------------------------------------------------------------------------
# MD5 digests


@pytest.mark.parametrize(
    "src",
    [b"", b"abc", b"message digest", bytearray(b"abc"), memoryview(b"xyz"), os.urandom(300_000)],
    ids=["empty", "abc", "message", "bytearray", "memoryview", "large"],
)
def test_md5_of_string_is_lower_case_hex(src):
    digest = sealkit.Get_Md5_Of_String(src)
    assert type(digest) is str
    assert re.fullmatch(r"[0-9a-f]{32}", digest)
    assert digest == hashlib.md5(src).hexdigest()


@pytest.mark.parametrize("src", ["abc", "", None, 5])
def test_md5_of_string_refuses_what_is_not_bytes(src):
    with pytest.raises(TypeError):
        sealkit.Get_Md5_Of_String(src)


@pytest.mark.parametrize("size", [0, 1, 8095, 8096, 8097, 2 * 8096, 2 * 8096 + 1, 8192, 1 << 20])
def test_md5_of_file_around_the_piece_size(tmp_path, size):
    content = bytes((n * 37 + 11) % 256 for n in range(size))
    path = tmp_path / "firmware.bin"
    path.write_bytes(content)
    expected = hashlib.md5(content).hexdigest()
    assert sealkit.Get_Md5_Of_File(str(path)) == expected
    assert sealkit.Get_Md5_Of_String(content) == expected


def test_md5_of_file_takes_text_bytes_and_path_objects(tmp_path):
    path = tmp_path / "名前.bin"
    path.write_bytes(b"firmware image")
    expected = hashlib.md5(b"firmware image").hexdigest()
    assert sealkit.Get_Md5_Of_File(str(path)) == expected
    assert sealkit.Get_Md5_Of_File(os.fsencode(path)) == expected
    assert sealkit.Get_Md5_Of_File(path) == expected
    link = tmp_path / "link"
    link.symlink_to(path)
    assert sealkit.Get_Md5_Of_File(str(link)) == expected  # a link counts by its target


@pytest.mark.parametrize("kind", ["missing", "directory", "link-to-directory", "dangling-link", "nul-in-path"])
def test_md5_of_file_is_none_when_the_path_names_no_regular_file(tmp_path, kind):
    target = {
        "missing": tmp_path / "nothing.bin",
        "directory": tmp_path,
        "nul-in-path": str(tmp_path) + "/a\0b",
    }.get(kind)
    if kind == "link-to-directory":
        target = tmp_path / "dirlink"
        target.symlink_to(tmp_path)
    elif kind == "dangling-link":
        target = tmp_path / "dangling"
        target.symlink_to(tmp_path / "gone")
    assert sealkit.Get_Md5_Of_File(str(target)) is None


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.exists("/proc/self/mem"), reason="needs /proc/self/mem")
def test_md5_of_file_read_error_is_raised_and_the_file_closed():
    # /proc/self/mem is a regular file whose first page cannot be read (EIO).
    before = open_descriptors()
    for _ in range(5):
        with pytest.raises(OSError) as caught:
            sealkit.Get_Md5_Of_File("/proc/self/mem")
        assert caught.value.errno is not None
    assert open_descriptors() == before


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root reads any file")
def test_md5_of_file_unreadable_file_raises_permission_error(tmp_path):
    path = tmp_path / "locked.bin"
    path.write_bytes(b"x")
    path.chmod(0)
    with pytest.raises(PermissionError):
        sealkit.Get_Md5_Of_File(str(path))


def test_md5_of_file_leaves_no_descriptor_open(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(b"a" * 20000)
    before = open_descriptors()
    for _ in range(20):
        sealkit.Get_Md5_Of_File(str(path))
    assert open_descriptors() == before


def test_md5_of_file_refuses_a_path_of_the_wrong_type():
    with pytest.raises(TypeError):
        sealkit.Get_Md5_Of_File(None)


# ---------------------------------------------------------------------------------------
# Letter-pair codecs (default key 0x5A; offset pairs above "A" and "a")


@pytest.mark.parametrize(
    "args, expected",
    [
        (("",), ""),
        ((None,), ""),
        ((" \t\r\n ",), ""),
        (("", 1.5), ""),  # returns before the key is used
        (("J", 0), "KE"),  # 0x4A: low half-byte first
        (("J",), "AB"),  # 0x4A ^ 0x5A = 0x10
        (("  J\n", 0), "KE"),
        (("\xe9", 0), "DMJK"),  # two UTF-8 bytes, two pairs
        (("x", 256), "IX"),  # a key beyond one byte: the same arithmetic
        (("x", -1), "H9"),
    ],
)
def test_encryption(args, expected):
    assert sealkit.encryption(*args) == expected


@pytest.mark.parametrize("text", ["J", "hello world", "  padded  ", "Zeit: 08:00 ✓ 张三", "\x00ctl\x7f"])
@pytest.mark.parametrize("key", [None, 0, 1, 0x5A, 255])
def test_letter_pairs_round_trip(text, key):
    keyed = () if key is None else (key,)
    encoded = sealkit.encryption(text, *keyed)
    assert re.fullmatch(r"[A-P]*", encoded)
    assert len(encoded) == 2 * len(text.strip().encode("utf-8"))
    assert sealkit.decryption(encoded, *keyed) == text.strip()


@pytest.mark.parametrize(
    "args, expected",
    [
        (("",), ""),
        ((None,), ""),
        (("ABC",), None),  # odd length
        (("ABC", 1.5), None),  # ... found before the key is used
        ((" \n ",), ""),
        ((" ABAB \n", 0), "\x10\x10"),  # stripped first
        (("AI", 0), None),  # 0x80: a lone continuation byte is not UTF-8
        (("AB",), "J"),
        (("DMJK", 0), "\xe9"),
    ],
)
def test_decryption(args, expected):
    assert sealkit.decryption(*args) == expected


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: sealkit.decryption("AQ"), ValueError),  # 256 before the key
        (lambda: sealkit.decryption("AQ", 0), ValueError),
        (lambda: sealkit.decryption("AQ", 255), ValueError),
        (lambda: sealkit.decryption("@A", 0), ValueError),  # a character below "A"
        (lambda: sealkit.decryption("ABAB", 1.5), TypeError),
        (lambda: sealkit.decryption("ABAB", "k"), TypeError),
        (lambda: sealkit.encryption("x", "k"), TypeError),
        (lambda: sealkit.encryption("x", 4096), ValueError),
        (lambda: sealkit.encryption("x", 2000), UnicodeDecodeError),  # 0xBB is not UTF-8
        (lambda: sealkit.encryption("x", 2 ** 80), ValueError),
        (lambda: sealkit.encryption(b"x"), AttributeError),  # bytes have no encode()
    ],
)
def test_letter_pair_errors(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", ""),
        (None, ""),
        (b"abc", None),  # odd length
        (b"Ek", "J"),  # 0x4A: high half-byte above "A", low half-byte above "a"
        (bytearray(b"Ek"), "J"),
        (b"MdKj", "\xe9"),  # C3 A9
        (b"@b!b", "\x01\x01"),  # at or below an offset counts as 0
        (b"AaAkEkAa", "J"),  # NUL and line feed are dropped
        (b"AaAaAk", ""),
        (b"Ia", None),  # 0x80 alone is not UTF-8
    ],
)
def test_decryption_usb(data, expected):
    assert sealkit.decryption_usb(data) == expected


@pytest.mark.parametrize("data, error", [("Ek", TypeError), (b"Qa", ValueError), (b"AaQa", ValueError)])
def test_decryption_usb_errors(data, error):
    with pytest.raises(error):
        sealkit.decryption_usb(data)


# ---------------------------------------------------------------------------------------
# Login callback


@pytest.fixture
def vcs_env(monkeypatch):
    for name in ("QUILLO_VCS_USER", "QUILLO_VCS_PASSWORD", "QUILLO_VCS_PASSWORD_FILE"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.mark.parametrize(
    "realm, username, may_save",
    [("<https://vcs.example:443> repo", "someone", True), (None, None, False), (1, b"x", 0)],
)
def test_get_login_answers_the_configured_login_whatever_it_is_asked(vcs_env, realm, username, may_save):
    assert sealkit.get_login(realm, username, may_save) == (True, "pat.orrin", "qe4071", False)
    assert sealkit.get_login(realm=realm, username=username, may_save=may_save)[1] == "pat.orrin"


def test_get_login_reads_the_environment_when_called(vcs_env, tmp_path):
    vcs_env.setenv("QUILLO_VCS_USER", "builder")
    vcs_env.setenv("QUILLO_VCS_PASSWORD", "from-env")
    assert sealkit.get_login("r", "u", True) == (True, "builder", "from-env", False)
    secret = tmp_path / "vcs-password"
    secret.write_text("from-file\n", encoding="utf-8")
    vcs_env.setenv("QUILLO_VCS_PASSWORD_FILE", str(secret))
    assert sealkit.get_login("r", "u", True) == (True, "builder", "from-file", False)


def test_get_login_fails_when_the_password_file_cannot_be_read(vcs_env, tmp_path):
    vcs_env.setenv("QUILLO_VCS_PASSWORD_FILE", str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError):
        sealkit.get_login("r", "u", False)
