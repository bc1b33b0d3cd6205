"""A faulty "/v1/stream" peer for the Tessaro tests over http://, run as a
process of its own:

    python3 tessaro_ws_stand_in.py BEHAVIOUR [HEX]

prints "listening PORT" and serves until killed:
- double: takes the configuration and echoes each frame as its result, the
  first frame twice (one result more than frames were sent);
- drop-config: cuts the connection (no close frame) when the configuration arrives;
- raw HEX: takes the configuration and answers each frame with the raw bytes HEX;
- trickle: takes the configuration and answers the first frame with a binary message
  of 100 bytes, one byte of it (frame header included) every 0.5 s;
- empty-maps: takes the configuration and answers each frame with a 4 MiB MessagePack
  array of empty maps;
- config-empty-maps: answers the configuration with that array."""

import asyncio
import json
import sys

import msgpack
import websockets

BEHAVIOUR = sys.argv[1]
RAW = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 else b""


# A message of about 4 MiB that decodes into far more memory than its size.
EMPTY_MAPS = b"\xdd" + (4 << 20).to_bytes(4, "big") + b"\x80" * (4 << 20)


async def serve(connection, path):
    answered = 0
    async for message in connection:
        if isinstance(message, str):
            if BEHAVIOUR == "drop-config":
                connection.transport.abort()
                return
            if BEHAVIOUR == "config-empty-maps":
                await connection.send(EMPTY_MAPS)
                continue
            await connection.send(msgpack.packb({"success": True, "model_params": {}}))
            continue
        if BEHAVIOUR == "trickle":
            # Written below the library, as a server that sends slowly would.
            for byte in b"\x82\x64\xd9\x62" + b"x" * 98:
                connection.transport.write(bytes([byte]))
                await asyncio.sleep(0.5)
            continue
        if BEHAVIOUR == "empty-maps":
            await connection.send(EMPTY_MAPS)
            continue
        if BEHAVIOUR == "raw":
            await connection.send(RAW)
            continue
        result = msgpack.packb(json.loads(message))
        await connection.send(result)
        if answered == 0:
            await connection.send(result)
        answered += 1


async def main():
    async with websockets.serve(serve, "127.0.0.1", 0) as server:
        print("listening", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
