#!/usr/bin/env python3
"""Writes the seed inputs that need no signature: for each target a handful of
valid inputs and near misses, named after what they exercise. The signed ones
come from make_signed_seeds (libsodium). Standard library only.

    fuzz/tools/make_seeds.py fuzz/corpus
"""
import base64
import json
import os
import struct
import sys


def write(root, target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def json_seeds(w):
    w("object", '{"type":"HELLO","ts":1800000000,"n":18446744073709551615,"x":-1.5e-7,"b":true,"to":["a","b"]}')
    w("numbers", "[0,-0,-0.0,1e21,1e-7,123456789012345678901234567890,-9223372036854775808,5e-324]")
    w("strings", r'["\u00e9\ud83d\ude00","\u2028<>&","\\\"\/\b\f\n\r\t","\u0000"]')
    w("duplicate-keys", '{"a":1,"a":{"b":[null]}}')
    w("trailing-text", '{"a":1} {"b":2}')
    w("number-too-large", "[1e400]")
    w("lone-surrogate", r'["\ud800"]')
    w("invalid-utf8", b'["\xff\xfe"]')
    w("deep-512", "[" * 512 + "]" * 512)
    w("deep-513", "[" * 513 + "]" * 513)
    w("unclosed", '{"a":[1,2')


def base64_seeds(w):
    for name, text in [("empty", ""), ("one-byte", "QQ=="), ("unused-bits-set", "QR=="), ("two-bytes", "QUI="),
                       ("three-bytes", "QUJD"), ("url-alphabet", "-_8"), ("standard-alphabet", "+/8="),
                       ("lone-symbol", "A"), ("fill-inside", "AB=A"), ("hex-mixed-case", "DeadBEEF00"),
                       ("hex-odd", "abc")]:
        w(name, text)


def hostport_seeds(w):
    for name, text in [("ipv4", "127.0.0.1:80"), ("ipv6", "[::1]:443"), ("ipv6-unbracketed", "::1:80"),
                       ("no-port", "host:"), ("no-host", ":8080"), ("mapped", "[::ffff:192.0.2.1]:1"),
                       ("zone", "[fe80::1%en0]:1"), ("stray-bracket", "ho]st:1")]:
        w(name, text)


def url_seeds(w):
    for name, text in [("full", "HTTPS://user:p%40ss@[2001:db8::1]:8443/a%20b/c?x=1&y=%zz#frag%21"),
                       ("opaque", "mailto:someone@example.org"), ("scheme-relative", "//host/p?q"),
                       ("three-slashes", "http:///x"), ("empty-query", "https://h/?#"),
                       ("bad-after-bracket", "https://[::1]x/"), ("colon-first-segment", "a:b"),
                       ("zone-literal", "https://[fe80::1%25en0]:8443/"),
                       ("query-lookup", "hash\nhash=a%20b&hash=c&x;y=1"), ("plus-in-query", "k+1\nk%2B1=v+w")]:
        w(name, text)


def compact_body(version=1, mode=b"H", url=b"https://room.example"):
    return bytes([version]) + mode + bytes(range(32)) + bytes(range(32, 64)) + bytes(range(64, 96)) + \
        bytes(range(96, 128)) + url


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def compact_seeds(w):
    w("heavy-with-url", "VINU1." + b64url(compact_body()))
    w("light-without-url-or-prefix", b64url(compact_body(mode=b"L", url=b"")))
    w("unknown-mode-odd-url", "VINU1." + b64url(compact_body(mode=b"Z", url=b"https://h/<a>&\"\\\xe2\x80\xa8\xff\xc0\x80")))
    w("version-2", "VINU1." + b64url(compact_body(version=2)))
    w("one-byte-short", "VINU1." + b64url(compact_body(url=b"")[:-1]))
    code = b64url(compact_body(url=b"x"))  # 131 bytes: the last symbol has unused bits
    w("unused-bits-set", "VINU1." + code[:-1] + ("B" if code[-1] == "A" else "A"))
    w("json-prefix", "VINU3." + b64url(compact_body()))


def trust_seeds(w):
    w("authority", '{"tls_ca":"MIIBkTCB+w=="}')
    w("pin", '{"tls_pin":"' + "ab" * 32 + '","note":1}')
    w("both", '{"tls_ca":"MIIB","tls_pin":"ab"}')
    w("neither", '{"other":"x"}')
    w("wrong-kind", '{"tls_ca":1}')
    w("trailing", '{"tls_pin":"ab"} x')


def websocket_seeds(w):
    mask = b"\x37\xfa\x21\x3d"
    w("masked-text", b"\x81\x85" + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(b"Hello")))
    w("length-16-bit", b"\x82\xfe\x01\x00" + mask + b"\x00" * 8)
    w("length-64-bit", b"\x02\xff" + struct.pack(">Q", 70000) + mask)
    w("length-top-bit", b"\x02\xff" + struct.pack(">Q", 1 << 63) + mask)
    w("unmasked", b"\x81\x05Hello")
    w("reserved-bit", b"\xc1\x80" + mask)
    w("long-ping", b"\x89\xfe\x00\x7e" + mask)
    w("fragmented-close", b"\x08\x82" + mask + b"\x03\xe8")
    w("upgrade-key", "dGhlIHNhbXBsZSBub25jZQ==")
    w("upgrade-key-spaces", "  dGhlIHNhbXBsZSBub25jZQ== ")


