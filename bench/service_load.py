#!/usr/bin/env python3
"""Load and fault drivers for the reference service, on 127.0.0.1 only.

Each command prints one JSON object. ORIGIN is https://127.0.0.1:PORT.

  logins ORIGIN CA SECONDS CLIENTS        successful logins per second (one account per client)
  manifest ORIGIN CA SECONDS CLIENTS      GET /api/version/check per second
  latency ORIGIN CA SECONDS [SOURCE]      one client, a new connection per request: p50/p99
  hold ORIGIN CA SECONDS CONNECTIONS ADDRESSES
                                          slow heads (a byte every 4 s) from ADDRESSES source
                                          addresses; reopened 1 s after being dropped or refused
  burst ORIGIN CA LOGINS ACCOUNTS ADDRESSES
                                          LOGINS logins sent at once over as many connections
  chunked ORIGIN CA MIB PARALLEL          chunked POST bodies of MIB MiB each, sent as fast as accepted
  failed-logins ORIGIN CA COUNT NAME_BYTES CLIENTS   failed logins with long names
  mixed ORIGIN CA SECONDS CLIENTS [PID AT] logins and manifests for SECONDS; SIGKILL to PID AT seconds in
  check-accounts ORIGIN CA PREFIX COUNT   every account PREFIX0..PREFIX(COUNT-1) still signs in

Connections come from source addresses of 127.0.0.0/8 in turn (127.0.2.1 to
127.0.2.250), so that no address reaches the service's per-address cap, unless
a command names its own.
"""
import asyncio
import itertools
import json
import os
import resource
import signal
import ssl
import sys
import time
import urllib.parse

_sources = itertools.cycle(f"127.0.2.{i}" for i in range(1, 251))


def source_addresses(count, base=1):
    """COUNT distinct addresses, 127.1.x.y, for attackers."""
    return [f"127.1.{(base + i) // 250}.{(base + i) % 250 + 1}" for i in range(count)]


def guard(origin):
    host = urllib.parse.urlsplit(origin).hostname
    if host != "127.0.0.1":
        sys.exit("service_load: loopback only (127.0.0.1), not " + str(host))
    return host, urllib.parse.urlsplit(origin).port


def context(ca):
    ctx = ssl.create_default_context(cafile=ca)
    return ctx


