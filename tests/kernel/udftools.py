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
            raise ValueError("no anchor volume descriptor at block %d" % (session + 256))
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


# --- A small writer: a tree written into an empty mkudffs image the way a
# packet writer leaves it. On a write-once image (a virtual partition) the
# new entries and directories are appended after the last written block and
# a new virtual allocation table ends the image; on a sparable partition
# they are written in place, and a packet can then be moved to the spare
# area as a drive's defect management does.

TAG_FSD = 256
TAG_AVDP = 2
TAG_PD = 5
TAG_LVD = 6
TAG_TD = 8


def _tag(buf, at, ident, location, crc_length, version=3):
    struct.pack_into("<HH", buf, at, ident, version)
    struct.pack_into("<I", buf, at + 12, location)
    fix_tag(buf, at, crc_length)


def _long_ad(length, block, ref):
    return struct.pack("<IIH6x", length, block, ref)


def fid(characteristics, name, icb, ref, version=3):
    """A file identifier descriptor (ECMA-167 4/14.4) for `name` (text,
    encoded as CS0; bytes are taken as they are), its tag sealed."""
    raw = name if isinstance(name, bytes) else (encode_name(name) if name else b"")
    out = bytearray(38 + len(raw))
    struct.pack_into("<HBB", out, 16, 1, characteristics, len(raw))
    out[20:36] = _long_ad(2048 if icb is not None else 0, icb or 0, ref)
    out[38:] = raw
    out += b"\0" * (-len(out) % 4)
    _tag(out, 0, TAG_FID, 0, len(out) - 16, version)
    return bytes(out)


