#!/usr/bin/env python3
"""A load test of the front panel on loopback: many watching pages and idle
connections while the controlling page presses buttons.

Starts `scope-sim --serve 127.0.0.1:0` on the image, opens WATCHERS event
streams (pages that watch, each read as it comes) and IDLE connections that
send nothing (opened again whenever the server closes one), takes control
with the owner's token, and presses the buttons in turn, down then up, for
SECONDS. A press has taken effect when a status event shows the button's
line low (or high again); the time from sending the command to that event
is measured at the controlling page and at the slowest watcher. The
server's resident memory is sampled throughout.

It is a measurement: it prints its figures (and writes them as JSON with
--out). It fails (exit 1) only when a press never takes effect, a page
stops receiving, or the server stops answering; never on a time.
Usage: panel_load.py --sim SCOPE_SIM --elf ELF [--watchers N] [--idle N] [--seconds S] [--quick]
(exit 77: skipped, scope-sim or the image is missing)
"""
import argparse
import asyncio
import json
import os
import re
import statistics
import subprocess
import sys
import time

BUTTONS = ["OK", "L", "R", "U", "D"]
# A press that has not taken effect after this long has failed (not a timing: a lost press).
LOST = 10.0
STATUS_BUTTONS = re.compile(rb'"buttons":"([A-Z ]*)"')


class Stream:
    """One page's event stream: the latest buttons seen, and when they changed."""

    def __init__(self):
        self.buttons = None
        self.changes = []  # (monotonic time, buttons)
        self.bytes = 0
        self.alive = True

    def seen(self, want, since):
        """When a status at or after `since` first showed `want`, or None."""
        for when, buttons in self.changes:
            if when >= since and buttons == want:
                return when
        return None


