"""Fixture: another local program that listens on every worker port, 6120 to
6219, on the loopback interface. Prints "ready" once it holds them all;
runs until terminated."""

import socket
import time

held = []
for port in range(6120, 6220):
    holder = socket.socket()
    # Connections of earlier tests may linger in TIME_WAIT on these ports.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", port))
    holder.listen()
    held.append(holder)
print("ready", flush=True)
while True:
    time.sleep(60)