class Conn:
    """One keep-alive HTTP/1.1 connection over TLS."""

    def __init__(self, origin, ctx, source=None):
        self.host, self.port = guard(origin)
        self.ctx = ctx
        self.source = source
        self.r = self.w = None

    async def open(self):
        self.r, self.w = await asyncio.open_connection(self.host, self.port, ssl=self.ctx, server_hostname="localhost",
                                                      local_addr=(self.source or next(_sources), 0))

    def close(self):
        if self.w:
            self.w.close()
        self.r = self.w = None

    async def request(self, method, path, body=None, headers=None):
        if self.w is None:
            await self.open()
        head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        data = body.encode() if isinstance(body, str) else (body or b"")
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
        self.w.write(head.encode() + b"\r\n" + data)
        await self.w.drain()
        status_line = await self.r.readline()
        if not status_line:
            raise ConnectionError("closed")
        status = int(status_line.split()[1])
        length, close = 0, False
        while True:
            line = await self.r.readline()
            if line in (b"\r\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value)
            elif name == "connection" and value.strip().lower() == "close":
                close = True
        payload = await self.r.readexactly(length) if length else b""
        if close:
            self.close()
        return status, payload


def creds(user, password):
    return json.dumps({"username": user, "password": password})


async def timed_loop(origin, ctx, seconds, clients, make_request, prepare=None):
    ok, errors, statuses = 0, 0, {}
    conns = [Conn(origin, ctx) for _ in range(clients)]
    if prepare:
        await asyncio.gather(*(prepare(conns[i], i) for i in range(clients)))
    end = time.monotonic() + seconds

    async def worker(i):
        nonlocal ok, errors
        c = conns[i]
        while time.monotonic() < end:
            try:
                status, _ = await make_request(c, i)
                statuses[status] = statuses.get(status, 0) + 1
                if status == 200:
                    ok += 1
            except Exception:
                errors += 1
                c.close()
        c.close()

    start = time.monotonic()
    await asyncio.gather(*(worker(i) for i in range(clients)))
    took = time.monotonic() - start
    return {"per_second": round(ok / took, 1), "ok": ok, "errors": errors, "statuses": statuses,
            "seconds": round(took, 2), "clients": clients}


async def logins(origin, ca, seconds, clients, prefix="bench"):
    ctx = context(ca)
    stamp = str(int(time.time() * 1000))

    async def prepare(c, i):
        await c.request("POST", "/api/auth/register", creds(f"{prefix}{stamp}-{i}", "secret-password"))

    async def login(c, i):
        return await c.request("POST", "/api/auth/login", creds(f"{prefix}{stamp}-{i}", "secret-password"))

    return await timed_loop(origin, ctx, seconds, clients, login, prepare)


async def manifest(origin, ca, seconds, clients):
    ctx = context(ca)
    return await timed_loop(origin, ctx, seconds, clients, lambda c, i: c.request("GET", "/api/version/check"))


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


async def measure_latency(origin, ctx, seconds, source=None):
    times, failures = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        c = Conn(origin, ctx, source)
        t = time.monotonic()
        try:
            status, _ = await asyncio.wait_for(c.request("GET", "/api/version/check"), 30)
            if status != 200:
                failures += 1
            times.append(time.monotonic() - t)
        except Exception:
            failures += 1
        c.close()
        await asyncio.sleep(0.05)
    return {"requests": len(times) + failures, "failures": failures,
            "p50_ms": round(1000 * percentile(times, 50), 1) if times else None,
            "p99_ms": round(1000 * percentile(times, 99), 1) if times else None,
            "max_ms": round(1000 * max(times), 1) if times else None}


async def latency(origin, ca, seconds, source="127.0.0.1"):
    return await measure_latency(origin, context(ca), seconds, source)


async def hold(origin, ca, seconds, connections, addresses):
    """Slow heads that an attacker keeps open; reports how many the service held."""
    ctx = context(ca)
    host, port = guard(origin)
    sources = source_addresses(addresses)
    held, opened, dropped, refused = 0, 0, 0, 0
    samples = []
    stop = asyncio.Event()

    async def slow_client(source):
        nonlocal held, opened, dropped, refused
        while not stop.is_set():
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection(
                    host, port, ssl=ctx, server_hostname="localhost", local_addr=(source, 0)), 15)
            except Exception:
                refused += 1
                await asyncio.sleep(1)
                continue
            opened += 1
            held += 1
            try:
                w.write(b"GET /api/version/check HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
                await w.drain()
                while not stop.is_set():
                    try:
                        await asyncio.wait_for(stop.wait(), 4)
                    except asyncio.TimeoutError:
                        pass
                    if r.at_eof():
                        break
                    w.write(b"a")
                    await w.drain()
            except Exception:
                pass
            held -= 1
            if not stop.is_set():
                dropped += 1
            w.close()
            if not stop.is_set():
                await asyncio.sleep(1)

    tasks = [asyncio.create_task(slow_client(sources[i % len(sources)])) for i in range(connections)]
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        await asyncio.sleep(1)
        samples.append(held)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    took = time.monotonic() - start
    return {"connections": connections, "addresses": addresses, "held_max": max(samples or [0]),
            "held_median": sorted(samples)[len(samples) // 2] if samples else 0, "opened": opened,
            "dropped_by_service": dropped, "refused": refused, "refused_per_second": round(refused / took, 1)}


async def burst(origin, ca, logins, accounts, addresses):
    """LOGINS logins at once, one connection each, spread over ACCOUNTS accounts."""
    ctx = context(ca)
    stamp = str(int(time.time() * 1000))
    setup = Conn(origin, ctx)
    for a in range(accounts):
        while (await setup.request("POST", "/api/auth/register", creds(f"burst{stamp}-{a}", "secret-password")))[0] \
                == 503:
            await asyncio.sleep(0.5)
    setup.close()
    sources = source_addresses(addresses, 1000)
    conns = [Conn(origin, ctx, sources[i % len(sources)]) for i in range(logins)]
    opened = await asyncio.gather(*(c.open() for c in conns), return_exceptions=True)
    start = time.monotonic()
    times, statuses = [], {}

    async def one(i):
        c = conns[i]
        if isinstance(opened[i], Exception):
            statuses["no connection"] = statuses.get("no connection", 0) + 1
            return
        try:
            status, _ = await asyncio.wait_for(
                c.request("POST", "/api/auth/login", creds(f"burst{stamp}-{i % accounts}", "secret-password")), 120)
            statuses[status] = statuses.get(status, 0) + 1
            times.append(time.monotonic() - start)
        except Exception:
            statuses["no answer"] = statuses.get("no answer", 0) + 1
        c.close()

    await asyncio.gather(*(one(i) for i in range(logins)))
    times.sort()
    return {"logins": logins, "statuses": {str(k): v for k, v in sorted(statuses.items(), key=str)},
            "first_ms": round(1000 * times[0]) if times else None,
            "p50_ms": round(1000 * percentile(times, 50)) if times else None,
            "last_ms": round(1000 * times[-1]) if times else None}


async def chunked(origin, ca, mib, parallel):
    ctx = context(ca)
    host, port = guard(origin)
    piece = b"x" * 65536
    chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"

    async def one():
        r, w = await asyncio.open_connection(host, port, ssl=ctx, server_hostname="localhost")
        w.write(b"POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        sent = 0
        try:
            while sent < mib * 1024 * 1024:
                w.write(chunk)
                await asyncio.wait_for(w.drain(), 10)
                sent += len(piece)
        except Exception:
            pass
        try:
            status_line = await asyncio.wait_for(r.readline(), 5)
            status = int(status_line.split()[1]) if status_line else None
        except Exception:
            status = None
        w.close()
        return {"sent_mib": round(sent / 1048576, 2), "status": status}

    return {"bodies": await asyncio.gather(*(one() for _ in range(parallel)))}


async def failed_logins(origin, ca, count, name_bytes, clients):
    ctx = context(ca)
    statuses, errors, done = {}, 0, 0
    start = time.monotonic()

    async def worker(i):
        nonlocal errors, done
        c = Conn(origin, ctx, "127.0.0.1")  # one address, as a guesser has
        while done < count:
            n = done
            done += 1
            name = f"{n}-" + "n" * name_bytes
            try:
                status, _ = await c.request("POST", "/api/auth/login", creds(name, "wrong-password"))
                statuses[status] = statuses.get(status, 0) + 1
            except Exception:
                errors += 1
                c.close()
        c.close()

    await asyncio.gather(*(worker(i) for i in range(clients)))
    return {"count": count, "name_bytes": name_bytes, "statuses": statuses, "errors": errors,
            "seconds": round(time.monotonic() - start, 2)}


async def mixed(origin, ca, seconds, clients, kill_pid=None, kill_at=None):
    """Logins and manifests; when asked, SIGKILL to kill_pid kill_at seconds in.
    Each failure is told apart: in flight when the kill came, or sent after it."""
    ctx = context(ca)
    stamp = str(int(time.time() * 1000))
    failures = []
    counts = {"ok": 0}
    killed_at = None
    conns = [Conn(origin, ctx) for _ in range(clients)]
    await asyncio.gather(*(conns[i].request("POST", "/api/auth/register", creds(f"mixed{stamp}-{i}", "secret-password"))
                           for i in range(clients)))
    start = time.monotonic()
    end = start + seconds

    async def killer():
        nonlocal killed_at
        await asyncio.sleep(kill_at)
        os.kill(kill_pid, signal.SIGKILL)
        killed_at = time.monotonic() - start

    async def worker(i):
        c = conns[i]
        n = 0
        while time.monotonic() < end:
            n += 1
            sent = time.monotonic() - start
            try:
                if n % 2:
                    status, _ = await c.request("POST", "/api/auth/login", creds(f"mixed{stamp}-{i}", "secret-password"))
                else:
                    status, _ = await c.request("GET", "/api/version/check")
            except Exception as e:
                c.close()
                status = type(e).__name__
            if status == 200:
                counts["ok"] += 1
            else:
                failures.append({"sent_s": sent, "status": status, "call": "login" if n % 2 else "manifest"})
                if status == 503:  # busy: as its Retry-After asks
                    await asyncio.sleep(1)
        c.close()

    tasks = [worker(i) for i in range(clients)]
    if kill_pid:
        tasks.append(killer())
    await asyncio.gather(*tasks)
    in_flight = [f for f in failures if killed_at is not None and f["sent_s"] < killed_at]
    after = [f for f in failures if f not in in_flight]
    return {"ok": counts["ok"], "failed": len(failures), "failed_in_flight": len(in_flight),
            "failed_sent_after_kill": len(after), "killed_at_s": round(killed_at, 3) if killed_at else None,
            "failure_kinds": sorted({f"{f['call']} {f['status']}" for f in failures}),
            "prefix": f"mixed{stamp}-", "accounts": clients}


async def check_accounts(origin, ca, prefix, count):
    ctx = context(ca)
    c = Conn(origin, ctx)
    ok = 0
    for i in range(count):
        status, _ = await c.request("POST", "/api/auth/login", creds(f"{prefix}{i}", "secret-password"))
        ok += status == 200
    c.close()
    return {"accounts": count, "sign_in": ok}


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    cmd, origin, ca, *rest = sys.argv[1:]
    guard(origin)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    nums = [int(x) if x.isdigit() else x for x in rest]
    run = {
        "logins": logins, "manifest": manifest, "latency": latency, "hold": hold, "burst": burst, "chunked": chunked,
        "failed-logins": failed_logins, "mixed": mixed, "check-accounts": check_accounts,
    }.get(cmd)
    if not run:
        sys.exit(__doc__)
    # One write, so that lines of drivers run side by side do not mix.
    sys.stdout.write(json.dumps(asyncio.run(run(origin, ca, *nums))) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
