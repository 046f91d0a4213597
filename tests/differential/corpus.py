"""The differential corpus: hand-picked hostile cases, every Unicode code point,
and cases generated from a fixed seed, so that every run feeds the same inputs.

A case is a tuple: the piece it exercises, then its inputs as bytes.
  ("unicode",)                    the Unicode version each side's tables follow
  ("flag", arg, arg, ...)         the option parser with the installer's table
  ("decode", body)                the gateway answer's decoder
  ("encode", client_id, secret)   the token request's encoder
  ("quote", text)                 quoting in messages (Go's %q)
  ("trim", text)                  trimming white space
"""

import random

SEED = 13_2026
MAX_DEPTH = 10_000  # Go's encoding/json refuses deeper nesting


def utf8(code):
    """The UTF-8 bytes of a code point; a surrogate gives its (invalid) three-byte form."""
    return chr(code).encode("utf-8", "surrogatepass")


UTF8 = [utf8(code) for code in range(0x110000)]  # every code point, in order


def block(first):
    """The 64 code points from `first` on, in UTF-8."""
    return b"".join(UTF8[first:first + 64])


# Every character with the Unicode White_Space property, and neighbours that lack it.
SPACES = [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
          0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
NEAR_SPACES = [0x00, 0x1C, 0x1D, 0x1E, 0x1F, 0x7F, 0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0xFFFD]

# Byte strings that are not valid UTF-8: stray continuation bytes, overlong
# forms, surrogates, code points past U+10FFFF, truncated sequences.
INVALID_UTF8 = [b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf",
                b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf0\x80\x80\x80", b"\xf4\x90\x80\x80",
                b"\xf5\x80\x80\x80", b"\xff", b"\xfe", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc3",
                b"\xe2\x80", b"\xe2\x80\xa8\x80", b"\xc2\x85\x85"]

HOSTILE_TEXTS = ([b"", b" ", b"a", b"\x00", b"\"", b"\\", b"<>&", b"\x7f", b"\t\n\v\f\r\a\b",
                  b"\xe2\x80\xa8\xe2\x80\xa9", b"\xef\xbb\xbf", b"\xe2\x84\xaa", b"\xc5\xbf", b"\xef\xbf\xbd",
                  b"\xf4\x8f\xbf\xbf", b"\xf0\x9f\x98\x80", b"\\u0000", b"%q %v %s", b"=", b"-", b"--"]
                 + INVALID_UTF8 + [utf8(c) for c in SPACES + NEAR_SPACES])


def random_text(rng, length=None):
    """A short text mixing ASCII, hostile pieces and random code points."""
    if length is None:
        length = rng.randrange(0, 8)
    parts = []
    for _ in range(length):
        roll = rng.random()
        if roll < 0.35:
            parts.append(bytes([rng.randrange(0x20, 0x7F)]))
        elif roll < 0.6:
            parts.append(rng.choice(HOSTILE_TEXTS))
        elif roll < 0.75:
            parts.append(bytes([rng.randrange(0, 0x100)]))
        else:
            parts.append(utf8(rng.choice([rng.randrange(0x80, 0x800), rng.randrange(0x800, 0x10000),
                                          rng.randrange(0x10000, 0x110000)])))
    return b"".join(parts)


# ---------------------------------------------------------------- option parser

TEXT_OPTIONS = [b"gateway", b"ou", b"cluster-name", b"kubeconfig", b"token", b"api-key-id", b"api-key-secret"]
NAMES = TEXT_OPTIONS + [b"version", b"help", b"h", b"Gateway", b"VERSION", b"x", b"gateway ", b"ou\xc2\xa0",
                        b"vers\xffion", b"\xe2\x80\xa8", b"-", b"=", b"", b"version=", b"g=ateway"]
BOOL_SPELLINGS = [b"1", b"t", b"T", b"TRUE", b"true", b"True", b"0", b"f", b"F", b"FALSE", b"false", b"False",
                  b"on", b"off", b"yes", b"tRUE", b"FaLsE", b"2", b" true", b"true ", b"", b"\xc2\xa0", b"\x00"]


def flag_cases(rng):
    hand_picked = [
        [], [b""], [b"-"], [b"--"], [b"---"], [b"---gateway", b"g"], [b"-=x"], [b"--=x"], [b"-="], [b"--="],
        [b"-gateway"], [b"--gateway"], [b"-gateway="], [b"-gateway=a=b"], [b"-gateway", b"-ou"],
        [b"--gateway", b"--ou", b"x"], [b"-gateway", b"--", b"-ou", b"x"], [b"-gateway", b"a", b"--", b"-ou", b"b"],
        [b"-version", b"false"], [b"-version=false"], [b"-version=on"], [b"-version="], [b"--version"],
        [b"-version", b"-version=x"], [b"-version=0", b"-version=x"], [b"-version=\xc2\xa0"],
        [b"-version=\xe2\x80\xa8"], [b"-version=\xff"], [b"-version=\xef\xbb\xbf"], [b"-version=\x00"],
        [b"-help"], [b"-h"], [b"--help"], [b"--h"], [b"-help=1"], [b"-h=x"], [b"-gateway", b"g", b"-help"],
        [b"-x"], [b"-Gateway", b"g"], [b"-vers\xffion"], [b"-\xff"], [b"--\xe2\x80\xa8"], [b"- gateway"],
        [b"deploy", b"-gateway", b"a"], [b"-gateway", b"a", b"word", b"-ou", b"b"], [b" -gateway", b"a"],
        [b"-ou", b""], [b"-ou"], [b"-gateway", b"a", b"-gateway", b"b"], [b"-\x00"], [b"-gateway\x00=x"],
        [b"-api-key-secret", b"-version"], [b"-cluster-name=", b"-"], [b"-token", b"--"],
    ]
    hand_picked += [[b"-version=" + word] for word in BOOL_SPELLINGS]
    hand_picked += [[b"--version=" + word, b"rest"] for word in BOOL_SPELLINGS]
    for args in hand_picked:
        yield ("flag", *args)

    for _ in range(30_000):
        args = []
        for _ in range(rng.randrange(0, 7)):
            roll = rng.random()
            if roll < 0.7:
                arg = rng.choice([b"-", b"--", b"-", b"--", b"---", b""]) + rng.choice(NAMES)
                if rng.random() < 0.5:
                    arg += b"=" + rng.choice([rng.choice(BOOL_SPELLINGS), random_text(rng)])
            elif roll < 0.8:
                arg = rng.choice(BOOL_SPELLINGS)
            else:
                arg = random_text(rng)
            args.append(arg)
        yield ("flag", *args)


# ---------------------------------------------------------------- decoder

TOKEN_NAMES = [b"token", b"Token", b"TOKEN", b"tOkEn", b"to\xe2\x84\xaaen", b"TO\xe2\x84\xaaEN", b"\\u0074oken",
               b"to\\u212aen", b"to\\u212Aen", b"tokens", b"toke", b"token ", b" token", b"t\xc3\xb6ken",
               b"to\xc5\xbfen", b"\xc5\xbftoken", b"tok\\ud800en", b"tok\xffen", b"to\xc4\xb8en", b"tokeN",
               b"to\\u006ben", b"TOKE\\u004e", b"", b"x", b"client_id"]
NUMBERS = [b"0", b"-0", b"1", b"-1", b"1.5", b"-1.5e3", b"1e309", b"-1e309", b"1E400", b"1e-400", b"9" * 309,
           b"-" + b"9" * 400, b"1" + b"0" * 308, b"123456789012345678901234567890", b"18446744073709551616",
           b"-9223372036854775809", b"0.0000000000000000000000001", b"1e+2", b"1E-2", b"0e0",
           b"1." + b"5" * 500, b"1e" + b"9" * 30, b"0.0", b"-0.0e-0", b"1E+00", b"-1e-309", b"4.9e-324",
           b"1.7976931348623157e308", b"1.7976931348623159e308"]
BAD_NUMBERS = [b"01", b"-01", b"00", b"-00", b"1.", b".5", b"+1", b"1e", b"1e+", b"1e+-1", b"-", b"--1", b"---1",
               b"-+1", b"0x10", b"1.e1", b"0.e1", b"1e1.5", b"1e309.5", b"1.5.5", b"1e5e5", b"- 1", b"1 .5", b"1-2",
               b"\xd9\xa3", b"Infinity", b"NaN", b"-Infinity", b"1_000", b"-1e309-", b"-.5", b"0-0"]
STRINGS = [b'""', b'"abc"', b'"a\\u0041\\n\\"\\/\\\\"', b'"\\ud800"', b'"\\udc00"', b'"\\ud83d\\ude00"',
           b'"\\ude00\\ud83d"', b'"\\ud83dx"', b'"\\ud83d\\u0041"', b'"\\ud800\\ud800\\udc00"', b'"\\u0000"',
           b'"\xff\xfe"', b'"\xed\xa0\x80"', b'"\xc0\x80"', b'"a\x7fb"', b'"\xe2\x80\xa8"', b'"\\uD83D"',
           b'"\\uDBFF\\uDFFF"', b'"\xef\xbb\xbf"', b'"\\u00e9"', b'"  spaced  "', b'"\\u002"', b'"\\x41"',
           b'"\\\'"', b'"a\tb"', b'"a\nb"', b'"\x00"', b'"\\"']
LITERALS = [b"null", b"true", b"false"]
BAD_LITERALS = [b"nul", b"True", b"NULL", b"tru", b"nulll", b"undefined", b"'a'"]


def nested(depth, inner=b"1", opener=b"[", closer=b"]"):
    return opener * depth + inner + closer * depth


def nested_objects(depth, inner=b"1"):
    return b'{"a":' * depth + inner + b"}" * depth


def random_value(rng, depth):
    roll = rng.random()
    if depth > 3 or roll < 0.5:
        return rng.choice([rng.choice(NUMBERS), rng.choice(STRINGS), rng.choice(LITERALS), rng.choice(STRINGS)])
    if roll < 0.75:
        items = [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
        return b"[" + b",".join(items) + b"]"
    return random_object(rng, depth + 1)


def random_object(rng, depth=0):
    members = []
    for _ in range(rng.randrange(0, 5)):
        name = rng.choice(TOKEN_NAMES) if rng.random() < 0.6 else random_text(rng, 2).replace(b'"', b"").replace(
            b"\\", b"")
        value = random_value(rng, depth) if rng.random() < 0.7 else rng.choice(STRINGS)
        members.append(b'"' + name + b'":' + value)
    return b"{" + b",".join(members) + b"}"


MUTATION_BYTES = [b"\x00", b"\xff", b",", b"}", b"]", b"{", b"[", b'"', b"\\", b":", b" ", b"\t", b"\v", b"\xc2\xa0",
                  b"1e309", b"x", b"\n", b"\xef\xbb\xbf", b"/", b"*"]


def mutate(rng, body):
    at = rng.randrange(0, len(body) + 1)
    roll = rng.random()
    if roll < 0.3:
        return body[:at] + rng.choice(MUTATION_BYTES) + body[at:]
    if roll < 0.5 and body:
        return body[:at] + body[at + 1:]
    if roll < 0.65 and body:
        return body[:at] + rng.choice(MUTATION_BYTES) + body[at + 1:]
    if roll < 0.8:
        return body[:at]
    return body + rng.choice([b"\x00", b"\x00junk", b" \x00", b"\n", b" x", b"{}", b"\x00\x00", b"\r\n\t "])


def decode_cases(rng):
    bodies = [
        # A member that is skipped may hold any valid JSON, numbers of any size included.
        b'{"x":1e309,"token":"a"}', b'{"x":' + b"9" * 309 + b',"token":"a"}', b'{"x":[-1e309],"token":"a"}',
        b'{"x":{"y":[1E400,-1e-400,' + b"1" * 1000 + b'],"token":"in"},"token":"a"}', b'{"token":"a","x":1e309}',
        b'{"token":1e309}', b"1e309", b"[1e309]", b'{"x":1e309 2,"token":"a"}', b'{"x":1e309x,"token":"a"}',
        # A NUL byte ends nothing: after the value, before it, inside it.
        b'{"token":"a"}\x00', b'{"token":"a"}\x00junk', b'{"token":"a"} \x00', b'{"token":"a"}\n\x00\n',
        b'{"token":"a"}\x00{}', b"\x00", b" \x00 ", b'\x00{"token":"a"}', b'{"token":"a","x":[\x00]}',
        b'{"token":"a"\x00}', b'{"token":"a\x00"}', b'{"token":"a\\u0000"}',
        b"null\x00", b"[1]\x00", b'{"token":1}\x00', b"1\x00", b'"a"\x00',
        # Nesting at and past the limit, at the top and in a skipped member.
        nested(MAX_DEPTH), nested(MAX_DEPTH + 1), nested(MAX_DEPTH, b"[]"), nested(MAX_DEPTH - 1, b"[]"),
        nested_objects(MAX_DEPTH - 1, b'{"token":"deep"}'), nested_objects(MAX_DEPTH, b'{"token":"deep"}'),
        b'{"x":' + nested(MAX_DEPTH - 1) + b',"token":"a"}', b'{"x":' + nested(MAX_DEPTH) + b',"token":"a"}',
        b'{"x":' + nested(MAX_DEPTH - 2, b"[]") + b',"token":"a"}',
        b'{"x":' + nested(MAX_DEPTH - 1, b"[]") + b',"token":"a"}',
        b'{"x":' + nested(100_000) + b',"token":"a"}', nested(100_000, b"", b"[", b""),
        nested(MAX_DEPTH + 1, b"", b"[", b""),
        b'{"x":' + nested(MAX_DEPTH + 5, b"1", b"[", b"") + b"x", nested(MAX_DEPTH, b"x"),
        # Names: case folding, the Kelvin sign and the long s, escapes, duplicates.
        b'{"token":"a","TOKEN":"b","x":1}', b'{"token":"a","Token":null}', b'{"token":1,"token":"a"}',
        b'{"token":"a","token":1}', b'{"to\xe2\x84\xaaen":"k"}', b'{"to\\u212aen":"k"}', b'{"\xc5\xbftoken":"s"}',
        b'{"to\xc5\xbfen":"s"}', b'{"tok\\ud800en":"s"}', b'{"token":"a","token":"b","token":"c"}',
        b'{"x":{"token":"inner"}}', b'{"x":[{"token":"inner"}],"token":"outer"}',
        # Top-level values and white space.
        b"", b" ", b"\n", b"null", b" null ", b"true", b"false", b'"a"', b"1", b"[]", b"{}", b" \t\r\n{}\r\n\t ",
        b"\v{}", b"{}\f", b"\xc2\xa0{}", b"{}\xe2\x80\xa8", b'\xef\xbb\xbf{"token":"a"}', b"{} {}", b"{}{}", b"{}x",
        b"<html></html>", b"{", b"}", b"[", b'{"token"', b'{"token":', b'{"token":"a"', b'{"token":"a",}',
        b'{"token" "a"}', b"{'token':'a'}", b'{token:"a"}', b'{"token":"a"}//', b'/*c*/{"token":"a"}',
        b'{"a":[1,]}', b'{"a":[,1]}', b'{"a":1,,"token":"b"}', b'{,"token":"a"}', b'[1 2]',
        b'{"a" : 1 , "token" : "b" }',
    ]
    bodies += [b'{"x":' + n + b',"token":"n"}' for n in NUMBERS + BAD_NUMBERS]
    bodies += [b'{"token":' + n + b"}" for n in NUMBERS + BAD_NUMBERS]
    bodies += [b'{"x":' + s + b',"token":' + s + b"}" for s in STRINGS]
    bodies += [b'{"' + name + b'":"t","y":[' + name + b"]}" for name in TOKEN_NAMES]
    bodies += [b'{"' + name + b'":"t"}' for name in TOKEN_NAMES]
    bodies += [b'{"x":' + lit + b',"token":' + lit + b"}" for lit in LITERALS + BAD_LITERALS]
    bodies += [b'{"token":"' + text + b'"}' for text in HOSTILE_TEXTS]
    bodies += [b'{"' + text + b'":"' + text + b'"}' for text in HOSTILE_TEXTS]
    bodies += [utf8(c) + b'{"token":"a"}' + utf8(c) for c in SPACES + NEAR_SPACES]
    bodies += [b"[" + bytes([c]) + b"]" for c in range(0x100)]
    bodies += [b'{"token":"\\' + bytes([c]) + b'"}' for c in range(0x20, 0x7F)]
    bodies += [b'{"token":"a' + bytes([c]) + b'b"}' for c in range(0x100)]
    bodies += [b'{"a' + bytes([c]) + b'b":1,"token":"t"}' for c in range(0x100)]
    for body in bodies:
        yield ("decode", body)

    # Every code point inside the token, 64 to a case.
    for first in range(0, 0x110000, 64):
        yield ("decode", b'{"token":"' + block(first) + b'"}')

    for _ in range(40_000):
        body = random_object(rng) if rng.random() < 0.85 else random_value(rng, 0)
        for _ in range(rng.choice([0, 0, 1, 1, 2, 3])):
            body = mutate(rng, body)
        yield ("decode", body)


# ---------------------------------------------------------------- encoder, quoting, trimming

def encode_cases(rng):
    for text in HOSTILE_TEXTS:
        yield ("encode", text, b"secret")
        yield ("encode", b"id", text + text)
    for first in range(0, 0x110000, 64):
        yield ("encode", block(first), block(first)[::-1])  # reversed: the bytes scrambled into invalid UTF-8
    for _ in range(10_000):
        yield ("encode", random_text(rng), random_text(rng))


def quote_cases(rng):
    for byte in range(0x100):
        yield ("quote", bytes([byte]))
    for text in HOSTILE_TEXTS:
        yield ("quote", text)
        yield ("quote", b"a" + text + b"z")
    for _ in range(10_000):
        yield ("quote", random_text(rng))


def trim_cases(rng):
    pieces = [utf8(c) for c in SPACES + NEAR_SPACES] + INVALID_UTF8 + [b"x", b"\xc2", b"\x85", b"\xe2\x80"]
    for _ in range(20_000):
        yield ("trim", b"".join(rng.choice(pieces) for _ in range(rng.randrange(0, 7))))
    for text in HOSTILE_TEXTS:
        yield ("trim", text)


def code_point_lines():
    """Every code point quoted alone, and trimmed with "x" between two copies of
    itself, as corpus lines (the piece, a tab, the input in hex): two million
    cases, built in bulk because building them one by one takes seconds."""
    hexes = [text.hex() for text in UTF8]
    return [f"quote\t{h}" for h in hexes] + [f"trim\t{h}78{h}" for h in hexes]


def cases():
    """Every case but those of code_point_lines(), in a fixed order."""
    rng = random.Random(SEED)
    yield ("unicode",)
    yield from flag_cases(rng)
    yield from decode_cases(rng)
    yield from encode_cases(rng)
    yield from quote_cases(rng)
    yield from trim_cases(rng)
