"""A small embedder command for the tests: a hashed bag of words.

Speaks the embedder command protocol: the text arrives as UTF-8 on standard
input (no terminator) and the answer is one JSON array of numbers on
standard output. Each lower-cased word adds 1 to the component its CRC-32
picks; the vector is normalised, so texts sharing words are near and texts
sharing none are orthogonal. Deterministic across runs and machines (CRC-32,
unlike hash(), is not salted).

    bag_of_words_embed.py [DIM]        (default 64)
"""
import json
import math
import re
import sys
import zlib


def embed(text, dim):
    v = [0.0] * dim
    for word in re.findall(r"\w+", text.lower()):
        v[zlib.crc32(word.encode()) % dim] += 1.0
    norm = math.sqrt(sum(x * x for x in v))
    # An empty text still gets a vector: the protocol wants one of the
    # probe's length for every text.
    return [x / norm for x in v] if norm else [0.0] * (dim - 1) + [1.0]


def main():
    dim = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    text = sys.stdin.buffer.read().decode("utf-8", errors="replace")
    sys.stdout.write(json.dumps(embed(text, dim)))


if __name__ == "__main__":
    main()