def queue_record_seeds(w):
    frame = base64.b64encode(b'{"type":"CHAT_MESSAGE"}').decode()
    good = {"ID": "ab" * 32, "Sender": "S", "Recipient": "R", "Frame": frame,
            "Expires": "2027-01-15T08:00:00.5-09:30", "Sequence": 3}
    w("record", json.dumps(good))
    w("utc-whole-seconds", json.dumps(dict(good, Expires="2027-01-15T17:30:00Z")))
    w("bad-time", json.dumps(dict(good, Expires="2027-13-15T08:00:00Z")))
    w("frame-not-base64", json.dumps(dict(good, Frame="%%%")))
    w("negative-sequence", json.dumps(dict(good, Sequence=-1)))
    w("unknown-member", json.dumps(dict(good, Extra=1)))


def chat(**changes):
    frame = {"type": "CHAT_MESSAGE", "recipient_pubkey": " " + "B" * 43 + "= ",
             "header": {"msg_id": "123e4567-e89b-12d3-a456-426614174000", "room_hash": "ab",
                        "sender_pubkey": "A" * 43 + "=", "nonce_iv": "n%|x", "ratchet_public_key": "r|%7C",
                        "n": 1, "pn": 0, "timestamp": 1800000000},
             "payload": {"encrypted_data": "ZGF0YQ==", "auth_tag": "dGFn"},
             "signature": "c2ln", "queue": True}
    frame.update(changes)
    return json.dumps(frame)


def dispatch_seeds(w):
    w("chat", chat())
    w("chat-with-queue-id", chat(queue_id="old"))
    w("push-wake", chat(type="PUSH_WAKE", queue=False))
    w("negative-n", chat(header={"msg_id": "x", "n": -1}))
    w("sync-end", '{"type":"SYNC_END","requester_pubkey":"k"}')
    w("peer-hello", '{"type":"PEER_HELLO","pubkey":7}')
    w("queue-ack", '{"type":"QUEUE_ACK","queue_id":"q"}')
    w("trailing", '{"type":"QUEUE_ACK"} {}')


def handshake_seeds(w):
    good = {"type": "HANDSHAKE_RESPONSE", "client_public_key": "A" * 43 + "=", "nonce": "bm9uY2U=",
            "timestamp": 1800000000, "signature": "c2ln", "queue_reset": False, "offline_queue": True}
    w("response", json.dumps(good))
    w("reset-and-unknown-member", json.dumps(dict(good, queue_reset=True, device="x")))
    w("null-members", json.dumps(dict(good, nonce=None, timestamp=None)))
    w("timestamp-as-fraction", json.dumps(good).replace("1800000000", "1800000000.0"))
    w("timestamp-beyond-int64", json.dumps(good).replace("1800000000", "9223372036854775808"))
    w("flag-as-number", json.dumps(dict(good, offline_queue=1)))
    w("escaped-text", json.dumps(dict(good, nonce="<\u2028&>")))
    w("trailing", json.dumps(good) + " x")
    w("array", "[" + json.dumps(good) + "]")


