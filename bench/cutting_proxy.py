#!/usr/bin/env python3
"""A TCP forwarder on 127.0.0.1 that breaks every connection after a number of bytes.

Used by bench/resume.sh to show a download surviving broken connections:
  cutting_proxy.py --upstream 127.0.0.1:8080 --cut-every 104857600 --port-file P --stats-file S
forwards each accepted connection to the upstream and closes it (both ways) once it has
carried --cut-every bytes towards the client (0: never). On SIGTERM it writes the bytes it
carried towards clients, and the number of connections it cut, to --stats-file.
"""
import argparse
import asyncio
import json
import signal

CHUNK = 256 * 1024


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--cut-every", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--stats-file", required=True)
    args = parser.parse_args()
    host, port = args.upstream.rsplit(":", 1)
    stats = {"bytes_to_client": 0, "connections": 0, "cuts": 0}

    async def handle(client_reader, client_writer):
        stats["connections"] += 1
        try:
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        carried = 0

        async def upstream():
            try:
                while data := await client_reader.read(CHUNK):
                    up_writer.write(data)
                    await up_writer.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                up_writer.close()

        async def downstream():
            nonlocal carried
            try:
                while data := await up_reader.read(CHUNK):
                    if args.cut_every > 0 and carried + len(data) >= args.cut_every:
                        data = data[: args.cut_every - carried]
                        client_writer.write(data)
                        stats["bytes_to_client"] += len(data)
                        stats["cuts"] += 1
                        # An abrupt end, as a dropped link gives.
                        client_writer.transport.abort()
                        up_writer.transport.abort()
                        return
                    carried += len(data)
                    stats["bytes_to_client"] += len(data)
                    client_writer.write(data)
                    await client_writer.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                client_writer.close()

        await asyncio.gather(upstream(), downstream())

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    with open(args.port_file, "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()
    with open(args.stats_file, "w") as f:
        json.dump(stats, f)


asyncio.run(main())
