"""Reads the UDF tree of an image (ECMA-167, OSTA UDF) and patches its file
identifiers for what the mastering tools never write: the hidden bit, and a
UDF name that differs from the Joliet one. Every patched descriptor gets its
tag checksum and CRC made right again, as a real writer would leave them.
Only what the test discs use is read: one type 1 partition, short or long
allocation descriptors or data in the ICB, no continuation extents."""

import struct

TAG_FID = 257
TAG_FE = 261
TAG_EFE = 266

HIDDEN = 0x01
DIRECTORY = 0x02
DELETED = 0x04
PARENT = 0x08


def crc_itu_t(data, crc=0):
    """CRC-ITU-T (polynomial 0x1021, initial 0), as ECMA-167 7.2.6 asks."""
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def fix_tag(buf, at, crc_length):
    """Sets the CRC over crc_length bytes after the 16-byte tag at `at`,
    then the tag checksum (bytes 0-3 and 5-15 summed)."""
    struct.pack_into("<HH", buf, at + 8, crc_itu_t(buf[at + 16:at + 16 + crc_length]), crc_length)
    buf[at + 4] = sum(buf[at:at + 4]) + sum(buf[at + 5:at + 16]) & 0xFF


def decode_name(raw):
    """A CS0 file identifier (compression id 8 or 16) as text."""
    if not raw:
        return ""
    if raw[0] == 16:
        return raw[1:].decode("utf-16-be", "replace")
    return raw[1:].decode("latin-1")


def encode_name(text):
    if all(ord(c) < 256 for c in text):
        return bytes([8]) + text.encode("latin-1")
    return bytes([16]) + text.encode("utf-16-be")


class Volume:
    def __init__(self, data, block=2048):
        self.data = data
        self.bs = block
        avdp = self.block(256)
        if struct.unpack_from("<H", avdp, 0)[0] != 2:
            raise ValueError("no anchor volume descriptor at block 256")
        length, location = struct.unpack_from("<II", avdp, 16)
        self.part_start = None
        fsd = None
        for n in range(length // self.bs):
            d = self.block(location + n)
            tag = struct.unpack_from("<H", d, 0)[0]
            if tag == 5:
                self.part_start = struct.unpack_from("<I", d, 188)[0]
            elif tag == 6:
                fsd = struct.unpack_from("<I", d, 248 + 4)[0]
            elif tag == 8:
                break
        root = self.block(self.part_start + fsd)[400:416]
        self.root = struct.unpack_from("<I", root, 4)[0]

    def block(self, n):
        return self.data[n * self.bs:(n + 1) * self.bs]

    def _directory(self, lbn):
        """(bytes of the directory, [(image offset, length)] they came from)."""
        return self.data_of(lbn)

    def content(self, record):
        """The bytes of the file a record names."""
        return self.data_of(record["icb"])[0]

    def data_of(self, lbn):
        """(bytes of the entry's data, [(image offset, length)] they came from)."""
        at = (self.part_start + lbn) * self.bs
        tag = struct.unpack_from("<H", self.data, at)[0]
        if tag == TAG_FE:
            l_ea, l_ad = struct.unpack_from("<II", self.data, at + 168)
            ads = at + 176 + l_ea
        elif tag == TAG_EFE:
            l_ea, l_ad = struct.unpack_from("<II", self.data, at + 208)
            ads = at + 216 + l_ea
        else:
            raise ValueError("no file entry at %d" % lbn)
        size = struct.unpack_from("<Q", self.data, at + 56)[0]
        kind = struct.unpack_from("<H", self.data, at + 34)[0] & 7
        pieces = []
        if kind == 3:
            pieces.append((ads, l_ad))
        else:
            step = 8 if kind == 0 else 16
            for p in range(ads, ads + l_ad, step):
                word, pos = struct.unpack_from("<II", self.data, p)
                if word & 0x3FFFFFFF == 0:
                    break
                pieces.append(((self.part_start + pos) * self.bs, word & 0x3FFFFFFF))
        blob = b"".join(self.data[o:o + n] for o, n in pieces)[:size]
        return blob, pieces

    def records(self):
        """Every file identifier: dicts with dir (the parent's path with a
        trailing slash), name, raw (CS0 bytes), flags, offset (in the image,
        when the identifier lies in one piece), length and icb (the entry's
        block in the partition)."""
        out = []
        todo = [(self.root, "")]
        seen = set()
        while todo:
            lbn, parent = todo.pop()
            if lbn in seen:
                continue
            seen.add(lbn)
            blob, pieces = self._directory(lbn)
            pos = 0
            while pos + 38 <= len(blob):
                l_fi = blob[pos + 19]
                l_iu = struct.unpack_from("<H", blob, pos + 36)[0]
                total = (38 + l_iu + l_fi + 3) & ~3
                flags = blob[pos + 18]
                raw = blob[pos + 38 + l_iu:pos + 38 + l_iu + l_fi]
                rec = {"dir": parent, "name": decode_name(raw), "raw": raw, "flags": flags,
                       "offset": self._image_offset(pieces, pos, total), "length": total,
                       "name_at": 38 + l_iu, "icb": struct.unpack_from("<I", blob, pos + 24)[0]}
                if not flags & (PARENT | DELETED):
                    out.append(rec)
                    if flags & DIRECTORY:
                        todo.append((rec["icb"], parent + rec["name"] + "/"))
                pos += total
        return out

    @staticmethod
    def _image_offset(pieces, pos, length):
        for off, n in pieces:
            if pos + length <= n:
                return off + pos
            if pos < n:
                return None
            pos -= n
        return None


def _patch(path, match, change, block=2048):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    hits = [r for r in Volume(bytes(data), block).records() if match(r)]
    for r in hits:
        if r["offset"] is None:
            raise ValueError("identifier of %s crosses an extent" % r["name"])
        change(data, r)
        fix_tag(data, r["offset"], r["length"] - 16)
    with open(path, "wb") as f:
        f.write(data)
    return len(hits)


def set_characteristics(path, match, add, block=2048):
    """ORs add into the file characteristics of every identifier for which
    match(record) is true; returns how many were changed."""
    def change(data, r):
        data[r["offset"] + 18] |= add
    return _patch(path, match, change, block)


def rename(path, match, new_name, block=2048):
    """Gives every matching identifier a new UDF name of the same CS0
    length, so that nothing else in the directory moves."""
    raw = encode_name(new_name)

    def change(data, r):
        if len(raw) != len(r["raw"]):
            raise ValueError("%r and %r differ in CS0 length" % (new_name, r["name"]))
        at = r["offset"] + r["name_at"]
        data[at:at + len(raw)] = raw
    return _patch(path, match, change, block)
