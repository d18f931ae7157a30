"""A PostgreSQL custom-format dump taken apart and put together again, so that a test can
craft what a hostile file holds: SQL of its own in an entry of the table of contents (a
TABLE entry's definition, the SEARCHPATH entry, a TABLE DATA entry's COPY statement), where
pg_restore -l shows nothing of it.

Only dumps written to a pipe are handled: their entries carry no file offsets, so that the
data after the table of contents stays valid whatever the entries' lengths become."""
import dataclasses

FIELDS = ("tableoid", "oid", "tag", "desc", "section", "defn", "drop", "copy", "namespace", "tablespace",
          "tableam", "owner", "oids")


@dataclasses.dataclass
class Entry:
    dump_id: int
    dumper: int
    fields: dict
    deps: list
    offset: bytes   # the offset flag and bytes, as read


class Archive:
    def __init__(self, data):
        self.data = data
        assert data[:5] == b"PGDMP" and data[5:7] == b"\x01\x0e", "a custom dump of format 1.14"
        self.int_size, self.off_size = data[8], data[9]
        self.pos = 11
        self._int()                                  # compression
        for _ in range(7):
            self._int()                              # the dump's time
        for _ in range(3):
            self._str()                              # database name, server and pg_dump versions
        self.head = data[:self.pos]
        self.entries = []
        for _ in range(self._int()):
            dump_id, dumper = self._int(), self._int()
            fields = {name: (self._int() if name == "section" else self._str()) for name in FIELDS}
            deps = []
            while (dep := self._str()) is not None:
                deps.append(dep)
            offset = data[self.pos:self.pos + 1 + self.off_size]
            assert offset[0] in (1, 3), "written to a pipe: no offsets"
            self.pos += 1 + self.off_size
            self.entries.append(Entry(dump_id, dumper, fields, deps, offset))
        self.rest = data[self.pos:]

    def _int(self):
        sign = self.data[self.pos]
        value = int.from_bytes(self.data[self.pos + 1:self.pos + 1 + self.int_size], "little")
        self.pos += 1 + self.int_size
        return -value if sign else value

    def _str(self):
        length = self._int()
        if length < 0:
            return None
        text = self.data[self.pos:self.pos + length]
        self.pos += length
        return text

    def entry(self, desc, tag=None):
        return next(e for e in self.entries
                    if e.fields["desc"] == desc.encode() and (tag is None or e.fields["tag"] == tag.encode()))

    def bytes(self):
        def put_int(value):
            return bytes([1 if value < 0 else 0]) + abs(value).to_bytes(self.int_size, "little")

        def put_str(text):
            return put_int(-1) if text is None else put_int(len(text)) + text

        out = [self.head, put_int(len(self.entries))]
        for e in self.entries:
            out += [put_int(e.dump_id), put_int(e.dumper)]
            out += [put_int(e.fields[name]) if name == "section" else put_str(e.fields[name]) for name in FIELDS]
            out += [put_str(dep) for dep in e.deps] + [put_str(None), e.offset]
        return b"".join(out) + self.rest