# The WebSocket reader target: the first byte picks the read limit (its index
# in 0, 1, 10, 125, 126, 1000, 4096, 65535), raw mode (bit 3) and echo mode
# with its queue size (bits 4-5: none, 2, 4, 64); in frame mode each frame is
# a control byte and what it asks for (see buildFrames).
KIND = {"continuation": 0, "text": 1, "binary": 2, "close": 3, "ping": 4, "pong": 5}
LIMIT = {0: 0, 1: 1, 10: 2, 125: 3, 126: 4, 1000: 5, 4096: 6, 65535: 7}


def frame(kind, payload=b"", fin=True, form=0, twist=None, opcode=None, long_fill=None, mask=b"\x11\x22\x33\x44"):
    c = (6 if opcode is not None else KIND[kind]) | (0 if fin else 0x08) | (form << 4)
    out = b""
    if twist is not None:
        c |= 0x40
    if long_fill is not None:
        c |= 0x80
    out += bytes([c])
    if opcode is not None:
        out += bytes([opcode])
    if twist is not None:
        out += twist
    if long_fill is not None:
        out += struct.pack(">H", long_fill[0]) + bytes([long_fill[1]])
    else:
        out += bytes([len(payload)]) + payload
    return out + mask


ECHO = {None: 0, 2: 1, 4: 2, 64: 3}


def ws_reader_seeds(w):
    def seed(name, limit, *frames, echo=None):
        w(name, bytes([LIMIT[limit] | ECHO[echo] << 4]) + b"".join(frames))

    seed("text-binary-close", 0, frame("text", b"hello"), frame("binary", b"\x00\x01\x02"),
         frame("close", b"\x03\xe8bye"))
    seed("fragments-with-control-between", 0, frame("text", b"frag", fin=False), frame("ping", b"p1"),
         frame("pong", b"x"), frame("continuation", b"men", fin=False), frame("continuation", b"ted"),
         frame("close", b"\x0f\xa0"))
    seed("close-of-one-byte", 0, frame("text", b"a"), frame("close", b"\x03"))
    seed("close-empty", 0, frame("ping", b"last"), frame("close"))
    seed("over-limit-one-frame", 10, frame("text", b"12345678901"))
    seed("over-limit-in-fragments", 10, frame("text", b"12345", fin=False), frame("ping", b"p"),
         frame("continuation", b"678901"))
    seed("at-limit", 10, frame("binary", b"1234567890"), frame("text", b"12345", fin=False),
         frame("continuation", b"67890"))
    seed("continuation-without-message", 0, frame("continuation", b"x"))
    seed("message-inside-message", 0, frame("text", b"a", fin=False), frame("text", b"b"))
    seed("unmasked", 0, frame("text", b"ok"), frame("text", b"x", twist=b"\x03"))
    seed("reserved-bit", 0, frame("text", b"x", twist=b"\x01"))
    seed("reserved-opcode", 0, frame("text", b"x", opcode=0x3))
    seed("long-ping", 0, frame("ping", long_fill=(126, 0x70)))
    seed("fragmented-ping", 0, frame("ping", b"p", fin=False))
    seed("longer-length-forms", 126, frame("text", b"sixteen", form=2), frame("binary", b"sixty-four", form=3),
         frame("close", b"\x03\xe9", form=2))
    seed("huge-declared-length", 0, frame("binary", b"abc", twist=b"\x04" + struct.pack(">Q", 1 << 40)))
    seed("length-top-bit", 0, frame("binary", b"abc", twist=b"\x04" + struct.pack(">Q", 1 << 63)))
    seed("huge-declared-over-limit", 1000, frame("binary", b"abc", twist=b"\x04" + struct.pack(">Q", 1 << 40)))
    seed("payload-cut-short", 0, frame("text", b"abc", twist=b"\x35"))
    seed("long-message-at-limit", 4096, frame("text", long_fill=(4096, 0x61)), frame("text", long_fill=(4097, 0x61)))
    seed("pings-then-end", 0, frame("ping", b"1"), frame("ping", b"2"), frame("ping", b"3"))
    seed("echo-burst-on-a-queue-of-2", 0, *[frame("text", b"m%d" % i) for i in range(20)], frame("ping", b"p"),
         echo=2)
    seed("echo-fragments-on-a-queue-of-4-then-close", 0, frame("text", b"a", fin=False), frame("ping", b"p"),
         frame("continuation", b"b"), frame("binary", b"\x00"), frame("text", b"c"), frame("close", b"\x03\xe8"),
         echo=4)
    seed("echo-long-messages-on-a-queue-of-2", 0, *[frame("text", long_fill=(40000, 0x41 + i)) for i in range(3)],
         echo=2)
    seed("echo-then-protocol-error", 0, frame("text", b"one"), frame("text", b"two"), frame("text", b"x", twist=b"\x01"),
         echo=64)
    # Echoes still queued in the kernel when the server closes with 50 KB of
    # ours unread: the reset may take the close frame with them.
    seed("echo-then-error-with-bytes-left-unread", 0, *[frame("text", b"m%d" % i) for i in range(16)],
         frame("text", b"x", twist=b"\x03"), frame("binary", long_fill=(50000, 0x55)), echo=2)
    mask = b"\x01\x02\x03\x04"
    w("raw-frame-then-torn-header", bytes([8]) + b"\x81\x85" + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(b"hello"))
      + b"\x81")


