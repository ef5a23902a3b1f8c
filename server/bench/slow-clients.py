#!/usr/bin/env python3
"""robot_poll latency through a reconnect storm of slow clients.

usage: slow-clients.py ZELVO_SERVER [TRICKLERS] [SECONDS] [BASELINE_SERVER] [ROUNDS]
  e.g. slow-clients.py build/dev/server/zelvo-server 5000 5 /tmp/old/zelvo-server 3

Per round: a demo stand on a free loopback port; POLLERS kiosks (127.0.0.8
and up) poll robot_poll on keep-alive connections at a fixed rate, each poll
timed from when it was due, so a stall counts against every poll it holds
up. After two quiet seconds (the second one measured) TRICKLERS clients (20 per address over 127.1.x.y)
connect at once, as phones do when the Wi-Fi comes back, send half a request
line and then one header byte every 200 ms, never finishing. The server
keeps http.max_connections (2,000) of them and evicts the rest. The run ends
before the header time-out would close the tricklers, so every second
measured is one with all of them pressing.

Printed per round and second since the storm began: polls n, failed, p50,
p99 (nearest rank over n polls), max; the tricklers connected, failed to
connect (by errno) and closed by the server. With BASELINE_SERVER rounds
alternate between the two, and the summary gives each second's p99 as
ours / baseline / ratio (median over rounds, min-max, n polls).
Goal: p99 < 50 ms in every second from the first.
"""
import errno, http.client, json, math, multiprocessing as mp, os, resource, selectors, shutil, socket, \
    statistics, subprocess, sys, tempfile, time

POLLERS = 4
POLL_INTERVAL = 0.01  # per poller: 400 polls a second in all
HEADER_TIMEOUT = 10  # written into the stand's zelvo.toml
TRICKLE_EVERY = 0.2
CONNECT_GIVE_UP = 3.0  # a connect not done by then counts as failed


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[max(0, math.ceil(q * len(sorted_values)) - 1)]


def poller(index, port, token, start, end, out):
    """Polls from start to end at a fixed rate; sends back (due - storm, ms, ok)."""
    source = "127.0.0.%d" % (8 + index)
    samples = []
    conn = None
    due = start + index * POLL_INTERVAL / POLLERS
    while due < end:
        now = time.monotonic()
        if now < due:
            time.sleep(due - now)
        ok = True
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2, source_address=(source, 0))
            conn.request("GET", "/zelvo/api.php?action=robot_poll", headers={"X-Device-Token": token})
            r = conn.getresponse()
            r.read()
            ok = r.status == 200
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            ok = False
            if conn is not None:
                conn.close()
            conn = None
        samples.append((due, (time.monotonic() - due) * 1000, ok))
        due += POLL_INTERVAL
        # Far behind (a poll of seconds): the polls it held up count once each.
        while due < time.monotonic() - 2:
            samples.append((due, (time.monotonic() - due) * 1000, False))
            due += POLL_INTERVAL
    out.send(samples)
    out.close()