class Layout:
    """What a writer needs of an mkudffs image: block size, the partition,
    its maps, the file set and root, and the virtual allocation table."""

    def __init__(self, data, bs=2048, session=0):
        self.bs = bs
        self.data = data
        avdp = self.block(session + 256)
        if struct.unpack_from("<H", avdp, 0)[0] != TAG_AVDP:
            raise ValueError("no anchor volume descriptor at block %d" % (session + 256))
        length, location = struct.unpack_from("<II", avdp, 16)
        self.maps = []
        for n in range(location, location + length // bs):
            d = self.block(n)
            tag = struct.unpack_from("<H", d, 0)[0]
            if tag == TAG_PD:
                self.part_start, self.part_length = struct.unpack_from("<II", d, 188)
                self.version = struct.unpack_from("<H", d, 2)[0]
            elif tag == TAG_LVD:
                self.fileset = struct.unpack_from("<IH", d, 252)
                count = struct.unpack_from("<I", d, 268)[0]
                p = 440
                for _ in range(count):
                    kind, size = d[p], d[p + 1]
                    m = {"at": n * bs + p}
                    if kind == 1:
                        m["kind"] = "physical"
                    elif d[p + 5:p + 27] == b"*UDF Virtual Partition":
                        m["kind"] = "virtual"
                        m["revision"] = struct.unpack_from("<H", d, p + 28)[0]
                    elif d[p + 5:p + 28] == b"*UDF Sparable Partition":
                        m["kind"] = "sparable"
                        m["packet"], m["copies"] = struct.unpack_from("<HB", d, p + 40)
                        m["tables"] = struct.unpack_from("<%dI" % m["copies"], d, p + 48)
                    else:
                        m["kind"] = "other"
                    self.maps.append(m)
                    p += size
            elif tag == TAG_TD:
                break
        kinds = [m["kind"] for m in self.maps]
        self.physical = next(i for i, k in enumerate(kinds) if k in ("physical", "sparable"))
        self.virtual = kinds.index("virtual") if "virtual" in kinds else None
        self.last = max(i for i in range(len(data) // bs) if any(self.block(i)))
        if self.virtual is not None:
            self.vat = self._read_vat(self.last)
            self.vat_block = self.last - self.part_start
        fsd = self.block(self.medium(*self.fileset))
        self.root = struct.unpack_from("<IH", fsd, 404)

    def block(self, n):
        return self.data[n * self.bs:(n + 1) * self.bs]

    def _read_vat(self, at):
        e = self.block(at)
        tag = struct.unpack_from("<H", e, 0)[0]
        start = 216 if tag == TAG_EFE else 176
        l_ea, l_ad = struct.unpack_from("<II", e, start - 8)
        body = e[start + l_ea:start + l_ea + l_ad]
        if self.maps[self.virtual]["revision"] < 0x200:
            return list(struct.unpack_from("<%dI" % ((len(body) - 36) // 4), body))
        header = struct.unpack_from("<H", body, 0)[0]
        return list(struct.unpack_from("<%dI" % ((len(body) - header) // 4), body, header))

    def medium(self, block, ref):
        """The medium block of a logical block (no sparing applied)."""
        if self.maps[ref]["kind"] == "virtual":
            block = self.vat[block]
        return self.part_start + block


class Writer:
    """Writes a tree into an mkudffs image: `files` lists the files (each
    holds its name and a newline), `dirs` further folders (those above a file
    are made anyway); `hidden` and `deleted` are
    paths whose identifiers carry those characteristics (a deleted file has
    an identifier and no entry, as a writer leaves one it removed).
    vat_form: "2.00" or "1.50" for the table written last; vat_in_blocks
    puts its words in blocks of their own rather than in its entry."""

    def __init__(self, path, bs=2048, session=0):
        self.path = path
        with open(path, "rb") as f:
            self.img = bytearray(f.read())
        self.lay = Layout(bytes(self.img), bs, session)
        self.bs = bs
        lay = self.lay
        if lay.virtual is not None:
            self.ref = lay.virtual
            self.next = lay.last + 1
        else:
            # After what mkudffs wrote in the partition.
            self.ref = lay.physical
            self.next = 1 + max(i for i in range(lay.part_start, lay.part_start + lay.part_length)
                                if i * bs < len(self.img) and any(lay.block(i)))
        self.unique = 16

    def _put(self, medium, content):
        end = (medium + 1) * self.bs
        if len(self.img) < end:
            self.img += b"\0" * (end - len(self.img))
        self.img[medium * self.bs:medium * self.bs + len(content)] = content

    def _alloc(self, fixed=None):
        """(logical block, medium block) for a new block of the tree."""
        medium = self.next
        self.next += 1
        lay = self.lay
        if medium - lay.part_start >= lay.part_length:
            raise ValueError("the tree does not fit in the partition")
        if lay.virtual is None:
            return medium - lay.part_start, medium
        if fixed is not None:
            lay.vat[fixed] = medium - lay.part_start
            return fixed, medium
        lay.vat.append(medium - lay.part_start)
        return len(lay.vat) - 1, medium

    def _entry(self, location, medium, file_type, body, size=None, kind=3, extended=None, unique=0,
               links=1, ref_for_ads=None):
        bs = self.bs
        ext = self.lay.version >= 3 if extended is None else extended
        e = bytearray(bs)
        start = 216 if ext else 176
        struct.pack_into("<IHHHxB", e, 16, 0, 4, 0, 1, file_type)
        struct.pack_into("<H", e, 34, kind)
        struct.pack_into("<iiIH", e, 36, -1, -1, 0x1CA5 if file_type == 4 else 0x1884, links)
        size = len(body) if size is None else size
        struct.pack_into("<Q", e, 56, size)
        # A real date: times the driver cannot convert (all zeros is the year
        # 0) make a 32-bit stat() fail with EOVERFLOW.
        stamp = struct.pack("<HHBBBBBBBB", 0x1000, 2024, 1, 1, 12, 0, 0, 0, 0, 0)
        for at in ((80, 92, 104, 116) if ext else (72, 84, 96)):
            e[at:at + 12] = stamp
        if ext:
            struct.pack_into("<QQ", e, 64, size, 0 if kind == 3 else (size + bs - 1) // bs)
            struct.pack_into("<QII", e, 200, unique, 0, len(body))
        else:
            struct.pack_into("<Q", e, 64, 0 if kind == 3 else (size + bs - 1) // bs)
            struct.pack_into("<QII", e, 160, unique, 0, len(body))
        e[start:start + len(body)] = body
        _tag(e, 0, TAG_EFE if ext else TAG_FE, location, start - 16 + len(body), self.lay.version)
        self._put(medium, e)

    def write(self, files, dirs=(), hidden=(), deleted=(), vat_form="2.00", vat_in_blocks=False, decoy=False):
        """decoy: a folder whose identifiers take several blocks gets them in
        one extent, and on a write-once image the table sends the extent's
        second virtual block to a copy of it whose names differ; the driver
        reads the block after the first on the medium, not that copy."""
        self.decoy = decoy
        lay = self.lay
        tree = {"": []}
        dirs = set(dirs)
        for p in list(files) + list(deleted):
            parts = p.split("/")[:-1]
            dirs.update("/".join(parts[:k]) for k in range(1, len(parts) + 1))
        for d in sorted(dirs, key=lambda p: (p.count("/"), p)):
            tree.setdefault(d, [])
            parent = d.rsplit("/", 1)[0] if "/" in d else ""
            tree.setdefault(parent, []).append(("d", d))
        for p in list(files) + list(deleted):
            parent = p.rsplit("/", 1)[0] if "/" in p else ""
            tree.setdefault(parent, []).append(("x" if p in deleted else "f", p))
        self._dir("", tree, None, hidden)
        if lay.virtual is not None:
            self._vat(vat_form, vat_in_blocks)
        with open(self.path, "wb") as f:
            f.write(self.img)

    def _dir(self, path, tree, parent, hidden):
        lay = self.lay
        if path == "" and lay.virtual is None:
            # On a rewritable partition the root's entry is rewritten in place.
            where = (lay.root[0], lay.part_start + lay.root[0])
        elif path == "":
            # On a write-once one it is written anew and the table points its
            # virtual block there.
            where = self._alloc(lay.root[0])
        else:
            where = self._alloc()
        fids = fid(DIRECTORY | PARENT, b"", (parent or where)[0], self.ref, lay.version)
        for kind, child in tree[path]:
            name = child.rsplit("/", 1)[-1]
            flags = HIDDEN if child in hidden else 0
            if kind == "d":
                at = self._dir(child, tree, where, hidden)
                fids += fid(flags | DIRECTORY, name, at, self.ref, lay.version)
            elif kind == "x":
                fids += fid(flags | DELETED, name, None, self.ref, lay.version)
            else:
                at = self._alloc()
                self.unique += 1
                self._entry(at[0], at[1], 5, b"%s\n" % name.encode("utf-8"), unique=self.unique)
                fids += fid(flags, name, at[0], self.ref, lay.version)
        self.unique += 1
        if len(fids) <= self.bs - 216:
            self._entry(where[0], where[1], 4, fids, unique=0 if path == "" else self.unique)
        elif self.decoy:
            blocks = []
            for k in range(0, len(fids), self.bs):
                blocks.append(self._alloc())
                self._put(blocks[-1][1], fids[k:k + self.bs])
            ads = struct.pack("<II", len(fids), blocks[0][0])
            if lay.virtual is not None and len(blocks) > 1:
                medium = self.next
                self.next += 1
                self._put(medium, fids[self.bs:2 * self.bs].replace(b"file", b"FILE"))
                lay.vat[blocks[1][0]] = medium - lay.part_start
            self._entry(where[0], where[1], 4, ads, size=len(fids), kind=0,
                        unique=0 if path == "" else self.unique)
        else:
            # The identifiers in blocks of their own, one short descriptor a block.
            ads = b""
            for k in range(0, len(fids), self.bs):
                piece = fids[k:k + self.bs]
                at = self._alloc()
                self._put(at[1], piece)
                ads += struct.pack("<II", len(piece), at[0])
            self._entry(where[0], where[1], 4, ads, size=len(fids), kind=0,
                        unique=0 if path == "" else self.unique)
        return where[0]

    def _vat(self, form, in_blocks):
        lay = self.lay
        words = struct.pack("<%dI" % len(lay.vat), *lay.vat)
        if form == "1.50":
            trailer = bytearray(36)
            trailer[1:23] = b"*UDF Virtual Alloc Tbl"
            struct.pack_into("<HI", trailer, 24, 0x0150, lay.vat_block)
            body, file_type = words + bytes(trailer), 0
        else:
            header = bytearray(152)
            struct.pack_into("<HH", header, 0, 152, 0)
            struct.pack_into("<IIIHHH", header, 132, lay.vat_block, 0, 0, 0x0201, 0x0201, 0x0201)
            body, file_type = bytes(header) + words, 248
        ext = form != "1.50"
        if in_blocks:
            ads = b""
            for k in range(0, len(body), self.bs):
                medium = self.next
                self.next += 1
                self._put(medium, body[k:k + self.bs])
                ads += struct.pack("<II", len(body[k:k + self.bs]), medium - lay.part_start)
            content, kind = ads, 0
        else:
            content, kind = body, 3
        medium = self.next
        self.next += 1
        self._entry(medium - lay.part_start, medium, file_type, content, size=len(body), kind=kind,
                    extended=ext, links=0)
        del self.img[(medium + 1) * self.bs:]

    def move_packet(self, block):
        """Moves the packet that holds partition block `block` of a sparable
        partition to the first spare packet, records it in every copy of the
        sparing table and fills the original packet with zeros; returns the
        medium block it moved to."""
        lay = self.lay
        m = lay.maps[lay.physical]
        packet = m["packet"]
        first = block & ~(packet - 1)
        target = None
        for loc in m["tables"]:
            at = loc * self.bs
            count = struct.unpack_from("<H", self.img, at + 48)[0]
            entries = [struct.unpack_from("<II", self.img, at + 56 + 8 * k) for k in range(count)]
            used = [e for e in entries if e[0] < 0xFFFFFFF0]
            free = [e for e in entries if e[0] >= 0xFFFFFFF0]
            if target is None:
                target = free[0][1]
            free = [e for e in free if e[1] != target]
            entries = sorted(used + [(first, target)]) + free
            for k, (o, p) in enumerate(entries):
                struct.pack_into("<II", self.img, at + 56 + 8 * k, o, p)
            fix_tag(self.img, at, 56 + 8 * count - 16)
        src = (lay.part_start + first) * self.bs
        dst = target * self.bs
        self.img[dst:dst + packet * self.bs] = self.img[src:src + packet * self.bs]
        self.img[src:src + packet * self.bs] = b"\0" * (packet * self.bs)
        with open(self.path, "wb") as f:
            f.write(self.img)
        return target


def cut_after_last_block(path, bs=2048):
    """Cuts an image after its last block that is not all zeros, as a
    write-once disc ends at its last written block."""
    with open(path, "rb") as f:
        data = f.read()
    last = max(i for i in range(len(data) // bs) if any(data[i * bs:(i + 1) * bs]))
    with open(path, "r+b") as f:
        f.truncate((last + 1) * bs)


def damage_identifier(path, name, how, bs=2048):
    """Damages the root's identifier of `name` on an image whose root holds
    its identifiers in its entry (udftools.Writer's): "crc" makes its tag's
    CRC length 4 more than its length, "impl_use" gives it 2 bytes of
    implementation use, "past_end" cuts the root's data 1 byte before its
    end. Returns the byte of the root's data where the identifier starts."""
    with open(path, "rb") as f:
        img = bytearray(f.read())
    lay = Layout(bytes(img), bs)
    fe = lay.medium(*lay.root) * bs
    start = 216 if struct.unpack_from("<H", img, fe)[0] == TAG_EFE else 176
    l_ea, l_ad = struct.unpack_from("<II", img, fe + start - 8)
    data = fe + start + l_ea
    pos = 0
    while pos < l_ad:
        at = data + pos
        l_iu = struct.unpack_from("<H", img, at + 36)[0]
        length = (38 + l_iu + img[at + 19] + 3) & ~3
        if decode_name(bytes(img[at + 38 + l_iu:at + 38 + l_iu + img[at + 19]])) == name:
            break
        pos += length
    else:
        raise ValueError("no identifier %r in the root" % name)
    if how == "crc":
        struct.pack_into("<H", img, at + 10, length - 16 + 4)
    elif how == "impl_use":
        struct.pack_into("<H", img, at + 36, 2)
        struct.pack_into("<H", img, at + 10, ((38 + 2 + img[at + 19] + 3) & ~3) - 16)
    elif how == "past_end":
        if pos + length != l_ad:
            raise ValueError("%r is not the root's last identifier" % name)
        struct.pack_into("<I", img, fe + start - 4, l_ad - 1)
        struct.pack_into("<Q", img, fe + 56, l_ad - 1)
        if start == 216:
            struct.pack_into("<Q", img, fe + 64, l_ad - 1)
        struct.pack_into("<H", img, fe + 10, struct.unpack_from("<H", img, fe + 10)[0] - 1)
    fix_tag(img, fe, struct.unpack_from("<H", img, fe + 10)[0])
    with open(path, "wb") as f:
        f.write(img)
    return pos
