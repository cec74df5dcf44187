#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/.

The seeds are plain inputs in each target's own layout (see the target's
source); the regression inputs of findings are kept beside them under names
starting with "regression-". Run again after changing a layout; it only adds or
overwrites the seeds it makes.
"""
import io
import os
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def provider(*parts, tail=b""):
    """Bytes that FuzzedDataProvider reads back as the given strings, in order,
    with ConsumeRandomLengthString (a backslash is doubled, and a backslash and
    another character ends a string), followed by the raw tail (what
    ConsumeRemainingBytes takes)."""
    out = b""
    for part in parts:
        if isinstance(part, str):
            part = part.encode("latin-1")
        out += part.replace(b"\\", b"\\\\") + b"\\n"
    return out + (tail.encode("latin-1") if isinstance(tail, str) else tail)


# FuzzedDataProvider takes integers and booleans from the end of the data.
def with_tail_bytes(data, *values):
    return data + bytes(reversed(values))


def wildcard():
    cases = [
        ("C:\\DATA\\REPORT.DOC", ["*C:\\DATA\\*.DOC", "*.doc", "c:\\data\\report.do?"]),
        ("abcabcabd", ["*abd", "a*b*c*d", "*a?d", "*"]),
        ("", ["", "*", "?", "**"]),
        ("www.example.com", ["*.EXAMPLE.*", "*example*", "www.?xample.com"]),
        ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", ["a*a*a*a*a*a*a*a*a*c", "*a*a*a*b"]),
        ("\xc3\x84rger", ["\xc3\xa4*", "?*", "*\xc3\x84*"]),
        ("x?y*z", ["x?y*z", "x\\?y", "*?*"]),
    ]
    for i, (text, patterns) in enumerate(cases):
        write("fuzz_wildcard", "seed-%02d" % i, provider(text, *patterns))


def versions():
    cases = [("4.1.0.3", "4.1", "4.1.0.3"), ("1.10", "1.9", "2"), ("build 2 rev 7", "2.7", "2.7.0"),
             ("", "0", "0.0.0"), ("99999999999", "2147483647", "2147483648"), ("007", "7", "7.0"),
             ("1.0", "1.0.0", "abc")]
    for i, (a, b, c) in enumerate(cases):
        write("fuzz_versions", "seed-%02d" % i, provider(a, b, tail=c))


INI_TEXTS = [
    "[Setup]\r\nPath=C:\\Agent\r\n\r\n[rules]\r\nFile=a.zip\r\n",
    "\xef\xbb\xbf[A]\nk = \"quoted value\" \nK=second\n;comment\n[a]\nlater=1\n",
    "junk before\n[S]\n=no name\nnoequals\n[Unclosed\nx=1\n[]\nempty=section\n",
    "[S]\nkey=value\r",
    "[S]\r\nk=v\n[T]\nz=\t'y'\t",
    "[S]\nk\x00hidden=1\nv=a\x00b\n",
    "",
]


def ini():
    changes = [(0, "S", "key", "new value"), (1, "S", "k", ""), (2, "A", "", ""), (0, "New", "n", "'q'"),
               (0, " S ", " k ", " spaced "), (1, "T", "z", ""), (0, "rules", "File", "b.zip")]
    n = 0
    for text in INI_TEXTS:
        for change, section, key, value in changes:
            data = provider(section, key, value, tail=text)
            # The change is the first integral taken: from the last byte.
            write("fuzz_ini", "seed-%02d" % n, with_tail_bytes(data, change))
            n += 1


RULES = [
    "[PARAMETERS]\nVERSION=7.2.1\nPASSWORD=secret\n[FILEOPENING]\n*_PC=C:\\DATA\\*.DOC\nFUZZ_PC=*.EXE\n"
    "JOHN_USER=C:\\TEMP\\*\n[BLOCKEDPORTS]\n*_PC=80\n10.1.2.3_PC=+443x\n[INTERNET]\n*_PC=0108-17\n"
    "*_USER=07255-300\nMESSAGE=No web now\n",
    "[FILEOPENING]\nA_PC=1\n[fileopening]\nB_PC=2\n[]\nC_PC=3\n[SET\x01UP]\nD_PC=4\nE_PC=x\x02y\n",
    "before=section\n[UNKNOWN]\n*_PC=1\n[SETUP]\nnot an entry\n*_PC=first\n*_pc=second\nOTHER_PC=x\n"
    "NOSCOPE=y\n",
    "[PARAMETERS]\nVERSION=\nVERSION=9\n[AUTHORIZEDPORTS]\n*_PC=-1\n*_PC=65536\n[INTERNET]\n*_PC=99-\n"
    "*_PC=0\n",
    "\r\n;comment\r\n[PARAMETERS]\r\nVERSION=\"1.2\"\r\n" + "".join("[S%d]\r\nk=v\r\n" % i for i in range(40)),
]


def rules():
    for i, text in enumerate(RULES):
        write("fuzz_rules_file", "seed-%02d" % i, with_tail_bytes(text.encode("latin-1"), 63))
        write("fuzz_rules_file", "seed-%02d-limit" % i, with_tail_bytes(text.encode("latin-1"), 3))


def zip_bytes(members, comment=b""):
    """members: (name, data, external_attr or None, compress_type)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, attr, method in members:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            if attr is not None:
                info.external_attr = attr
            archive.writestr(info, data)
        archive.comment = comment
    return buffer.getvalue()


