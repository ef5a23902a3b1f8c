#!/usr/bin/env python3
"""A market day for the kiosks, compressed: the robot kiosk (stand-in camera)
and the display kiosk run against a real zelvo-server while a visitor asks for
a selfie every few seconds, the server is killed and restarted, and the
network between kiosks and server is cut.

The kiosks reach the server through a small TCP relay of ours, so a cut looks
like venue Wi-Fi going dark (connections hang, nothing is refused) rather than
a polite RST. The server's access log (stderr) is read live and stamped with
our clock; kiosks come through the relay from 127.0.0.1, the visitor talks to
the server directly from 127.0.0.2, so the two are told apart.

At the end it checks, and prints as JSON:
  - every photo the robot took (its log names each upload id) is in the round
    exactly once, and nothing is left waiting in its outbox;
  - every selfie whose countdown ran while the robot could hear the server got
    its photo (no stuck shutter);
  - after each server return and each cut's end, both kiosks polled again
    within the allowed time (2 s) of the return or of their own next poll,
    whichever is later; the delay from the return itself is printed too;
  - RSS growth of each kiosk after the warm-up.

  soak.py BUILD_DIR [--minutes 30] [--capture-every 20] [--restart-every 300]
          [--cut 30 --cuts 2] [--warmup 300]
Exit code 0 when every goal is met, 1 otherwise.
"""
import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request


def now():
    return time.monotonic()


