#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into tests/fuzz/corpus/NAME.

The files are committed; run this again after changing it (it replaces the
seeds it makes and leaves any other file, such as a regression seed, alone).
Each seed is small: libFuzzer mutates from them, and the suite replays them.
"""
import hashlib
import json
import pathlib
import struct
import zlib

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

# The public halves of fuzz_keys.cpp's keys: private key n is the byte n + 1 repeated.
KEYS = [
    "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c",
    "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394",
    "ed4928c628d1c2c6eae90338905995612959273a5c63f93636c14614ac8737d1",
    "ca93ac1705187071d67b83c7ff0efe8108e8ec4530575d7726879333dbdabe7c",
]
SEPARATOR = "\n--\n"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    (folder / name).write_bytes(data)


def sha(data):
    return hashlib.sha256(data).hexdigest()


# ZIP archives, written by hand so that every field can be set.
def zip_archive(members, comment=b"", zip64=False):
    """members: dicts with name (bytes), data, and optional method, flags,
    extra, attr (external attributes), system (made by), crc, size."""
    local, central = b"", b""
    for m in members:
        data = m.get("data", b"")
        method = m.get("method", 0)
        stored = zlib.compress(data, 9)[2:-4] if method == 8 else data
        crc = m.get("crc", zlib.crc32(data))
        size = m.get("size", len(data))
        flags = m.get("flags", 0)
        extra = m.get("extra", b"")
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, len(stored), size,
                             len(m["name"]), 0) + m["name"] + stored
        version_made = (m.get("system", 3) << 8) | 20
        if zip64:
            extra = struct.pack("<HHQQQ", 1, 24, size, len(stored), offset) + extra
            sizes = (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
        else:
            sizes = (len(stored), size, offset)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version_made, 20, flags, method, 0, 0x21, crc,
                               sizes[0], sizes[1], len(m["name"]), len(extra), 0, 0, 0, m.get("attr", 0o100644 << 16),
                               sizes[2]) + m["name"] + extra
    count = len(members)
    if not zip64:
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(local), len(comment))
        return local + central + end + comment
    record_at = len(local) + len(central)
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central), len(local))
    locator = struct.pack("<IIQI", 0x07064B50, 0, record_at, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, len(comment))
    return local + central + record + locator + end + comment


def unicode_path_extra(stored_name, unicode_name):
    body = b"\x01" + struct.pack("<I", zlib.crc32(stored_name)) + unicode_name
    return struct.pack("<HH", 0x7075, len(body)) + body


def zip_seeds():
    text = b"Velmora " * 40
    write("zip_archive", "stored.zip", zip_archive([{"name": b"a.txt", "data": b"hello\n"}]))
    write("zip_archive", "deflated.zip", zip_archive([
        {"name": b"bin/", "attr": 0o040755 << 16},
        {"name": b"bin/run", "data": text, "method": 8, "attr": 0o100755 << 16},
        {"name": b"_internal/data.bin", "data": bytes(range(256)), "method": 8},
        {"name": b"empty.txt", "data": b""},
    ]))
    write("zip_archive", "names.zip", zip_archive([
        {"name": "中文/说明.txt".encode(), "data": b"x", "flags": 0x0800},
        {"name": b"caf\x82.txt", "data": b"cp437", "system": 0},
        {"name": b"old.txt", "data": b"u", "extra": unicode_path_extra(b"old.txt", "新.txt".encode())},
        {"name": b"nul\x00tail.txt", "data": b"n"},
    ]))
    write("zip_archive", "traversal.zip", zip_archive([
        {"name": b"../escape.txt", "data": b"1"},
        {"name": b"/absolute.txt", "data": b"2"},
        {"name": b"C:\\windows\\drive.txt", "data": b"3"},
        {"name": b"a/../../up.txt", "data": b"4"},
        {"name": b"\\\\server\\share\\unc.txt", "data": b"5"},
        {"name": b"./dot/./x.txt", "data": b"6"},
    ]))
    write("zip_archive", "link.zip", zip_archive([
        {"name": b"link", "data": b"/etc/passwd", "attr": 0o120777 << 16},
        {"name": b"link/through.txt", "data": b"t"},
    ]))
    write("zip_archive", "collision.zip", zip_archive([
        {"name": b"same", "data": b"file"},
        {"name": b"same/inner.txt", "data": b"dir"},
        {"name": b"Same", "data": b"case"},
        {"name": b"same", "data": b"again"},
    ]))
    write("zip_archive", "zip64.zip", zip_archive([{"name": b"big.txt", "data": text, "method": 8}], zip64=True))
    write("zip_archive", "comment.zip", zip_archive([{"name": b"c.txt", "data": b"c"}], comment=b"a comment"))
    write("zip_archive", "empty.zip", zip_archive([]))
    # Extraction stops at the first damaged member: one archive each.
    write("zip_archive", "bad_crc.zip", zip_archive([{"name": b"crc.txt", "data": b"wrong crc", "crc": 1}]))
    write("zip_archive", "past_size.zip", zip_archive([{"name": b"s.txt", "data": text, "method": 8, "size": 10}]))
    write("zip_archive", "short_data.zip", zip_archive([{"name": b"l.txt", "data": b"abc", "size": 100}]))
    write("zip_archive", "unsupported.zip", zip_archive([
        {"name": b"bzip2.txt", "data": b"m", "method": 12},
        {"name": b"locked.txt", "data": b"e", "flags": 1},
    ]))


# Delta packages: the index, and whole packages with their zstd frames.
def zstd_raw_frame(data):
    """A zstd frame of one raw block: no compression library needed."""
    assert len(data) < 128 * 1024
    return (struct.pack("<IB", 0xFD2FB528, 0xA0) + struct.pack("<I", len(data)) +
            struct.pack("<I", 1 | (len(data) << 3))[:3] + data)


def delta_index(files, from_version="1.0.0", to_version="1.1.0"):
    return json.dumps({"from_version": from_version, "to_version": to_version, "files": files},
                      separators=(",", ":"), ensure_ascii=False)


def delta_package(index_text, data):
    text = index_text.encode()
    frame = zstd_raw_frame(text)
    return b"VMDELTA1" + struct.pack("<QQ", len(frame), len(text)) + frame + data


def delta_seeds():
    new = b"new file\n"
    changed = b"changed content\n"
    segment = zstd_raw_frame(changed)
    files = [
        {"path": "new.txt", "size": len(new), "mode": "0644", "new_sha256": sha(new),
         "segments": [{"size": len(new), "method": "raw", "data": len(new)}]},
        {"path": "_internal/lib.dll", "size": len(changed), "mode": "0755", "new_sha256": sha(changed),
         "old_sha256": sha(b"old content\n"),
         "segments": [{"size": len(changed), "method": "zstd", "data": len(segment), "ref": [0, 12],
                       "sha256": sha(changed)}]},
    ]
    index = delta_index(files)
    write("delta_package", "index.json", index)
    write("delta_package", "package.vdelta", delta_package(index, new + segment))
    two = [{"size": 4, "method": "raw", "data": 4, "sha256": sha(b"1234")},
           {"size": 5, "method": "raw", "data": 5, "sha256": sha(b"56789")}]
    write("delta_package", "segments.json", delta_index([
        {"path": "a/b/c.bin", "size": 9, "mode": "0644", "new_sha256": sha(b"123456789"), "segments": two},
        {"path": "empty", "size": 0, "mode": "0644", "new_sha256": sha(b""), "segments": []},
    ]))
    write("delta_package", "unusable.json", delta_index([
        {"path": "../escape", "size": 0, "mode": "0644", "new_sha256": sha(b""), "segments": []},
    ]))
    write("delta_package", "short.vdelta", delta_package(index, new))


# Signed release documents: header value, document, kept state, rotations (signed_release_fuzz.cpp's parts).
def release_document(serial=7, expires="2031-01-01T00:00:00Z", **extra):
    document = {
        "type": "velmora-release", "serial": serial, "expires": expires, "latest_version": "1.1.0",
        "version": "1.1.0",
        "full": {"version": "1.1.0", "file": "Velmora-1.1.0.zip", "size": 1234, "sha256": sha(b"full")},
        "patches": [{
            "from_version": "1.0.0", "to_version": "1.1.0", "url": "/api/version/patch/patch-1.0.0-to-1.1.0.zip",
            "file": "patch-1.0.0-to-1.1.0.zip", "size": 200, "sha256": sha(b"patch"),
            "delta": {"url": "/api/version/patch/delta-1.0.0-to-1.1.0.vdelta", "size": 50, "sha256": sha(b"d")},
        }],
    }
    document.update(extra)
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def root_document(keys, threshold, version):
    return json.dumps({"type": "velmora-root", "version": version, "threshold": threshold,
                       "keys": [KEYS[k] for k in keys]}, indent=2) + "\n"


def timestamp_document(expires="2030-01-02T00:00:00Z", digest="@D"):
    return json.dumps({"type": "velmora-timestamp", "release_sha256": digest, "expires": expires}) + "\n"


def release_seeds():
    document = release_document()
    write("signed_release", "accepted.txt", "@0, @1" + SEPARATOR + document)
    write("signed_release", "older_than_kept.txt", "@0, @1" + SEPARATOR + document + SEPARATOR +
          '{"serial": 9, "rotations": [{"signed": "{}", "signatures": []}]}')
    write("signed_release", "rotated.txt", "@3" + SEPARATOR + document + SEPARATOR + SEPARATOR + SEPARATOR +
          "01\n" + root_document([1, 3], 1, 2) + SEPARATOR + "3\n" + root_document([3], 1, 3))
    # The timestamp part: signing keys on its first line; key 3 is the root's timestamp key.
    write("signed_release", "timestamp_fresh.txt", "@0, @1" + SEPARATOR + document + SEPARATOR + SEPARATOR +
          "3\n" + timestamp_document())
    write("signed_release", "timestamp_stale.txt", "@0, @1" + SEPARATOR + document + SEPARATOR + SEPARATOR +
          "3\n" + timestamp_document(expires="2029-12-31T23:59:59Z"))
    write("signed_release", "timestamp_of_another.txt", "@0, @1" + SEPARATOR + document + SEPARATOR + SEPARATOR +
          "3\n" + timestamp_document(digest=sha(b"another")))
    write("signed_release", "timestamp_by_release_key.txt", "@0, @1" + SEPARATOR + document + SEPARATOR +
          SEPARATOR + "0\n" + timestamp_document())
    write("signed_release", "timestamp_missing.txt", "@0, @1" + SEPARATOR + document + SEPARATOR + SEPARATOR +
          "none")
    write("signed_release", "short_of_signatures.txt", "@0,unknown=" + "A" * 86 + "==" + SEPARATOR + document)
    write("signed_release", "expired.txt",
          "@1 ,@2" + SEPARATOR + release_document(expires="2029-12-31T23:59:59Z"))
    write("signed_release", "records.txt", "@0,@2" + SEPARATOR + release_document(
        serial=0, full={"version": "2", "size": 1, "sha256": sha(b"")},
        patches=[7, {"size": 1}, {"file": 3, "size": 1, "sha256": sha(b"")},
                 {"size": 1, "sha256": sha(b""), "delta": {"url": "/d", "size": 0, "sha256": sha(b"")}}]))
    write("signed_release", "bad_full.txt", "@0,@2" + SEPARATOR + release_document(
        full={"version": 2, "size": 1, "sha256": "00"}))
    write("signed_release", "not_release.txt", "@0,@1" + SEPARATOR + root_document([0], 1, 1))
    write("signed_release", "bad_header.txt", "no equals sign" + SEPARATOR + document)
    # The state file keeps the newest root and the floor; a rotation starts a new floor.
    write("signed_release", "floor_of_older_root.txt", "@3" + SEPARATOR +
          release_document(serial=1, root_version=2) + SEPARATOR +
          json.dumps({"root": root_document([0, 1, 2], 2, 1),
                      "floor": {"root_version": 1, "serial": 18446744073709551615}}) + SEPARATOR + SEPARATOR +
          "01\n" + root_document([1, 3], 1, 2))
    write("signed_release", "root_version_ahead.txt", "@0,@1" + SEPARATOR +
          release_document(serial=1, root_version=5) + SEPARATOR +
          json.dumps({"root": root_document([0, 1], 1, 3), "floor": {"root_version": 3, "serial": 2}}))


# Root and rotation documents: root, envelope, signing keys, state file (trust_root_fuzz.cpp's parts;
# "@R" in the state file stands for the envelope with the added signatures).
def envelope(text, signatures=()):
    return json.dumps({"signed": text, "signatures": [{"keyid": k, "sig": s} for k, s in signatures]})


def trust_seeds():
    root = root_document([0, 1], 1, 1)
    rotation = root_document([1, 2], 2, 2)
    write("trust_root", "rotation.txt", root + SEPARATOR + envelope(rotation) + SEPARATOR + "012")
    write("trust_root", "rotation_short.txt", root + SEPARATOR + envelope(rotation) + SEPARATOR + "1")
    write("trust_root", "kept_state.txt", root + SEPARATOR + envelope(rotation) + SEPARATOR + "12" + SEPARATOR +
          '{"serial": 12, "rotations": [@R, {"signed": "{}", "signatures": []}]}')
    write("trust_root", "bad_roots.txt", json.dumps({"type": "velmora-root", "version": 1, "threshold": 3,
                                                      "keys": [KEYS[0], KEYS[0].upper()]}) + SEPARATOR +
          envelope("{}", [("34750f98bd59fcfc", "A" * 88)]) + SEPARATOR + SEPARATOR + "{\"serial\": -1}")
    write("trust_root", "wrong_version.txt", root + SEPARATOR + envelope(root_document([2], 1, 5)) + SEPARATOR + "02")
    write("trust_root", "kept_root.txt", root + SEPARATOR + envelope(rotation) + SEPARATOR + "12" + SEPARATOR +
          json.dumps({"root": rotation, "floor": {"root_version": 2, "serial": 4}}))
    stamped = json.loads(root_document([0, 1], 1, 1))
    stamped["timestamp"] = {"threshold": 1, "keys": [KEYS[3]]}
    stamped_rotation = json.loads(rotation)
    stamped_rotation["timestamp"] = {"threshold": 2, "keys": [KEYS[0], KEYS[3]]}
    write("trust_root", "timestamp_role.txt", json.dumps(stamped, indent=2) + "\n" + SEPARATOR +
          envelope(json.dumps(stamped_rotation)) + SEPARATOR + "012")


# The token file as the launcher saves it, and as it may be found.
def token_seeds():
    write("token_file", "saved.json", json.dumps({"token": "abc.def", "username": "用户", "password": "cGFzcw=="},
                                                 indent=2, ensure_ascii=False))
    write("token_file", "no_password.json", '{"token": "t", "username": null}')
    write("token_file", "other_types.json", '{"token": 12345, "username": ["u"], "password": {"x": 1}, "extra": 1}')
    write("token_file", "bom.json", b'\xef\xbb\xbf{"token": "t"}')
    write("token_file", "not_object.json", '["token"]')
    write("token_file", "bad_password.json", '{"token": "t", "password": "not base64!"}')
    # Deeper than the reader takes (a deep enough one overflowed the stack when written out).
    write("token_file", "nested_too_deep.json", '{"token": "t", "password": ' + "[" * 70 + "]" * 70 + "}")


if __name__ == "__main__":
    zip_seeds()
    delta_seeds()
    release_seeds()
    trust_seeds()
    token_seeds()