def unzip():
    stored, deflated = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
    link = (0o120777 << 16)
    write("fuzz_unzip", "seed-plain", zip_bytes([("Rules.rls", b"[PARAMETERS]\nVERSION=1\n", None, deflated),
                                                 ("Policies/", b"", 0x10, stored),
                                                 ("Policies/a.rls", b"x" * 100, None, stored)]))
    write("fuzz_unzip", "seed-backslash", zip_bytes([("Sub\\Deeper\\file.txt", b"data", None, deflated)]))
    write("fuzz_unzip", "seed-hostile-names",
          zip_bytes([("../evil.txt", b"1", None, stored), ("/abs.txt", b"2", None, stored),
                     ("C:x.txt", b"3", None, stored), ("a/../../b.txt", b"4", None, stored),
                     ("CON", b"5", None, stored), ("aux.txt", b"6", None, stored)]))
    write("fuzz_unzip", "seed-links",
          zip_bytes([("link", b"/etc/passwd", link, stored), ("up/file.txt", b"through a link", None, stored),
                     ("UP/other.txt", b"other case", None, stored), ("escape", b"replaces the link", None, stored)]))
    write("fuzz_unzip", "seed-case",
          zip_bytes([("Dir/a.txt", b"a", None, stored), ("DIR/b.txt", b"b", None, stored),
                     ("dir", b"a file where a folder is", None, stored)]))
    write("fuzz_unzip", "seed-bomb", zip_bytes([("zeros.bin", b"\0" * (3 << 20), None, deflated)]))
    write("fuzz_unzip", "seed-empty", zip_bytes([]))
    write("fuzz_unzip", "seed-comment", zip_bytes([("a", b"a", None, stored)], comment=b"PK\x05\x06 fake"))
    # A member whose header claims fewer bytes than it holds.
    data = bytearray(zip_bytes([("liar.txt", b"0123456789" * 20, None, stored)]))
    central = data.rfind(b"PK\x01\x02")
    struct.pack_into("<I", data, central + 24, 10)
    struct.pack_into("<I", data, 22, 10)
    write("fuzz_unzip", "seed-lying-size", bytes(data))


def paths():
    cases = [
        (False, None, None, "C:\\Data\\file.txt"), (False, None, None, "c:\\data\\TOETC\\passwd"),
        (False, None, None, "C:\\Data\\Up\\secret\\file.txt"), (False, None, None, "C:\\Data\\Secret"),
        (False, None, None, "C:\\Data\\ToD\\Other"), (False, None, None, "C:\\Data\\Inside\\System32"),
        (False, None, None, "C:\\Data\\Through\\file.txt"), (False, None, None, "C:\\Data\\Loop\\x"),
        (False, None, None, "C:\\Data\\PingA"), (False, None, None, "C:\\Data\\Dangling"),
        (False, None, None, "C:\\Data\\DanglingDeep"), (False, None, None, "C:\\Data\\DanglingInside"),
        (False, None, None, "C:\\Data\\ToDangling"), (False, None, None, "C:\\..\\..\\Windows"),
        (False, None, None, "\\\\server\\share\\Out\\secret"), (False, None, None, "\\\\SERVER\\SHARE\\inside\\x"),
        (False, None, None, "\\\\server\\..\\x"), (False, None, None, "E:\\Root\\etc"), (False, None, None, "E:\\Files"),
        (True, None, None, "C:\\Data\\*.txt"), (False, None, None, "C:relative\\..\\x"), (False, None, None, "\\rooted"),
        (False, 0, "/etc", "C:\\Data\\Fz\\passwd"), (False, 0, "../../../secret/x", "C:\\Data\\fz"),
        (False, 1, "Data/../..", "C:\\Fz\\secret"), (False, 2, "../..", "C:\\Data\\Deep\\Deeper\\Fz\\file.txt"),
        (False, 3, "../../../secret", "\\\\server\\share\\Fz\\file.txt"), (False, 0, "Inside", "C:\\Data\\Fz\\System32"),
    ]
    for i, (wild, folder, target, path) in enumerate(cases):
        data = provider(target, tail=path) if folder is not None else path.encode("latin-1")
        # From the end: wildcards, then whether a link is placed, then its folder.
        tail = [1 if wild else 0, 1 if folder is not None else 0]
        if folder is not None:
            tail.append(folder)
        write("fuzz_paths", "seed-%02d" % i, with_tail_bytes(data, *tail))