class Relay:
    """Byte relay 127.0.0.1:listen -> 127.0.0.1:target that can go dark."""

    def __init__(self, target_port):
        self.target = target_port
        self.dark = threading.Event()
        self.lock = threading.Lock()
        self.socks = set()
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(128)
        self.port = self.srv.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _track(self, s):
        with self.lock:
            self.socks.add(s)

    def _accept(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            self._track(c)
            if self.dark.is_set():
                continue  # held open, never answered: dead Wi-Fi
            try:
                u = socket.create_connection(("127.0.0.1", self.target), timeout=2)
                u.settimeout(None)
            except OSError:
                self._close(c)  # server down: refused, as a real host would
                continue
            self._track(u)
            for a, b in ((c, u), (u, c)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data or self.dark.is_set():
                    break
                b.sendall(data)
        except OSError:
            pass
        if not self.dark.is_set():
            self._close(a)
            self._close(b)

    def _close(self, s):
        with self.lock:
            self.socks.discard(s)
        try:
            s.close()
        except OSError:
            pass

    def cut(self):
        # Existing connections stop carrying bytes but stay open, like a
        # link that went away without a word.
        self.dark.set()

    def heal(self):
        with self.lock:
            held = list(self.socks)
            self.socks.clear()
        for s in held:
            try:
                s.close()
            except OSError:
                pass
        self.dark.clear()


class Server:
    LINE = re.compile(r"^(\S+) (\S+) (\d{3}) ")

    def __init__(self, binary, stand, port):
        self.binary, self.stand, self.port = binary, stand, port
        self.proc = None
        self.events = []  # (t, ip, action, status)
        self.lock = threading.Lock()

    def start(self):
        self.proc = subprocess.Popen(
            [self.binary, "serve", "--data", self.stand, "--listen", f"127.0.0.1:{self.port}"],
            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, bufsize=1)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        deadline = now() + 20
        while now() < deadline:
            try:
                call(self.port, "health")
                return now()
            except Exception:
                time.sleep(0.05)
        raise RuntimeError("zelvo-server did not come up")

    def _read(self, proc):
        for line in proc.stderr:
            m = self.LINE.match(line)
            if m:
                with self.lock:
                    self.events.append((now(), m.group(1), m.group(2), int(m.group(3))))

    def kill(self):
        if self.proc:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def last(self, action, before, ip="127.0.0.1"):
        with self.lock:
            seen = [t for t, who, a, status in self.events
                    if t < before and a == action and who == ip and status == 200]
        return seen[-1] if seen else None

    def first(self, action, after, ip="127.0.0.1"):
        with self.lock:
            for t, who, a, status in self.events:
                if t >= after and a == action and who == ip and status == 200:
                    return t
        return None


_visitor = None


def call(port, action, fields=None, source="127.0.0.2", timeout=5, headers=None):
    """A request straight to the server, from the visitor's own address."""
    global _visitor
    if _visitor is None:
        class Src(urllib.request.HTTPHandler):
            def http_open(self, req):
                import http.client

                def conn(host, **kw):
                    return http.client.HTTPConnection(host, source_address=(source, 0), **kw)
                return self.do_open(conn, req)
        _visitor = urllib.request.build_opener(Src)
    query = urllib.parse.urlencode({"action": action, **(fields or {})})
    req = urllib.request.Request(f"http://127.0.0.1:{port}/zelvo/api.php?{query}", headers=headers or {})
    with _visitor.open(req, timeout=timeout) as r:
        return json.loads(r.read().decode())


class Kiosk:
    def __init__(self, name, app, home, base_url, token, role, env_extra):
        self.name = name
        self.home = home
        cfg = os.path.join(home, "config", "Glimmora")
        os.makedirs(cfg, exist_ok=True)
        with open(os.path.join(cfg, "glimmora.conf"), "w") as f:
            f.write(f"[General]\nzv_ios_base_url={base_url}\n")
        env = dict(os.environ)
        env.update({
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "HOME": home,
            # Each kiosk is alone on its machine: its own single-instance socket.
            "TMPDIR": os.path.join(home, "tmp"),
            "QT_LOGGING_RULES": "glimmora.*.info=true",
            "LANG": "de_DE.UTF-8",
        })
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # a kiosk has no desktop keyring
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        os.makedirs(env["TMPDIR"], exist_ok=True)
        env.update(env_extra)
        # As an operator leaves a kiosk after its setup: the token in the
        # private file a kiosk without a desktop keyring keeps it in.
        creds = os.path.join(env["XDG_DATA_HOME"], "Glimmora", "Glimmora", "credentials")
        os.makedirs(creds, mode=0o700, exist_ok=True)
        path = os.path.join(creds, "tokens.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump({f"quorvel.zelvo.{role}": base64.b64encode(token.encode()).decode()}, f)
        self.log_path = os.path.join(home, "app.log")
        self.log = open(self.log_path, "w")
        # A screen of its own (Xvfb), where the operator's tap on the shutter
        # is a real click (xdotool): its shutter is set to "von Hand".
        self.display = f":{Kiosk.next_display}"
        Kiosk.next_display += 1
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", f"{self.WIDTH}x{self.HEIGHT}x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = now() + 10
        while not os.path.exists(f"/tmp/.X11-unix/X{self.display[1:]}") and now() < deadline:
            time.sleep(0.05)
        env.update({"DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb", "QT_FORCE_STDERR_LOGGING": "1"})
        env.pop("WAYLAND_DISPLAY", None)
        self.env = env
        self.proc = subprocess.Popen([app, "--kiosk", role], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    WIDTH, HEIGHT = 1280, 1024
    # Two numbers of our own, so runs side by side do not share a screen.
    next_display = 100 + (os.getpid() % 400) * 2

    def press_shutter(self):
        # Bottom centre of the kiosk's window: the 84-point round button with
        # 32 points below it. (Bare Xvfb has no window manager, so the window
        # keeps its own size; under cage it fills the screen.)
        x, y, w, h = 0, 0, self.WIDTH, self.HEIGHT
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                               env=self.env, capture_output=True, text=True, timeout=10).stdout.split()
        if found:
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[-1]], env=self.env,
                                 capture_output=True, text=True, timeout=10).stdout
            v = dict(line.split("=", 1) for line in geo.split() if "=" in line)
            x, y, w, h = int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h - 32 - 42), "click", "1"],
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)

    def rss_kb(self):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.log.close()
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--capture-every", type=float, default=20)
    p.add_argument("--restart-every", type=float, default=300)
    p.add_argument("--cut", type=float, default=30)
    p.add_argument("--cuts", type=int, default=2)
    p.add_argument("--warmup", type=float, default=300)
    p.add_argument("--back-within", type=float, default=2.0)
    p.add_argument("--rss-growth", type=float, default=0.10)
    p.add_argument("--countdown", type=int, default=None, help="selfie countdown seconds (the stand's default otherwise)")
    p.add_argument("--keep", action="store_true", help="keep the stand folder")
    a = p.parse_args()

    server_bin = os.path.join(a.build, "server", "zelvo-server")
    app_bin = os.path.join(a.build, "glimmora", "app", "glimmora")
    work = tempfile.mkdtemp(prefix="glimmora-soak.")
    stand = os.path.join(work, "stand")
    demo = json.loads(subprocess.run([server_bin, "demo", stand, "--json"], check=True,
                                     capture_output=True, text=True).stdout)
    # The operator presses the shutter here (a real click): the demo's
    # automatic shutter would take a second photo for the same job.
    subprocess.run([server_bin, "device", "shutter", str(demo["robot_id"]), "manual", "--data", stand],
                   check=True, capture_output=True)
    if a.countdown is not None:
        with open(os.path.join(stand, "zelvo.toml"), "a") as f:
            f.write(f"\n[selfie]\ncountdown_seconds = {a.countdown}\n")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = Server(server_bin, stand, port)
    returns = [("start", server.start(), None)]
    relay = Relay(port)
    base = f"http://127.0.0.1:{relay.port}/zelvo/"
    standin = {"GLIMMORA_CAMERA": "standin"}
    robot = Kiosk("robot", app_bin, os.path.join(work, "robot"), base, demo["robot_token"], "robot", standin)
    display = Kiosk("display", app_bin, os.path.join(work, "display"), base, demo["display_token"], "display", {})
    kiosks = [robot, display]

    total = a.minutes * 60
    t0 = now()
    cut_at = [total * (i + 1) / (a.cuts + 1) + a.capture_every / 2 for i in range(a.cuts)]
    next_restart = a.restart_every
    next_capture = a.capture_every
    rss = {k.name: [] for k in kiosks}
    jobs = []       # (created t, capture_at t, job id)
    dark = []       # (from, to): the robot could not hear the server
    failures = []
    pending_press = []
    next_rss = 0.0

    def heard(t_from, t_to):
        return all(t_to < d0 or t_from > d1 for d0, d1 in dark)

    while now() - t0 < total:
        t = now() - t0
        if t >= next_rss:
            for k in kiosks:
                rss[k.name].append((t, k.rss_kb()))
            next_rss += 10
        for k in kiosks:
            if not k.alive():
                failures.append(f"{k.name} kiosk exited with {k.proc.returncode}")
                break
        if failures:
            break
        if cut_at and t >= cut_at[0]:
            cut_at.pop(0)
            start = now()
            relay.cut()
            # Visitors and the operator go on meanwhile: the shutter is still
            # pressed, and those photos must wait in the outbox.
            def heal(start=start):
                relay.heal()
                dark.append((start, now()))
                returns.append(("cut", now(), start))
            threading.Timer(a.cut, heal).start()
            continue
        if t >= next_restart:
            next_restart += a.restart_every
            start = now()
            server.kill()
            time.sleep(1.0)
            back = server.start()
            dark.append((start, back))
            returns.append(("restart", back, start))
            continue
        if pending_press and now() >= pending_press[0]:
            pending_press.pop(0)
            robot.press_shutter()  # at "Bitte lächeln!"
            continue
        if t >= next_capture:
            next_capture += a.capture_every
            try:
                code = call(port, "robot_poll", headers={"X-Device-Token": demo["robot_token"]})["selfie_code"]["code"]
                session = call(port, "selfie_begin", {"code": code})["session"]
                job = call(port, "selfie_start", {"session": session})
                created = now()
                jobs.append((created, created + float(job.get("countdown", 10)), job["job"]))
                pending_press.append(created + float(job.get("countdown", 10)) + 0.5)
            except Exception as e:  # the robot is busy or the server just came back: next round
                print(f"selfie not started at {t:.0f}s: {e}", file=sys.stderr)
            continue
        time.sleep(0.2)

    # Let the outbox drain: no cuts, no restarts from here.
    drain_until = now() + 90
    db = os.path.join(stand, "zelvo.db")
    taken = set()
    while now() < drain_until:
        taken = set(re.findall(r"kept upload (\S+) \(robot_", robot.text()))
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
        filed = {u for (u,) in con.execute("SELECT upload_id FROM upload_ids")}
        con.close()
        if taken and taken <= filed:
            break
        time.sleep(2)
    for k in kiosks:
        k.stop()

    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
    rows = con.execute("SELECT u.upload_id, u.photo_id, p.id FROM upload_ids u "
                       "LEFT JOIN photos p ON p.id = u.photo_id").fetchall()
    photo_by_upload = {u: (pid, present) for u, pid, present in rows}
    job_photo = dict(con.execute("SELECT id, photo_id FROM selfie_jobs").fetchall())
    robot_photos = con.execute("SELECT COUNT(*) FROM photos p JOIN devices d ON d.id = p.device_id "
                               "WHERE d.kind = 'robot'").fetchone()[0]
    con.close()

    missing = sorted(u for u in taken if u not in photo_by_upload or photo_by_upload[u][1] is None)
    photo_ids = [photo_by_upload[u][0] for u in taken if u in photo_by_upload]
    twice = len(photo_ids) - len(set(photo_ids))
    stuck = [j for c, cap, j in jobs if heard(c - 1.0, cap + 5.0) and not job_photo.get(j)
             and not any(j in line for line in [robot.text()])]

    # Back to polling: the first poll answered after the server's return,
    # as a delay from the moment our own health check saw it back. After a
    # restart a kiosk may get in before that check does, so its answers are
    # looked for from the kill on (the dead server answers nothing); after a
    # cut only from the heal, as the server may have answered a request the
    # dark relay then dropped. Also how late that poll was beyond the
    # kiosk's own schedule: a kiosk whose last poll before the outage was
    # answered would not have asked before that poll's period was up anyway
    # (the display asks every 4 s, and every second only once a poll has
    # failed), so a short restart it never noticed is not counted against
    # it. The limit holds the lateness.
    period = {"robot_poll": 1.0, "display_status": 4.0}
    back = []
    for why, t, went in returns[1:]:
        entry = {"after": why}
        for action, every in period.items():
            seen = server.first(action, went if why == "restart" else t)
            before = server.last(action, went)
            due = max(t, before + every) if before is not None else t
            entry[action] = round(max(0.0, seen - t), 2) if seen is not None else None
            entry[action + "_late"] = round(max(0.0, seen - due), 2) if seen is not None else None
        back.append(entry)
    back_ok = all(e[action + "_late"] is not None and e[action + "_late"] <= a.back_within
                  for e in back for action in period)

    growth = {}
    for name, samples in rss.items():
        warm = [kb for t, kb in samples if t >= a.warmup and kb]
        if len(warm) >= 2:
            growth[name] = round((warm[-1] - warm[0]) / warm[0], 3)
    server.stop()

    result = {
        "minutes": a.minutes,
        "selfies_started": len(jobs),
        "photos_taken": len(taken),
        "robot_photos_in_round": robot_photos,
        "missing": missing,
        "filed_twice": twice,
        "selfies_without_photo": stuck,
        "back_to_polling": back,
        "rss_growth_after_warmup": growth,
        "rss_kb_last": {n: (s[-1][1] if s else None) for n, s in rss.items()},
        "failures": failures,
    }
    ok = (not failures and taken and not missing and twice == 0 and not stuck
          and robot_photos == len(taken)
          and back_ok
          and all(g <= a.rss_growth for g in growth.values()))
    result["ok"] = bool(ok)
    print(json.dumps(result, indent=2))
    if a.keep or not ok:
        with open(os.path.join(work, "server-events.txt"), "w") as f:
            f.write("# seconds since start, address, action, status; outages as (from, to, why)\n")
            for why, t, went in returns[1:]:
                f.write(f"outage {went - t0:.3f} {t - t0:.3f} {why}\n")
            for t, who, action, status in server.events:
                f.write(f"{t - t0:.3f} {who} {action} {status}\n")
        print(f"stand and logs kept in {work}", file=sys.stderr)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