async def read_headers(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, head


async def follow(port, path, stream):
    """Reads an event stream (chunked) for as long as it lasts."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        await writer.drain()
        status, _ = await read_headers(reader)
        if status != 200:
            stream.alive = False
            return
        pending = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).strip(), 16)
            if size == 0:
                break
            chunk = await reader.readexactly(size + 2)
            stream.bytes += size
            pending += chunk[:-2]
            # Only whole events: the last status in them counts.
            end = pending.rfind(b"\n\n")
            if end < 0:
                continue
            events, pending = pending[: end + 2], pending[end + 2 :]
            found = STATUS_BUTTONS.findall(events)
            if found:
                buttons = found[-1].decode()
                if buttons != stream.buttons:
                    stream.buttons = buttons
                    stream.changes.append((time.monotonic(), buttons))
    except (OSError, asyncio.IncompleteReadError, ValueError):
        pass
    stream.alive = False


async def idle(port, stop, counts):
    """A connection that sends nothing, opened again when the server closes it."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            counts["opened"] += 1
            try:
                await asyncio.wait_for(reader.read(1), timeout=60)
            except asyncio.TimeoutError:
                pass
            writer.close()
        except OSError:
            await asyncio.sleep(0.1)


async def request(port, method, path, body=b"", headers=None):
    """One request on a connection of its own: (status, body, seconds)."""
    started = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    for name, value in (headers or {}).items():
        head += f"{name}: {value}\r\n"
    head += f"Content-Length: {len(body)}\r\n\r\n"
    writer.write(head.encode() + body)
    await writer.drain()
    status, _ = await read_headers(reader)
    data = await reader.read()
    writer.close()
    return status, data, time.monotonic() - started


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def figures(values):
    values = sorted(values)
    if not values:
        return {}
    return {
        "median_ms": round(statistics.median(values) * 1000, 2),
        "p99_ms": round(values[min(len(values) - 1, int(len(values) * 0.99))] * 1000, 2),
        "max_ms": round(values[-1] * 1000, 2),
        "within_100ms": sum(v <= 0.1 for v in values),
        "count": len(values),
    }


async def run(args, port, token, pid):
    watchers = [Stream() for _ in range(args.watchers)]
    tasks = [asyncio.create_task(follow(port, "/api/events", w)) for w in watchers]
    stop = asyncio.Event()
    idle_counts = {"opened": 0}
    tasks += [asyncio.create_task(idle(port, stop, idle_counts)) for _ in range(args.idle)]

    status, data, _ = await request(port, "POST", "/api/control", json.dumps({"token": token}).encode())
    if status != 200:
        raise SystemExit(f"panel_load: cannot take control: {status} {data[:200]!r}")
    control = json.loads(data)["token"]
    mine = Stream()
    tasks.append(asyncio.create_task(follow(port, "/api/events?token=" + control, mine)))
    await asyncio.sleep(2.0)  # every stream open and showing the board
    open_streams = sum(w.alive and w.buttons is not None for w in watchers)

    memory = []
    async def sample():
        while not stop.is_set():
            memory.append(rss_kib(pid))
            await asyncio.sleep(0.5)
    tasks.append(asyncio.create_task(sample()))

    answer, at_controller, at_watchers, lost = [], [], [], []
    deadline = time.monotonic() + args.seconds
    presses = 0
    while time.monotonic() < deadline:
        button = BUTTONS[presses % len(BUTTONS)]
        for action, want in (("down", button), ("up", "")):
            sent = time.monotonic()
            status, data, took = await request(
                port, "POST", "/api/button", json.dumps({"button": button, "action": action}).encode(),
                {"X-Control-Token": control})
            if status != 200:
                raise SystemExit(f"panel_load: {action} {button} refused: {status} {data[:200]!r}")
            answer.append(took)
            # Taken effect: the controlling page and every live watcher show it.
            while time.monotonic() - sent < LOST:
                seen = [mine.seen(want, sent)] + [w.seen(want, sent) for w in watchers if w.alive]
                if all(s is not None for s in seen):
                    at_controller.append(seen[0] - sent)
                    at_watchers.append(max(seen) - sent)
                    break
                await asyncio.sleep(0.002)
            else:
                lost.append(f"{action} {button}")
            await asyncio.sleep(args.gap)
        presses += 1

    status_ok, _, status_took = await request(port, "GET", "/api/status")
    stop.set()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    memory = [m for m in memory if m is not None]
    return {
        "watchers": args.watchers,
        "watchers_streaming": open_streams,
        "watchers_alive_at_end": sum(w.alive for w in watchers),
        "idle_connections": args.idle,
        "idle_connections_opened": idle_counts["opened"],
        "presses": presses,
        "effects": len(at_controller),
        "lost": lost,
        "command_answered": figures(answer),
        "effect_at_controller": figures(at_controller),
        "effect_at_every_watcher": figures(at_watchers),
        "server_rss_kib": {"first": memory[0], "last": memory[-1], "max": max(memory), "min": min(memory)} if memory else {},
        "status_after": {"status": status_ok, "ms": round(status_took * 1000, 2)},
        "received_per_watcher_kib": round(statistics.mean(w.bytes for w in watchers) / 1024, 1) if watchers else 0,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--watchers", type=int, default=100)
    parser.add_argument("--idle", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--gap", type=float, default=0.1, help="seconds between a press's effect and the next command")
    parser.add_argument("--quick", action="store_true", help="a short run with fewer pages (make test)")
    parser.add_argument("--out", help="write the figures as JSON here")
    args = parser.parse_args()
    if args.quick:
        args.watchers, args.idle, args.seconds = 20, 10, 3
    if not (os.access(args.sim, os.X_OK) and os.path.isfile(args.elf)):
        if os.environ.get("CI"):
            sys.exit(f"panel_load: missing {args.sim} or {args.elf}")
        sys.exit(77)
    server = subprocess.Popen([args.sim, "--elf", args.elf, "--serve", "127.0.0.1:0", "--mic", "noise:0.5:1"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = token = None
        for line in server.stdout:
            m = re.match(r"front panel: http://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = int(m.group(1))
            m = re.search(r"#token=([0-9a-f]+)", line)
            if m:
                token = m.group(1)
                break
        if not port or not token:
            sys.exit(f"panel_load: the server did not start: {server.stderr.read()[:300]}")
        result = asyncio.run(run(args, port, token, server.pid))
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
    print(json.dumps(result, indent=2))
    if args.out:
        os.makedirs(os.path.dirname(args.out) or ".", exist_ok=True)
        with open(args.out, "w") as f:
            json.dump(result, f, indent=2)
    failed = []
    if result["lost"]:
        failed.append(f"presses that never took effect: {', '.join(result['lost'])}")
    if result["watchers_streaming"] < args.watchers or result["watchers_alive_at_end"] < args.watchers:
        failed.append("watchers whose stream did not open or ended")
    if result["status_after"]["status"] != 200:
        failed.append("the server stopped answering")
    for f in failed:
        print("panel_load: FAIL: " + f, file=sys.stderr)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
