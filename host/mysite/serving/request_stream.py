"""Where each byte a connection sends stands among its requests, as it comes
(mysite.serving.connection_guard feeds each connection's bytes to a RequestStream before
uvicorn's parser sees them): in a request head, in a body, or in the trailer after a
chunked body's last chunk. Every head and every trailer is measured against the head's
limits (mysite.serving.request_head) wherever it comes: a head sent behind a body whose
request waits for room, or whose application has not taken it yet, counts as much as the
first head of a connection. Bodies are left to the application's own limits; nothing of a
body is held here.

A body's extent is read from its head as both of uvicorn's parsers (httptools and h11) read
it wherever either accepts the head: a Transfer-Encoding whose last coding is "chunked"
makes it chunked (whatever Content-Length says); else Content-Length gives its length (its
values, split at commas, all the same number); else there is none. A chunk is its size in
hexadecimal, the rest of that line (extensions) skipped, its bytes and a line end; a chunk
of size 0 ends the body, and its trailer follows, up to an empty line.

Where a head or a chunk cannot be read so (conflicting or bad lengths, another transfer
coding, a chunk size that is not hexadecimal, a chunk not followed by its line end), both
parsers refuse it ("400") within the piece it came in: the rest of that piece is theirs,
uncounted, and whatever comes after it counts as a head.

This module is imported by every worker before Django is set up, so it imports nothing of
Django."""
import re

from mysite.serving.request_head import HeadMeter, HeadTooLarge

# What follows a head as its body, besides a length in bytes (0: none).
CHUNKED = "chunked"
UNREADABLE = "unreadable"

_HEX = re.compile(rb"[0-9A-Fa-f]*")
# A chunk size from here on is refused by both parsers (h11 reads 20 hexadecimal digits at
# most, httptools sizes below 2**64).
_LARGEST_CHUNK = 16**20


def body_framing(head):
    """What follows ``head``, a whole request head (its empty last line included), as its
    body: a length in bytes (0 for none), CHUNKED, or UNREADABLE where the parsers refuse
    the head."""
    lowered = head.lower()
    if b"content-length" not in lowered and b"transfer-encoding" not in lowered:
        return 0
    lines = iter(head.split(b"\n"))
    for line in lines:
        if line not in (b"", b"\r"):
            break  # the request line, after the empty lines the parsers skip
    fields = []
    for line in lines:
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line:
            break
        if line[:1] in (b" ", b"\t"):
            # A folded line goes on with the value of the field before it (h11 reads it so;
            # httptools refuses it).
            if fields:
                fields[-1][1] += b" " + line.strip(b" \t")
            continue
        name, _, value = line.partition(b":")
        fields.append([name.lower(), value.strip(b" \t")])
    codings, lengths, coded = [], [], False
    for name, value in fields:
        if name == b"transfer-encoding":
            coded = True
            codings += [coding.strip(b" \t").lower() for coding in value.split(b",")]
        elif name == b"content-length":
            lengths += [length.strip(b" \t") for length in value.split(b",")]
    if coded:
        codings = [coding for coding in codings if coding]
        return CHUNKED if codings and codings[-1] == b"chunked" else UNREADABLE
    if not lengths:
        return 0
    if len(set(lengths)) == 1 and lengths[0].isdigit():
        return int(lengths[0])
    return UNREADABLE


class Place:
    """Where the stream stands (RequestStream.place)."""

    HEAD = "head"                 # in a request head (or before one)
    BODY = "body"                 # in a body of known length (RequestStream.left bytes to come)
    CHUNK_SIZE = "chunk size"     # in the line that gives a chunk's size
    CHUNK = "chunk"               # in a chunk's bytes (RequestStream.left to come)
    CHUNK_END = "chunk end"       # at the line end after a chunk's bytes
    TRAILER = "trailer"           # in the trailer after the last chunk
    PARSERS = "the parsers'"      # past what cannot be read: the rest of the piece is the parsers'


class RequestStream:
    """One connection's bytes, piece by piece as they come (feed)."""

    def __init__(self):
        self.meter = HeadMeter()   # the head or trailer coming
        self.place = Place.HEAD
        self.kept = []             # the bytes of the head coming so far (at most the head's limit)
        self.left = 0              # bytes of the body or chunk still to come
        self.size = 0              # the chunk size read so far
        self.sized = False         # the chunk size line has had a hexadecimal digit
        self.in_size = False       # ... and is still in its digits
        self.cr = False            # the line end after a chunk has had its "\r"

    def feed(self, data):
        """Follows ``data``, the connection's next bytes. Returns how many request heads
        ended in it; raises HeadTooLarge (its ``heads`` those that ended in ``data``
        before it) as soon as a head or a trailer passes a limit."""
        heads = 0
        pos, end = 0, len(data)
        if self.place is Place.PARSERS:
            self.to_head()
        try:
            while pos < end:
                place = self.place
                if place is Place.HEAD:
                    stop = self.meter.feed(data, pos)
                    if stop is None:
                        self.kept.append(data[pos:] if pos else data)
                        break
                    self.kept.append(data[pos:stop] if pos or stop < end else data)
                    head = self.kept[0] if len(self.kept) == 1 else b"".join(self.kept)
                    self.kept = []
                    heads += 1
                    pos = stop
                    self.body_after(head)
                elif place is Place.BODY or place is Place.CHUNK:
                    take = min(self.left, end - pos)
                    self.left -= take
                    pos += take
                    if not self.left:
                        if place is Place.BODY:
                            self.to_head()
                        else:
                            self.place, self.cr = Place.CHUNK_END, False
                elif place is Place.CHUNK_SIZE:
                    pos = self.chunk_size(data, pos, end)
                elif place is Place.CHUNK_END:
                    byte = data[pos]
                    pos += 1
                    if byte == 10:
                        self.to_chunk_size()
                    elif byte == 13 and not self.cr:
                        self.cr = True
                    else:
                        self.place = Place.PARSERS
                elif place is Place.TRAILER:
                    stop = self.meter.feed(data, pos)
                    if stop is None:
                        break
                    pos = stop
                    self.to_head()
                else:
                    break   # Place.PARSERS
        except HeadTooLarge as refusal:
            refusal.heads = heads
            raise
        return heads

    def body_after(self, head):
        framing = body_framing(head)
        if framing == 0:
            self.to_head()
        elif framing is CHUNKED:
            self.to_chunk_size()
        elif framing is UNREADABLE:
            self.place = Place.PARSERS
        else:
            self.place, self.left = Place.BODY, framing

    def chunk_size(self, data, pos, end):
        """Reads the chunk size line from ``pos``; returns where it stopped."""
        if self.in_size:
            digits = _HEX.match(data, pos).end()
            if digits > pos:
                self.size = (self.size << 4 * (digits - pos)) | int(data[pos:digits], 16)
                self.sized = True
                pos = digits
            if not self.sized or self.size >= _LARGEST_CHUNK:
                self.place = Place.PARSERS
                return end
            if pos == end:
                return end
            self.in_size = False
        line_end = data.find(b"\n", pos)
        if line_end < 0:
            return end   # a chunk extension: skipped, as the parsers skip it
        if self.size:
            self.place, self.left = Place.CHUNK, self.size
        else:
            self.place = Place.TRAILER
            self.meter.start(trailer=True)
        return line_end + 1

    def to_head(self):
        self.place = Place.HEAD
        self.meter.start()

    def to_chunk_size(self):
        self.place = Place.CHUNK_SIZE
        self.size = 0
        self.sized = False
        self.in_size = True
