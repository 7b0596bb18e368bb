#!/usr/bin/env python3
"""An independent frame peer written from the wire format alone.

  frame_peer.py encode   writes a fixed set of frames to stdout
  frame_peer.py decode   reads frames from stdin and prints one line per frame:
                         "json <body>" or "data <position> <hex bytes>"
"""
import struct, sys

def encode():
    out = sys.stdout.buffer
    def json_frame(body):
        out.write(struct.pack(">IB", len(body) + 1, 0) + body)
    def data_frame(pos, data):
        out.write(struct.pack(">IBQ", len(data) + 9, 1, pos) + data)
    json_frame(b'{"type":"hello","protocol":1}')
    data_frame(0, b"")
    data_frame(2**64 - 1, b"\x00\xffboot\r\n")
    json_frame(b"")
    out.flush()

def decode():
    inp = sys.stdin.buffer
    while True:
        head = inp.read(4)
        if len(head) < 4:
            return
        (length,) = struct.unpack(">I", head)
        body = inp.read(length)
        kind = body[0]
        if kind == 0:
            print("json " + body[1:].decode())
        else:
            (pos,) = struct.unpack(">Q", body[1:9])
            print("data %d %s" % (pos, body[9:].hex()))

{"encode": encode, "decode": decode}[sys.argv[1]]()
