#!/usr/bin/python3
# A tunnel broker whose WebSocket layer is a third-party one (Debian's python3-websockets), for
# tests that must not rely on the fake broker's framing alone. It accepts one tunnel, acknowledges
# its handshake frame, sends REQUESTS GETs of PATH at once, keeps its own keepalive (a WebSocket
# ping every PING_INTERVAL seconds, the connection failed when a pong takes PING_TIMEOUT) and
# prints one line per event:
#   listening PORT
#   answer ID STATUS            each "http.response" as it comes
#   more                        with --more N --more-after K, once K answers came: N more requests
#                               are sent at once
#   pong FRAMES SECONDS         with --probe-every S, a ping of its own right behind the requests (the
#                               more requests, with --more) and then S seconds after each pong: the
#                               frames that came between the ping and its pong, and the time it took
#   sendq BYTES                 with --send-queue, as each such ping goes: the bytes the device's end
#                               of the connection holds that it has not had acknowledged (its Send-Q)
#   closing                     with --close-after K, once K answers came: a close (1001) is sent
#   closed SECONDS AFTER        the device's close came SECONDS after ours, AFTER answers after it
#   ended CODE REASON           the connection ended otherwise (a keepalive timeout is 1011)
#   done                        every answer came
# Runs only under /usr/bin/python3, where Debian's websockets is installed.
import argparse
import asyncio
import json
import re
import socket
import sys
import time

import websockets


# An answer's id and status lead its frame: its body, megabytes of Base64, is not parsed.
ANSWER = re.compile(r'\{"type":"http\.response","requestId":"([^"]*)","statusCode":([0-9]+)')


def say(line):
    print(line, flush=True)


def send_queue(local_port, remote_port):
    """The Send-Q of the socket from local_port to remote_port on loopback, from /proc/net/tcp."""
    want_local = f"0100007F:{local_port:04X}"
    want_remote = f"0100007F:{remote_port:04X}"
    with open("/proc/net/tcp") as table:
        for line in table:
            fields = line.split()
            if len(fields) > 4 and fields[1] == want_local and fields[2] == want_remote:
                return int(fields[4].split(":")[0], 16)
    return -1


async def serve(args):
    finished = asyncio.get_running_loop().create_future()

    async def tunnel(ws, path=None):
        try:
            handshake = json.loads(await ws.recv())
            if handshake.get("type") != "handshake":
                say("ended 0 no-handshake")
                return
            await ws.send(json.dumps({"type": "handshake.ack", "publicUrl": None}))

            async def send_requests(first, count):
                for i in range(first, first + count):
                    await ws.send(json.dumps({"type": "http.request", "requestId": f"r{i}", "method": "GET",
                                              "path": args.path, "query": "", "headers": {}, "bodyLength": 0}))

            sender = asyncio.create_task(send_requests(0, args.requests))
            more_sent = asyncio.get_running_loop().create_future()
            frames = 0  # taken by the loop below; those read but not yet taken wait in ws.messages

            async def send_more():
                say("more")
                await send_requests(args.requests, args.more)
                more_sent.set_result(None)

            async def probe():
                # The first right behind the requests: the reader has to read them all to see it.
                await sender
                if args.more:
                    await more_sent
                while True:
                    if args.send_queue:
                        say(f"sendq {send_queue(ws.remote_address[1], ws.local_address[1])}")
                    before = frames + len(ws.messages)
                    started = time.monotonic()
                    await (await ws.ping())
                    say(f"pong {frames + len(ws.messages) - before} {time.monotonic() - started:.3f}")
                    await asyncio.sleep(args.probe_every)

            prober = asyncio.create_task(probe()) if args.probe_every else None
            more_task = None
            total = args.requests + args.more
            answers = 0
            close_sent_at = None
            after_close = 0
            close_task = None
            while True:
                try:
                    text = await ws.recv()
                except websockets.ConnectionClosed as closed:
                    if close_sent_at is not None and closed.rcvd is not None:
                        say(f"closed {time.monotonic() - close_sent_at:.3f} {after_close}")
                    else:
                        say(f"ended {closed.code} {closed.reason or '-'}")
                    break
                frames += 1
                head = text[:300] if isinstance(text, str) else ""
                if not head.startswith('{"type":"http.response"'):
                    continue
                if close_sent_at is not None:
                    after_close += 1
                    continue
                answer = ANSWER.match(head)
                answers += 1
                say(f"answer {answer[1]} {answer[2]}" if answer else "answer ? ?")
                if args.more and answers == args.more_after:
                    more_task = asyncio.create_task(send_more())
                if args.close_after and answers == args.close_after:
                    say("closing")
                    close_sent_at = time.monotonic()
                    close_task = asyncio.create_task(ws.close(1001, "going away"))
                elif answers == total:
                    say("done")
                    await ws.close()
            sender.cancel()
            if more_task is not None:
                more_task.cancel()
            if prober is not None:
                prober.cancel()
            if close_task is not None:
                await close_task
        finally:
            if not finished.done():
                finished.set_result(None)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.receive_buffer:
        # Fixed, so that the frames on their way to the broker are a few, however fast it reads.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
    listener.bind(("127.0.0.1", 0))
    async with websockets.serve(tunnel, sock=listener, ping_interval=args.ping_interval or None,
                                ping_timeout=args.ping_timeout, max_size=None, max_queue=None,
                                close_timeout=args.close_timeout) as server:
        port = server.sockets[0].getsockname()[1]
        say(f"listening {port}")
        await finished


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--ping-interval", type=float, default=0.5)
    parser.add_argument("--ping-timeout", type=float, default=2.0)
    parser.add_argument("--probe-every", type=float, default=0)
    parser.add_argument("--close-after", type=int, default=0)
    parser.add_argument("--close-timeout", type=float, default=60.0)
    parser.add_argument("--more", type=int, default=0)
    parser.add_argument("--more-after", type=int, default=0)
    parser.add_argument("--receive-buffer", type=int, default=0)
    parser.add_argument("--send-queue", action="store_true")
    args = parser.parse_args()
    asyncio.run(serve(args))


if __name__ == "__main__":
    sys.exit(main())