def access_state_seeds(w):
    room = "c" * 64
    device = {"pub": "MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE=", "name": "Phone <1>", "status": "pending",
              "requested_at": 1800000000, "expires": 1800086400, "invited_by": "inv-1", "demo": False}
    invite = {"issuer": device["pub"], "id": "inv-1", "hash": "ab" * 32, "expires": 1800003600, "used_by": "",
              "revoked": False}
    full = {"version": 1, "room": room, "owner": device["pub"], "strict": True, "cascade": True,
            "devices": {device["pub"]: device}, "invites": {"inv-1": invite}, "nonces": {"ab" * 32: 1800000180}}
    w("full", json.dumps(full, separators=(",", ":")))
    w("empty-maps", json.dumps(dict(full, devices={}, invites={}, nonces={})))
    w("unknown-keys", json.dumps(dict(full, extra=[1, {"x": None}])))
    w("escaped-name", json.dumps(dict(full, devices={device["pub"]: dict(device, name="\u2028<&>\ud800")})))
    w("invalid-utf8-name", json.dumps(dict(full, devices={})).encode()[:-1] + b',"x":"\xff\xfe"}')
    w("other-room", json.dumps(dict(full, room="d" * 64)))
    w("version-2", json.dumps(dict(full, version=2)))
    w("null-devices", json.dumps(dict(full, devices=None)))
    w("trailing-text", json.dumps(full) + " {}")
    w("timestamp-as-text", json.dumps(dict(full, nonces={"ab" * 32: "1800000180"})))


