#!/usr/bin/env python3
"""robot_poll latency while thousands of clients trickle their headers.

usage: slow-clients.py ZELVO_SERVER [TRICKLERS] [SECONDS]

Starts a demo stand on a free loopback port, opens TRICKLERS connections
(20 per address over 127.1.x.y) that send one header byte every 200 ms and
never finish, and polls robot_poll 20 times a second from 127.0.0.8 on a
keep-alive connection (reconnecting when the server closes it). Prints the
poll p50/p99/max and how many polls failed.
"""
import http.client, json, os, resource, shutil, socket, subprocess, sys, tempfile, threading, time

binary = sys.argv[1]
tricklers = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

tmp = tempfile.mkdtemp()
stand = os.path.join(tmp, "stand")
tokens = json.loads(subprocess.run([binary, "demo", stand, "--json"], check=True, capture_output=True).stdout)
server = subprocess.Popen([binary, "serve", "--data", stand, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
port = int(server.stdout.readline().split(":")[2].split("/")[0])
try:
    fds = []
    for i in range(tricklers):
        s = socket.socket()
        s.bind(("127.1.%d.%d" % (i // 20 // 250, 1 + i // 20 % 250), 0))
        try:
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            s.send(b"GET /zelvo/api.php?action=robot_poll&x=")
        except OSError:
            pass
        fds.append(s)
    stop = False

    def trickle():
        while not stop:
            for s in fds:
                try:
                    s.send(b"a")
                except OSError:
                    pass
            time.sleep(0.2)

    t = threading.Thread(target=trickle)
    t.start()
    conn = None
    lat, failed = [], 0
    end = time.time() + seconds
    while time.time() < end:
        t0 = time.perf_counter()
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2, source_address=("127.0.0.8", 0))
            conn.request("GET", "/zelvo/api.php?action=robot_poll", headers={"X-Device-Token": tokens["robot_token"]})
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                failed += 1
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            failed += 1
            conn = None
        lat.append((time.perf_counter() - t0) * 1000)
        time.sleep(0.05)
    stop = True
    t.join()
    lat.sort()
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
    print("tricklers %d: polls %d, failed %d, p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (tricklers, len(lat), failed, p(0.5), p(0.99), lat[-1]))
finally:
    server.terminate()
    server.wait(10)
    shutil.rmtree(tmp)
