"""The embedder command of the real-model test: a thin client that hands
its standard input to the model process and prints the answer, so that the
one-process-per-text protocol does not load the model for every text.

    embed_client.py SOCKET_PATH
"""
import socket
import sys


def main():
    text = sys.stdin.buffer.read()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    s.sendall(text)
    s.shutdown(socket.SHUT_WR)
    out = []
    while True:
        b = s.recv(65536)
        if not b:
            break
        out.append(b)
    if not out:
        sys.exit("model process gave no answer")
    sys.stdout.buffer.write(b"".join(out))


if __name__ == "__main__":
    main()