def access_request_seeds(w):
    # Lines: "+N" moves the clock, "!body" posts a raw body, "CSPTN action data"
    # a request (see the target's comment).
    w("claim-approve-revoke", "\n".join([
        "00000 claim {\"token\":\"$T\",\"name\":\"Owner\"}",
        "00000 set_policy {\"strict\":true}",
        "10000 request {\"name\":\"A\"}",
        "00000 approve {\"target\":\"$A\"}",
        "00000 list {}",
        "00000 revoke_device {\"target\":\"$A\"}",
        "10000 status {}"]))
    w("invitation-cascade", "\n".join([
        "00000 claim {\"token\":\"$T\"}",
        "00000 set_cascade {\"cascade\":true}",
        "00000 create_invite {\"minutes\":5}",
        "10000 request {\"token\":\"$K\",\"name\":\"A\"}",
        "10000 create_invite {\"minutes\":10080}",
        "20000 request {\"token\":\"$K\"}",
        "10000 revoke_invite {\"target\":\"$I\"}",
        "+301",
        "10000 list {}"]))
    w("refusals", "\n".join([
        "00001 claim {\"token\":\"$T\"}",
        "00001 claim {\"token\":\"$T\"}",
        "01000 status {}", "00100 status {}", "00030 status {}", "00040 status {}", "00010 status {}",
        "00002 status {}", "00003 status {}", "00000 status []", "00000 status ",
        "00000 create_invite {\"minutes\":4}", "00000 create_invite {\"minutes\":10081}",
        "00000 approve {\"target\":\"$X\"}", "00000 unknown {}", "30000 approve {}",
        "!{\"action\":\"status\"}", "!{}", "!not json"]))
    w("claim-deadline", "+3601\n00000 claim {\"token\":\"$T\"}\n+1\n00000 claim {\"token\":\"$T\"}")
    w("rate-window", "\n".join(["00000 status {}"] * 66 + ["+1", "00000 status {}"]))


def call_frames_seeds(w):
    key = "MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE="
    packet = {"type": "CALL_PACKET", "room": "ab", "sender": key, "recipient": key, "sender_dh": "sd",
              "recipient_dh": "rd", "timestamp": 1800000000, "nonce": "n", "ciphertext": "c", "mac": "m",
              "signature": "c2ln"}
    w("packet", b"\x00" + json.dumps(packet).encode())
    w("packet-fraction-time", b"\x00" + json.dumps(dict(packet, timestamp=1800000000.5)).encode())
    w("packet-integral-double", b"\x00" + json.dumps(dict(packet, timestamp=1.8e9)).encode())
    w("packet-line-feed", b"\x00" + json.dumps(dict(packet, mac="m\nx")).encode())
    w("packet-no-mac", b"\x00" + json.dumps({k: v for k, v in packet.items() if k != "mac"}).encode())
    response = {"type": "HANDSHAKE_RESPONSE", "client_public_key": key, "nonce": "bm9uY2U=", "timestamp": 1800000000,
                "signature": "c2ln", "call_proof": "cHJvb2Y=", "inbox_updates": True}
    w("call-access", b"\x01" + json.dumps(response).encode())
    w("call-access-inbox-text", b"\x01" + json.dumps(dict(response, inbox_updates="true")).encode())
    w("call-access-no-proof", b"\x01" + json.dumps({k: v for k, v in response.items() if k != "call_proof"}).encode())
    w("push-tag", b"\x02" + json.dumps({"notify": True, "push_tag": "a" * 64}).encode())
    w("push-tag-upper", b"\x02" + json.dumps({"notify": True, "push_tag": "A" * 64}).encode())
    w("endpoint", b"\x03https://push.example:8443/wake\nhttps://push.example:8443")
    w("endpoint-fragment", b"\x03https://push.example:8443/wake#x\nhttps://push.example:8443")
    w("endpoint-user", b"\x03https://u@push.example:8443/wake\nhttps://push.example:8443")


