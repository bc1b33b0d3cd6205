#!/usr/bin/python3
"""A "/v1/stream" peer for the HTTP/WebSocket client tests, on 127.0.0.1 at a
free port (printed as the first line). Each configuration message it gets is
printed as one line of JSON: {"config": <the message as JSON>}; each binary
message as {"binary": <length>}. SCENARIO decides the answers:
  accept   the configuration is taken (MessagePack {"success": true}); frames
           are read and never answered (a server that stopped working)
  silent   the configuration is never answered
Exits when its parent goes away."""

import asyncio
import json
import os
import sys
import threading
import time

import msgpack
import websockets

SCENARIO = sys.argv[1]


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


async def serve(connection, path):
    async for message in connection:
        if isinstance(message, str):
            emit({"config": json.loads(message)})
            if SCENARIO == "accept":
                await connection.send(msgpack.packb({"success": True, "model_params": {}}))
        else:
            emit({"binary": len(message)})


def watch_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


async def main():
    async with websockets.serve(serve, "127.0.0.1", 0) as server:
        emit(server.sockets[0].getsockname()[1])
        await asyncio.Future()


threading.Thread(target=watch_parent, daemon=True).start()
asyncio.run(main())
