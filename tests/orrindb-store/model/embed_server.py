"""The model process of the real-model test: loads all-MiniLM-L6-v2 from
the model hub once, on the CPU, and answers on a Unix socket. Each connection
sends one text and shuts its side down; the answer is the normalised
embedding as a JSON array.

    embed_server.py SOCKET_PATH     (prints "ready" once it listens, or
                                     "unavailable: " and the reason)
"""
import json
import os
import socket
import sys

import model_env


def main():
    path = sys.argv[1]
    try:
        model = model_env.load_model()
    except model_env.ModelUnavailable as e:
        print(model_env.UNAVAILABLE + str(e).replace("\n", " "), flush=True)
        return
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        with conn:
            chunks = []
            while True:
                b = conn.recv(65536)
                if not b:
                    break
                chunks.append(b)
            text = b"".join(chunks).decode("utf-8", errors="replace")
            if text == "\x00quit":
                return
            vec = model.encode([text], normalize_embeddings=True)[0]
            conn.sendall(json.dumps([float(x) for x in vec]).encode())


if __name__ == "__main__":
    main()
