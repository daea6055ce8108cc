"""An independent reader of the multi-version logical log, for tests.

Written from the file format alone (no engine code): the 56-byte header,
"MVTX" and "MVEX" frames chained by CRC-32C from the salt, operations,
extension records, the portable payload, sealed chunks and SQLite records.
It walks a whole file and stops at the first frame that is cut short or
fails a check, as the engine's readers do. Sealed payloads are opened when
a key is given and the cipher is one that the `cryptography` package
offers (AES-GCM); otherwise only their geometry and the chain are checked.
"""

import struct

CHUNK = 32768
HEADER_SIZE = 56
NONCE_BYTES = {
    "aes128gcm": 12, "aes256gcm": 12, "aegis256": 32, "aegis128l": 16, "aegis128x2": 16,
    "aegis128x4": 16, "aegis256x2": 32, "aegis256x4": 32,
}
TAG_BYTES = 16


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _crc_table()


def crc32c(data, crc=0):
    """CRC-32C of `data` continued from the CRC-32C `crc` of what came before."""
    c = crc ^ 0xFFFFFFFF
    for b in data:
        c = _TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


class Invalid(Exception):
    """A header or frame that fails a check."""


def sqlite_varint(b, pos):
    """(value, new position); most significant group first, nine bytes at most."""
    v = 0
    for i in range(8):
        if pos + i >= len(b):
            raise Invalid("varint runs past the end")
        x = b[pos + i]
        v = (v << 7) | (x & 0x7F)
        if not x & 0x80:
            return v, pos + i + 1
    if pos + 8 >= len(b):
        raise Invalid("varint runs past the end")
    v = (v << 8) | b[pos + 8]
    if v < 1 << 56:
        raise Invalid("nine-byte varint below 2^56")
    return v, pos + 9


def proto_varint(b, pos):
    """(value, new position); least significant group first."""
    v = shift = 0
    while True:
        if pos >= len(b):
            raise Invalid("protobuf varint runs past the end")
        x = b[pos]
        pos += 1
        v |= (x & 0x7F) << shift
        if not x & 0x80:
            if v >= 1 << 64:
                raise Invalid("protobuf varint beyond 64 bits")
            return v, pos
        shift += 7
        if shift >= 70:
            raise Invalid("protobuf varint too long")


def proto_fields(b):
    """[(field, value)] of a message: ints for wire type 0, bytes for 2."""
    out, pos = [], 0
    while pos < len(b):
        key, pos = proto_varint(b, pos)
        field, wire = key >> 3, key & 7
        if wire == 0:
            v, pos = proto_varint(b, pos)
        elif wire == 2:
            n, pos = proto_varint(b, pos)
            if pos + n > len(b):
                raise Invalid("length-delimited field past the end")
            v, pos = bytes(b[pos:pos + n]), pos + n
        else:
            raise Invalid("wire type %d" % wire)
        out.append((field, v))
    return out


def unzigzag(v):
    return (v >> 1) ^ -(v & 1)


