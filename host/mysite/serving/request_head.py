"""The size of a request head as it comes (mysite.serving.request_stream finds each head of a
connection, and each trailer of a chunked body, before uvicorn's parser sees them): a head
of more than HEAD_BYTES in all, or with a line of more than HEAD_LINE_BYTES, is refused
before the parser holds more of it, and so is a trailer.

The limits are twice nginx's defaults (large_client_header_buffers 4 8k: a line of 8 KiB,
a head of about 32 KiB), so that no head a front nginx passes on is refused here, and a
cookie of 12 KB fits in a line.

This module is imported by every worker before Django is set up, so it imports nothing of
Django."""

HEAD_BYTES = 64 * 1024
HEAD_LINE_BYTES = 16 * 1024


class HeadTooLarge(Exception):
    """A head past a limit: ``status`` is the reply it gets (414 for its request line, 431
    otherwise), the message says which limit. ``trailer`` says whether it is the trailer
    of a chunked body rather than a request's head; ``heads`` is set by the request
    stream: the heads that ended in the same piece before it (mysite.serving.request_stream)."""

    def __init__(self, status, reason, trailer=False):
        super().__init__(reason)
        self.status = status
        self.trailer = trailer
        self.heads = 0


class HeadMeter:
    """Counts the bytes of one request head (or trailer) at a time, as they come, up to its
    end: the first empty line after a line that is not empty; a trailer's first line may be
    that empty line. Empty lines before a head's first line (which HTTP parsers skip) count,
    without ending it. A line is what comes up to its line feed, the line feed included; a
    lone "\\r" before it still makes the line empty, as it does for the parsers."""

    def __init__(self, most=HEAD_BYTES, line_most=HEAD_LINE_BYTES):
        self.most = most
        self.line_most = line_most
        self.start()

    def start(self, trailer=False):
        """The next bytes are the start of a new head (of a chunked body's trailer when
        ``trailer``)."""
        self.trailer = trailer
        self.size = 0      # bytes of the head so far
        self.line = 0      # bytes of its current line so far
        self.cr = False    # that line so far ends with "\r"
        self.lines = 0     # lines of the head ended so far, empty lines before the first aside

    def feed(self, data, pos=0):
        """Counts ``data[pos:]``, the next bytes of the head. Returns the position in
        ``data`` just past the head once its end is among them, else None; raises
        HeadTooLarge as soon as a limit is passed (the meter is then spent until start())."""
        end = len(data)
        while pos < end:
            feed = data.find(b"\n", pos)
            stop = end if feed < 0 else feed + 1
            self.size += stop - pos
            self.line += stop - pos
            if self.line > self.line_most:
                if self.trailer:
                    raise HeadTooLarge(431, "a trailer line past %d bytes" % self.line_most, trailer=True)
                if self.lines:
                    raise HeadTooLarge(431, "a header line past %d bytes" % self.line_most)
                raise HeadTooLarge(414, "a request line past %d bytes" % self.line_most)
            if self.size > self.most:
                if self.trailer:
                    raise HeadTooLarge(431, "a trailer past %d bytes" % self.most, trailer=True)
                raise HeadTooLarge(431, "a head past %d bytes" % self.most)
            if feed < 0:
                self.cr = data[end - 1] == 13
                return None
            before = data[feed - 1] == 13 if feed > pos else self.cr
            empty = self.line == 1 or (self.line == 2 and before)
            self.line, self.cr = 0, False
            pos = stop
            if not empty:
                self.lines += 1
            elif self.lines or self.trailer:
                return pos
        return None