def ipv4(payload, dport=80, ihl=5, offset=5, fragment=0, protocol=6, padding=b""):
    tcp = struct.pack(">HHIIBBHHH", 40000, dport, 1, 0, offset << 4, 0x18, 65535, 0, 0)
    tcp += b"\0" * (offset * 4 - 20)
    total = ihl * 4 + len(tcp) + len(payload)
    ip = struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, 0, total, 1, fragment, 64, protocol, 0,
                     bytes([10, 0, 0, 5]), bytes([93, 184, 216, 34]))
    ip += b"\0" * (ihl * 4 - 20)
    return b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + ip + tcp + payload + padding


def ipv6(payload, dport=443, extensions=(), destination=bytes.fromhex("20010db8000000000000000000000001")):
    tcp = struct.pack(">HHIIBBHHH", 40000, dport, 1, 0, 5 << 4, 0x18, 65535, 0, 0)
    chain = b""
    kinds = [kind for kind, _ in extensions] + [6]
    for i, (kind, body) in enumerate(extensions):
        if kind == 44:
            chain += bytes([kinds[i + 1], 0]) + body
        elif kind == 51:
            chain += bytes([kinds[i + 1], (len(body) + 2) // 4 - 2]) + body
        else:
            chain += bytes([kinds[i + 1], (len(body) + 2) // 8 - 1]) + body
    body = chain + tcp + payload
    ip = struct.pack(">IHBB16s16s", 0x60000000, len(body), kinds[0], 64, bytes(15) + b"\x01", destination)
    return b"\x02" * 6 + b"\x04" * 6 + b"\x86\xdd" + ip + body


GET = b"GET http://www.example.com/x  HTTP/1.1\r\nHost:  www.example.com \r\n\r\n"


def frame():
    rules = [(b"80|443", 0), (b"*.example.com|10.*", 2), (b"intranet", 4)]
    frames = [
        ipv4(GET), ipv4(GET, ihl=6, offset=6), ipv4(b"", padding=b"\0" * 20), ipv4(GET, fragment=0x2001),
        ipv4(GET, protocol=17), ipv4(b"GET /index.html HTTP/1.0\r\nHost: intranet\r\n", dport=8080),
        ipv6(GET), ipv6(GET, extensions=[(0, b"\x01\x04\0\0\0\0"), (44, b"\0\0\0\0\0\x01")]),
        ipv6(GET, extensions=[(43, b"\0" * 6), (60, b"\x01\x04" + b"\0" * 12)]),
        ipv6(GET, extensions=[(51, b"\0" * 10)]), ipv6(GET, extensions=[(44, b"\x01\x00\0\0\0\x01")]),
        ipv6(b"", destination=bytes(10) + b"\xff\xff\x0a\x00\x00\x01"),
        ipv6(b"", destination=bytes.fromhex("20010db8000000010000000000000000")),
    ]
    for i, data in enumerate(frames):
        lists = b"".join(items + b"\\n" for items, _ in rules[: 1 + i % 3])
        types = [kind for _, kind in rules[: 1 + i % 3]]
        # From the end: the number of entries, then each entry's type.
        write("fuzz_frame", "seed-%02d" % i, with_tail_bytes(lists + data, len(types), *types))
    write("fuzz_frame", "seed-authorized", with_tail_bytes(b"22|-1|9223372036854775808\\n" + ipv4(GET, dport=22), 1, 1))


def xml():
    messages = [
        "<Message><Header><Source>32</Source><Destination>3</Destination></Header><Action ID=\"32000\"/>"
        "<Data><Name>john</Name><Domain>WORK</Domain><SID>S-1-5-21-1-2-3-1001</SID><SessionId>1</SessionId>"
        "</Data></Message>",
        "<MESSAGE><header><source> 31 </source></header><Version>7.2.1</Version><Status>-1</Status>"
        "<File>C:\\Agent\\Rules.zip</File><Product>4294967295</Product></MESSAGE>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Message><Message>\xe4 &amp; &#13;&#10;"
        "<![CDATA[ <raw> ]]></Message><Level>99999999999</Level></Message>",
        "<Message><Password>  p&lt;a&quot;ss  </Password><Password>second</Password></Message>",
        "<!DOCTYPE M [<!ENTITY a \"aaaa\">]><M><T>&a;</T></M>",
        "<a><a><a><a><a><a><a><a></a></a></a></a></a></a></a></a>",
        "\xef\xbb\xbf<Message ID='1' id='2'><Data>\t\r\n</Data></Message>",
    ]
    for i, text in enumerate(messages):
        data = text.encode("latin-1")
        write("fuzz_xml", "seed-%02d" % i, with_tail_bytes(data, 0))
    # A limit: the boolean, then the limit, from the end.
    write("fuzz_xml", "seed-limited", with_tail_bytes(messages[0].encode("latin-1"), 1, 40))


def audit():
    reports = [
        "200|*|C:\\DATA\\REPORT.DOC\n", "201|C:\\TOOLS\\SETUP.EXE|*\n", "101|1|135|135\n", "101|0|8080|8080\r\n",
        "100|1|*.EXAMPLE|www.example\n", "100|0|*|intranet\n", "102|www.example.com\n",
        "203|*|C:\\X\\a.doc\n204|*|C:\\Y\n", "200|*|C:\\DATA\\\x01\x00\x7f.DOC\r\r\n", "||||\n\n|\n",
    ]
    for i, text in enumerate(reports):
        write("fuzz_audit", "seed-%02d" % i, text)


def device():
    # From the end: a poll (probability, size), then steps: 3-5 a request (code
    # pick, probability, then its list from the front; a pick of 192 or more
    # reads the code itself), 0 an open, 1 a close, 2 a poll.
    never = (0, 0, 0, 0)
    lists = ["10.*|*.example.com", "80|443|8000-8080", "intranet|www.example", "", "\xff|||-1|65536"]
    requests = [(0,), (3,), (4,), (1,), (2,)]
    for i in range(len(lists)):
        front = b"".join(provider(text) for text in lists[i:] + lists[:i])
        tail = list(never) + [32]
        for step, (pick,) in enumerate(requests):
            tail += [3 + step % 3, (pick + i) % 5] + list(never)
        tail += [4, 129] + list(never) + [0, 2] + list(never) + [1, 1]
        tail += [5, 200, 0x96, 0x01, 0x00, 0x2C] + list(never) + [2] + list(never) + [8]
        write("fuzz_device", "seed-%02d" % i, with_tail_bytes(front, *tail))


def message():
    def envelope(source, kind, payload=""):
        return ("<Message><Header><Source>%d</Source><Destination>3</Destination></Header>"
                "<Data><Action ID=\"%d\">%s</Action></Data></Message>" % (source, kind, payload))

    def product_file(path):
        return envelope(3, 10, "<File>%s</File><Product>3</Product>" % path)

    # (peer: 0 the rules module, 1 the agent core, 2 the console, 3 a product not served; message)
    cases = [
        (0, product_file("C:\\Packages\\Rules.rls")),
        (1, product_file("C:\\..\\..\\..\\outside\\Rules.zip")),
        (0, product_file("..\\..\\..\\..\\outside\\Rules.rls")),
        (1, product_file("\\\\WS-FUZZ\\C$\\..\\..\\..\\outside\\Rules.zip")),
        (0, product_file("/dev/shm/outside/Rules.rls")),
        (0, product_file("C:/Packages/../../../../outside/Rules.rls")),
        (3, product_file("C:\\Packages\\Rules.rls")),
        (2, envelope(32, 32000, "<Name>ALICE</Name><Domain>WORK</Domain><SID>S-1-5-21-1-2-3-1001</SID>"
                                "<SessionID>1</SessionID>")),
        (2, envelope(32, 3001, "<Password>secret</Password>")),
        (2, envelope(32, 3003)),
        (2, envelope(32, 3004)),
        (2, envelope(32, 10, "<File>C:\\Packages\\Rules.rls</File><Product>3</Product>")),
    ]
    for i, (peer, text) in enumerate(cases):
        write("fuzz_message", "seed-%02d" % i, with_tail_bytes(text.encode("latin-1"), peer, i % 2))
        # The same envelopes for the XML target (no limit).
        if i >= 6:
            write("fuzz_xml", "seed-envelope-%02d" % (i - 6), with_tail_bytes(text.encode("latin-1"), 0))


if __name__ == "__main__":
    for make in (wildcard, versions, ini, rules, unzip, paths, frame, xml, audit, device, message):
        make()
    sys.exit(0)