def signed64(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def record_values(b):
    """The values of a SQLite record: None, int, float, str or bytes."""
    hdr_len, pos = sqlite_varint(b, 0)
    types = []
    while pos < hdr_len:
        t, pos = sqlite_varint(b, pos)
        types.append(t)
    body, out = hdr_len, []
    sizes = {0: 0, 1: 1, 2: 2, 3: 3, 4: 4, 5: 6, 6: 8, 7: 8, 8: 0, 9: 0}
    for t in types:
        n = sizes[t] if t < 12 else (t - 12) // 2
        raw = b[body:body + n]
        if len(raw) != n:
            raise Invalid("record body too short")
        body += n
        if t == 0:
            out.append(None)
        elif 1 <= t <= 6:
            out.append(int.from_bytes(raw, "big", signed=True))
        elif t == 7:
            out.append(struct.unpack(">d", raw)[0])
        elif t in (8, 9):
            out.append(t - 8)
        elif t >= 12:
            out.append(bytes(raw) if t % 2 == 0 else raw.decode("utf-8"))
        else:
            raise Invalid("reserved serial type")
    return out


def parse_header(b):
    """The header's fields, None for an empty log; Invalid when it fails a check."""
    if len(b) < HEADER_SIZE or not any(b[:HEADER_SIZE]):
        return None
    h = b[:HEADER_SIZE]
    if h[:4] != b"2RVQ":
        raise Invalid("magic")
    version, flags, length = h[4], h[5], struct.unpack_from("<H", h, 6)[0]
    if version not in (2, 3) or flags > 1 or length != HEADER_SIZE:
        raise Invalid("version, flags or length")
    stored = struct.unpack_from("<I", h, 52)[0]
    if crc32c(h[:52] + b"\0\0\0\0") != stored:
        raise Invalid("header checksum")
    if any(h[16:52]):
        raise Invalid("reserved bytes")
    salt = struct.unpack_from("<Q", h, 8)[0]
    return {"version": version, "flags": flags, "salt": salt, "checksum": stored}


def sealed_size(p, nonce):
    if p == 0:
        return 0
    n = (p + CHUNK - 1) // CHUNK
    return (n - 1) * (CHUNK + TAG_BYTES + nonce) + (p - (n - 1) * CHUNK) + TAG_BYTES + nonce


def open_chunks(sealed, p, salt, op_count, commit_ts, cipher, key):
    """The plaintext of a sealed payload, or None when it cannot be opened here."""
    if not cipher.startswith("aes"):
        return None
    try:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    except ImportError:
        return None
    aead, nonce, out, pos = AESGCM(key), NONCE_BYTES[cipher], b"", 0
    n = (p + CHUNK - 1) // CHUNK
    for i in range(n):
        length = min(CHUNK, p - i * CHUNK)
        ct = sealed[pos:pos + length + TAG_BYTES]
        nc = sealed[pos + length + TAG_BYTES:pos + length + TAG_BYTES + nonce]
        ad = struct.pack("<QQIQI", salt, p if i == n - 1 else 0, op_count, commit_ts, i)
        try:
            out += aead.decrypt(nc, ct, ad)
        except Exception as e:  # InvalidTag
            raise Invalid("chunk %d does not open: %r" % (i, e))
        pos += length + TAG_BYTES + nonce
    return out


def parse_ops(b, op_count, commit_ts):
    ops, pos = [], 0
    for _ in range(op_count):
        if pos + 6 > len(b):
            raise Invalid("operation head past the payload")
        tag, flags, table_id = b[pos], b[pos + 1], struct.unpack_from("<i", b, pos + 2)[0]
        if tag > 4 or (tag == 4 and (flags or table_id)) or (tag < 4 and (flags > 3 or table_id >= 0)):
            raise Invalid("operation tag, flags or table id")
        n, p = sqlite_varint(b, pos + 6)
        payload, p = bytes(b[p:p + n]), p + n
        ext = b""
        if flags & 2:
            e, p = sqlite_varint(b, p)
            ext, p = bytes(b[p:p + e]), p + e
        if p > len(b):
            raise Invalid("operation past the payload")
        pos = p
        op = {"tag": tag, "commit_ts": commit_ts}
        if tag == 4:
            if len(payload) != 100 or payload[:16] != b"SQLite format 3\0":
                raise Invalid("header operation")
            op["header"] = payload
        else:
            op["table_id"], op["btree_resident"] = table_id, bool(flags & 1)
            if tag in (0, 1):
                rowid, r = sqlite_varint(payload, 0)
                op["rowid"], op["record"] = signed64(rowid), payload[r:]
                if tag == 1:
                    op["pk_record"] = b""
                    for field, v in proto_fields(ext) if ext else []:
                        if field == 1 and not op["record"]:
                            op["record"] = v
                        elif field == 2:
                            op["pk_record"] = v
                        elif field == 3:
                            op["ext_rowid"] = unzigzag(v)
            else:
                op["key_record"] = payload
        ops.append(op)
    if pos != len(b):
        raise Invalid("bytes after the operations")
    return ops


def parse_portable(data):
    """The portable payload: end offset, commit timestamp, strings, maps, metadata."""
    n, pos = proto_varint(data, 0)
    if pos + n != len(data):
        raise Invalid("portable message length")
    fields = proto_fields(data[pos:])
    if len(fields) < 2 or fields[0][0] != 1 or fields[1][0] != 2:
        raise Invalid("portable message must start with fields 1 and 2")
    out = {"end_offset": fields[0][1], "commit_ts": fields[1][1], "strings": [], "object_maps": [], "metadata": []}
    for field, v in fields[2:]:
        if field == 12:
            out["strings"].append(v.decode("utf-8"))
        elif field == 13:
            m = dict(proto_fields(v))
            out["object_maps"].append((unzigzag(m[1]), m[2]))
        elif field == 14:
            m = dict(proto_fields(v))
            out["metadata"].append((m[1], m[2]))
    return out


def parse_frame(b, pos, header, crc, cipher=None, key=None):
    """(frame, end position); None when the bytes end inside it; Invalid otherwise."""
    if len(b) - pos < 24:
        return None
    marker = bytes(b[pos:pos + 4])
    if marker == b"MVEX" and header["version"] == 3:
        head = 40
    elif marker == b"MVTX":
        head = 24
    else:
        raise Invalid("marker %r" % marker)
    if len(b) - pos < head:
        return None
    payload_size, op_count, commit_ts = struct.unpack_from("<QIQ", b, pos + 4)
    ext_len = ext_count = ext_flags = 0
    if head == 40:
        ext_len, ext_count, ext_flags = struct.unpack_from("<QII", b, pos + 24)
        if ext_flags > 1 or (ext_len == 0 and ext_count) or (ext_len and not ext_flags & 1):
            raise Invalid("extension fields")
    p = ext_len + payload_size
    stored = sealed_size(p, NONCE_BYTES[cipher]) if cipher else p
    end = pos + head + stored + 8
    if end > len(b):
        return None
    body = b[pos:pos + head + stored]
    checksum = crc32c(body, crc)
    if struct.unpack_from("<I", b, pos + head + stored)[0] != checksum or b[end - 4:end] != b"MVTE":
        raise Invalid("checksum or end marker")
    frame = {"marker": marker.decode(), "payload_size": payload_size, "op_count": op_count,
             "commit_ts": commit_ts, "checksum": checksum, "start": pos, "end": end, "ops": None, "portable": None}
    plain = body[head:]
    if cipher:
        plain = open_chunks(plain, p, header["salt"], op_count, commit_ts, cipher, key) if key else None
        if plain is None:
            return frame, end
    ext, q, portable = plain[:ext_len], 0, []
    for _ in range(ext_count):
        if q + 8 > len(ext):
            raise Invalid("extension record header")
        kind, flags, n = struct.unpack_from("<HHI", ext, q)
        if flags or q + 8 + n > len(ext):
            raise Invalid("extension record")
        if kind == 1:
            portable.append(parse_portable(ext[q + 8:q + 8 + n]))
        q += 8 + n
    if q != len(ext):
        raise Invalid("bytes after the extension records")
    frame["portable"] = portable[0] if portable else None
    frame["ops"] = parse_ops(plain[ext_len:], op_count, commit_ts)
    return frame, end


def read_log(b, cipher=None, key=None):
    """Walks a whole log file: header, frames, and where the log ends."""
    out = {"header": None, "frames": [], "last_valid_offset": 0, "running_crc": 0, "end": "end of file"}
    try:
        header = parse_header(b)
    except Invalid as e:
        out.update(last_valid_offset=HEADER_SIZE, end="invalid header: %s" % e)
        return out
    if header is None:
        out["end"] = "no header"
        return out
    out["header"] = header
    pos, crc = HEADER_SIZE, crc32c(struct.pack("<Q", header["salt"]))
    out.update(last_valid_offset=pos, running_crc=crc)
    while pos < len(b):
        try:
            got = parse_frame(b, pos, header, crc, cipher, key)
        except Invalid as e:
            out["end"] = "invalid frame: %s" % e
            return out
        if got is None:
            out["end"] = "incomplete frame"
            return out
        frame, pos = got
        crc = frame["checksum"]
        out["frames"].append(frame)
        out.update(last_valid_offset=pos, running_crc=crc)
    return out