def storm(port, count, start, end, out):
    """Opens count connections at once at start; trickles until end."""
    now = time.monotonic()
    if now < start:
        time.sleep(start - now)
    sel = selectors.DefaultSelector()
    pending = {}
    failed = {}
    first = time.monotonic()
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind(("127.1.%d.%d" % (i // 20 // 250, 1 + i // 20 % 250), 0))
            rc = s.connect_ex(("127.0.0.1", port))
        except OSError as e:
            rc = e.errno
        if rc not in (0, errno.EINPROGRESS):
            failed[errno.errorcode.get(rc, str(rc))] = failed.get(errno.errorcode.get(rc, str(rc)), 0) + 1
            s.close()
            continue
        pending[s] = True
        sel.register(s, selectors.EVENT_WRITE)
    issued = time.monotonic() - first
    open_socks = []
    last_connect = first
    while pending and time.monotonic() < min(end, first + CONNECT_GIVE_UP):
        for key, _ in sel.select(0.05):
            s = key.fileobj
            sel.unregister(s)
            del pending[s]
            rc = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if rc:
                name = errno.errorcode.get(rc, str(rc))
                failed[name] = failed.get(name, 0) + 1
                s.close()
                continue
            try:
                s.send(b"GET /zelvo/api.php?action=robot_poll&x=")
            except OSError as e:
                name = errno.errorcode.get(e.errno, str(e.errno))
                failed[name] = failed.get(name, 0) + 1
                s.close()
                continue
            open_socks.append(s)
            last_connect = time.monotonic()
    for s in pending:
        failed["not connected after %.0f s" % CONNECT_GIVE_UP] = failed.get(
            "not connected after %.0f s" % CONNECT_GIVE_UP, 0) + 1
        s.close()
    sel.close()
    connected = len(open_socks)
    closed_by_server = 0
    while time.monotonic() < end:
        alive = []
        for s in open_socks:
            try:
                s.send(b"a")
                # The server's close shows as a readable end of stream.
                if s.recv(1, socket.MSG_PEEK) == b"":
                    raise ConnectionResetError
            except BlockingIOError:
                alive.append(s)
                continue
            except OSError:
                closed_by_server += 1
                s.close()
                continue
            alive.append(s)
        open_socks = alive
        time.sleep(TRICKLE_EVERY)
    out.send({"connected": connected, "failed": failed, "closed_by_server": closed_by_server,
              "open_at_end": len(open_socks), "issued_s": issued, "connected_s": last_connect - first})
    out.close()
    for s in open_socks:
        s.close()


def one_round(binary, tricklers, seconds):
    tmp = tempfile.mkdtemp()
    stand = os.path.join(tmp, "stand")
    tokens = json.loads(subprocess.run([binary, "demo", stand, "--json"], check=True, capture_output=True).stdout)
    with open(os.path.join(stand, "zelvo.toml"), "a") as f:
        f.write("\n[http]\nheader_timeout_seconds = %d\n" % HEADER_TIMEOUT)
    server = subprocess.Popen([binary, "serve", "--data", stand, "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(server.stdout.readline().split(":")[2].split("/")[0])
        ctx = mp.get_context("fork")
        storm_at = time.monotonic() + 2.5
        end = storm_at + seconds
        pipes, procs = [], []
        for i in range(POLLERS):
            r, w = ctx.Pipe(False)
            p = ctx.Process(target=poller, args=(i, port, tokens["robot_token"], storm_at - 2, end, w))
            p.start()
            pipes.append(r)
            procs.append(p)
        r, w = ctx.Pipe(False)
        sp = ctx.Process(target=storm, args=(port, tricklers, storm_at, end, w))
        sp.start()
        samples = []
        for r2 in pipes:
            samples += r2.recv()
        storm_result = r.recv()
        for p in procs + [sp]:
            p.join(10)
        return storm_at, samples, storm_result
    finally:
        server.terminate()
        server.wait(10)
        shutil.rmtree(tmp)


def buckets(storm_at, samples, seconds):
    """Per second since the storm began (-1: the quiet second before; the one
    before that, the pollers' start, is not counted)."""
    out = {}
    for due, ms, ok in samples:
        b = math.floor(due - storm_at)
        if -1 <= b < seconds:
            out.setdefault(b, []).append((ms, ok))
    return out


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    binary = args[0]
    tricklers = int(args[1]) if len(args) > 1 else 5000
    seconds = int(args[2]) if len(args) > 2 else 5
    baseline = args[3] if len(args) > 3 and args[3] else None
    rounds = int(args[4]) if len(args) > 4 else (3 if baseline else 1)
    if not 1 <= seconds <= HEADER_TIMEOUT - CONNECT_GIVE_UP - 1:
        sys.exit("SECONDS must be 1..%d: the tricklers must stay inside the %d s header time-out"
                 % (HEADER_TIMEOUT - CONNECT_GIVE_UP - 1, HEADER_TIMEOUT))
    if not 0 < tricklers <= 20000:
        sys.exit("TRICKLERS must be 1..20000")
    # Each trickler is a descriptor here and one in the server.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = tricklers + 256
    if soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            sys.exit("open-files limit %d is below the %d this run needs (ulimit -Hn)" % (hard, need))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else need, hard))
    print("open-files limit %d; %d tricklers, %d s of storm, %d pollers at %d polls/s in all"
          % (resource.getrlimit(resource.RLIMIT_NOFILE)[0], tricklers, seconds, POLLERS, POLLERS / POLL_INTERVAL))
    sides = [("ours", binary)] + ([("baseline", baseline)] if baseline else [])
    p99s = {name: {} for name, _ in sides}
    counts = {name: {} for name, _ in sides}
    all_ok = True
    for rnd in range(1, rounds + 1):
        for name, path in sides:
            storm_at, samples, st = one_round(path, tricklers, seconds)
            failures = ", ".join("%s %d" % kv for kv in sorted(st["failed"].items())) or "none"
            print("round %d %s: tricklers connected %d (all issued in %.2f s, connected within %.2f s), "
                  "failed to connect: %s; closed by the server %d, open at the end %d"
                  % (rnd, name, st["connected"], st["issued_s"], st["connected_s"], failures,
                     st["closed_by_server"], st["open_at_end"]))
            print("  %-7s %6s %7s %9s %9s %9s" % ("second", "polls", "failed", "p50 ms", "p99 ms", "max ms"))
            for b, vals in sorted(buckets(storm_at, samples, seconds).items()):
                ms = sorted(v for v, _ in vals)
                bad = sum(1 for _, ok in vals if not ok)
                p99 = percentile(ms, 0.99)
                print("  %-7s %6d %7d %9.1f %9.1f %9.1f" % ("quiet" if b < 0 else b, len(ms), bad,
                                                           percentile(ms, 0.5), p99, ms[-1]))
                p99s[name].setdefault(b, []).append(p99)
                counts[name][b] = counts[name].get(b, 0) + len(ms)
                if name == "ours" and b >= 0 and (p99 >= 50 or bad):
                    all_ok = False
    print("summary, p99 per second: median over %d round(s) (min-max, n polls)" % rounds)
    for b in sorted(p99s["ours"]):
        line = "  %-6s ours %6.1f ms (%.1f-%.1f, n %d)" % (
            "quiet" if b < 0 else b, statistics.median(p99s["ours"][b]), min(p99s["ours"][b]),
            max(p99s["ours"][b]), counts["ours"][b])
        if baseline and b in p99s["baseline"]:
            base = p99s["baseline"][b]
            line += "   baseline %6.1f ms (%.1f-%.1f, n %d)   ratio %.2f" % (
                statistics.median(base), min(base), max(base), counts["baseline"][b],
                statistics.median(p99s["ours"][b]) / statistics.median(base))
        print(line)
    print("goal p99 < 50 ms and no failed poll in every second of the storm: %s" % ("met" if all_ok else "MISSED"))


if __name__ == "__main__":
    main()