def s3_list_xml_seeds(w):
    def contents(key, size="1", modified="2009-10-12T17:50:30.000Z"):
        return (f"<Contents><Key>{key}</Key><LastModified>{modified}</LastModified>"
                f"<ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag><Size>{size}</Size>"
                "<StorageClass>STANDARD</StorageClass></Contents>")

    def page(inner):
        return ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                f"<Name>media</Name><Prefix></Prefix><MaxKeys>1000</MaxKeys>{inner}</ListBucketResult>")

    w("truncated", page("<IsTruncated>true</IsTruncated><NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveD"
                        "s2J/wm36Hy4vbOwM=</NextContinuationToken>" + contents("a") + contents("b/c", "0")))
    w("last-page", page("<IsTruncated>false</IsTruncated>" + contents("photos/2024/x.jpg", "70000")))
    w("empty", page("<KeyCount>0</KeyCount><IsTruncated>false</IsTruncated>"))
    w("entities", page(contents("a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos; caf&#xE9; &#128512;")))
    w("cdata-comment-prefix", '<s3:ListBucketResult xmlns:s3="x"><!-- c --><s3:Contents><s3:Key><![CDATA[<k>]]>'
                              '</s3:Key><s3:Size>2</s3:Size><s3:LastModified>2013-05-24T02:00:00.5+02:00'
                              "</s3:LastModified></s3:Contents></s3:ListBucketResult>")
    w("truncated-without-token", page("<IsTruncated>true</IsTruncated>" + contents("a")))
    w("unknown-entity", page(contents("a&nbsp;b")))
    w("doctype", '<!DOCTYPE x [<!ENTITY a "aaaa">]><ListBucketResult/>')
    w("mismatched", "<ListBucketResult><Contents></ListBucketResult></Contents>")
    w("size-overflow", page(contents("k", "9223372036854775808")))
    w("bad-time", page(contents("k", "1", "2009-13-12T17:50:30Z")))
    w("deep", "<ListBucketResult>" + "<a>" * 17 + "</a>" * 17 + "</ListBucketResult>")
    w("error-document", '<?xml version="1.0" encoding="UTF-8"?><Error><Code>NoSuchBucket</Code>'
                        "<Message>The specified bucket does not exist</Message></Error>")


def home_config_seeds(w):
    full = {"turn": {"listen": "0.0.0.0:3478", "public_ip": "203.0.113.7", "min_port": 49160, "max_port": 49200,
                     "max_allocations": 41},
            "acme": {"email": "op@example.org", "directory": "https://acme-v02.api.letsencrypt.org/directory",
                     "accept_terms": True, "http_port": 8080},
            "local_certificate": "selfsigned", "access_enabled": True, "public_url": "https://203.0.113.7",
            "listen": "0.0.0.0:443", "messenger_listen": "127.0.0.1:18080", "discovery_listen": "127.0.0.1:18081",
            "data_dir": ".", "cert_file": "tls.local.bundle.pem", "key_file": "tls.local.bundle.pem",
            "bin_dir": "/opt/vinu/bin"}
    w("full", json.dumps(full, indent=2))
    w("minimal", json.dumps({"public_url": "https://[2001:db8::7]:8443", "listen": "[::]:8443"}))
    w("null-turn", json.dumps(dict(full, turn=None)))
    w("unknown-key", json.dumps(dict(full, extra=1)))
    w("unknown-turn-key", json.dumps(dict(full, turn=dict(full["turn"], realm="x"))))
    w("duplicate-key", '{"listen":"0.0.0.0:1","listen":"0.0.0.0:2"}')
    w("trailing-object", json.dumps(full) + "{}")
    w("trailing-space", json.dumps(full) + " \r\n\t")
    w("port-as-text", json.dumps(dict(full, acme=dict(full["acme"], http_port="80"))))
    w("escaped-path", json.dumps(dict(full, data_dir="C:\\VINU <data> & \u2028")))
    w("invalid-utf8", b'{"bin_dir":"\xff\xfe"}')
def stun(method, cls, attrs, tid=b"\x01" * 12, length=None):
    mtype = (method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) | ((cls & 1) << 4) | ((cls & 2) << 7)
    body = b"".join(struct.pack("!HH", t, len(v)) + v + b"\0" * (-len(v) % 4) for t, v in attrs)
    return struct.pack("!HHI", mtype, len(body) if length is None else length, 0x2112A442) + tid + body


def xor_peer(ip, port):
    raw = struct.unpack("!I", bytes(ip))[0]
    return struct.pack("!BBHI", 0, 1, port ^ 0x2112, raw ^ 0x2112A442)


