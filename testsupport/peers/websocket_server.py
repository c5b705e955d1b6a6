"""Websocket peer of the transport tests: prints "PORT <n>" once it listens on 127.0.0.1.

usage: websocket_server.py echo|script [CERT KEY]
echo: sends every message back as it came; script: a ping, the binary message 41 42, the text
"hello", then a close.
"""

import asyncio
import ssl
import sys

import websockets


async def handler(socket, path=None):
    if sys.argv[1] == "echo":
        async for message in socket:
            await socket.send(message)
    else:
        await socket.ping()
        await socket.send(b"AB")
        await socket.send("hello")
        await socket.close()


async def main():
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT 127.0.0.1:{port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