def turn_message_seeds(w):
    # The first byte picks the road: 0 UDP client, 1 TCP client, 2 peer datagram,
    # 3 attributes of a request the target signs (the next byte is the method).
    udp = struct.pack("!I", 17 << 24)
    attrs = lambda *a: b"".join(struct.pack("!HH", t, len(v)) + v + b"\0" * (-len(v) % 4) for t, v in a)
    w("udp-binding", b"\x00" + stun(0x001, 0, []))
    w("udp-allocate-unsigned", b"\x00" + stun(0x003, 0, [(0x0019, udp)]))
    w("udp-send-indication", b"\x00" + stun(0x006, 1, [(0x0012, xor_peer([8, 8, 8, 8], 53)), (0x0013, b"hello")]))
    w("udp-send-to-private", b"\x00" + stun(0x006, 1, [(0x0012, xor_peer([10, 1, 2, 3], 53)), (0x0013, b"x")]))
    w("udp-channel-data", b"\x00" + struct.pack("!HH", 0x4000, 5) + b"media")
    w("udp-channel-unbound", b"\x00" + struct.pack("!HH", 0x7FFE, 3) + b"abc")
    w("udp-channel-lying-length", b"\x00" + struct.pack("!HH", 0x4000, 0xFFFF) + b"abc")
    w("udp-attribute-lying-length", b"\x00" + stun(0x003, 0, [(0x0019, udp)])[:22] + b"\xff\xff" + udp)
    w("udp-header-lying-length", b"\x00" + stun(0x003, 0, [(0x0019, udp)], length=200))
    w("tcp-allocate-unsigned", b"\x01" + stun(0x003, 0, [(0x0019, udp)]))
    w("tcp-channel-data", b"\x01" + struct.pack("!HH", 0x4000, 5) + b"media\0\0\0")
    w("peer-datagram", b"\x02" + b"rtp payload")
    w("signed-allocate", b"\x03\x03" + attrs((0x0019, udp)))
    w("signed-allocate-tcp", b"\x03\x03" + attrs((0x0019, struct.pack("!I", 6 << 24))))
    w("signed-allocate-even-port", b"\x03\x03" + attrs((0x0019, udp), (0x0018, b"\x80")))
    w("signed-refresh-zero", b"\x03\x04" + attrs((0x000D, b"\0\0\0\0")))
    w("signed-permission-public", b"\x03\x08" + attrs((0x0012, xor_peer([8, 8, 4, 4], 1))))
    w("signed-permission-loopback", b"\x03\x08" + attrs((0x0012, xor_peer([127, 0, 0, 1], 1))))
    w("signed-permission-own-address", b"\x03\x08" + attrs((0x0012, xor_peer([203, 0, 113, 7], 50001))))
    w("signed-channel-bind", b"\x03\x09" + attrs((0x000C, b"\x7f\xfe\0\0"), (0x0012, xor_peer([8, 8, 4, 4], 9))))
    w("signed-connect", b"\x03\x0a" + attrs((0x0012, xor_peer([8, 8, 4, 4], 80))))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py <corpus directory>")
    root = sys.argv[1]
    for target, make in [("fuzz_json", json_seeds), ("fuzz_base64", base64_seeds), ("fuzz_hostport", hostport_seeds),
                         ("fuzz_url", url_seeds), ("fuzz_compact", compact_seeds), ("fuzz_trust", trust_seeds),
                         ("fuzz_websocket", websocket_seeds), ("fuzz_queue_record", queue_record_seeds),
                         ("fuzz_dispatch_decoders", dispatch_seeds), ("fuzz_handshake_response", handshake_seeds),
                         ("fuzz_ws_reader", ws_reader_seeds),
                         ("fuzz_access_state", access_state_seeds), ("fuzz_access_request", access_request_seeds),
                         ("fuzz_call_frames", call_frames_seeds), ("fuzz_s3_list_xml", s3_list_xml_seeds),
                         ("fuzz_home_config", home_config_seeds), ("fuzz_turn_message", turn_message_seeds)]:
        make(lambda name, data, t=target: write(root, t, name, data))


if __name__ == "__main__":
    main()
