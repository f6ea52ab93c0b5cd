#!/usr/bin/env python3
# srvd against clients that misbehave, over HTTP and over HTTPS: for each scheme a fresh
# srvd (users, "maxBodyBytes" 1 MiB, "maxConnections" 64, "threads" 8) per workload, and a table of
# what a normal client sees meanwhile and what srvd holds (descriptors, peak memory).
#
#   python3 bench/srvd-hostile.py [BUILD_DIR [WORKLOAD...]]
#
# From the project root; BUILD_DIR defaults to build-bench, the workloads to all of
# trickle silent chunked posts endless_line pipelined refused_upload.
# Needs openssl and curl; uses BUILD_DIR's srvctl too where it is built. Starts only srvd
# processes of its own and stops them by pid.
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
SRVD = os.path.join(os.getcwd(), BUILD, "tools", "srvd", "srvd")
SRVCTL = os.path.join(os.getcwd(), BUILD, "tools", "srvctl", "srvctl")
WORK = tempfile.mkdtemp(prefix="srvd-hostile-")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", WORK + "/tls.key", "-out", WORK + "/tls.pem", "-days", "2", "-subj", "/CN=bench",
                "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
CLIENT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CLIENT.check_hostname = False
CLIENT.verify_mode = ssl.CERT_NONE
GOOD = "Authorization: Basic " + __import__("base64").b64encode(b"alice:" + hashlib.md5(b"pw").hexdigest().encode()).decode()


class Srvd:
    def __init__(self, https):
        self.https = https
        self.dir = tempfile.mkdtemp(dir=WORK)
        config = {"maxBodyBytes": 1 << 20, "maxConnections": 64, "threads": 8, "solvers": {"Vorn": ["/bin/true"]},
                  "users": {"alice": hashlib.md5(b"pw").hexdigest()}}
        if https:
            config.update({"tlsCert": WORK + "/tls.pem", "tlsKey": WORK + "/tls.key"})
        with open(self.dir + "/srvd.json", "w") as f:
            json.dump(config, f)
        self.process = subprocess.Popen([SRVD, "--config", self.dir + "/srvd.json", "--data-dir", self.dir + "/data",
                                         "--port-file", self.dir + "/port"], stderr=subprocess.DEVNULL)
        while not os.path.exists(self.dir + "/port"):
            time.sleep(0.05)
        self.port = int(open(self.dir + "/port").read())
        self.request(b"POST /single/param HTTP/1.1\r\nHost: x\r\n" + GOOD.encode()
                     + b"\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
                     + b'{"name":"n","type":"Vorn"} ')

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def status(self, field):
        for line in open("/proc/%d/status" % self.process.pid):
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024  # MiB
        return 0

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def connect(self, handshake=True):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        return CLIENT.wrap_socket(raw) if self.https and handshake else raw

    def request(self, data, timeout=30.0, answers=1):
        """Sends data, then reads until `answers` HTTP answers (by Content-Length) came; returns (statuses, seconds)."""
        start = time.monotonic()
        try:
            s = self.connect()
            s.settimeout(timeout)
            s.sendall(data)
            received = b""
            statuses = []
            while len(statuses) < answers:
                end = received.find(b"\r\n\r\n")
                if end >= 0:
                    head = received[:end].decode("latin-1")
                    length = 0
                    for line in head.split("\r\n")[1:]:
                        if line.lower().startswith("content-length:"):
                            length = int(line.split(":")[1])
                    if len(received) >= end + 4 + length:
                        statuses.append(int(head.split()[1]))
                        received = received[end + 4 + length:]
                        continue
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
            s.close()
            return statuses, time.monotonic() - start
        except (OSError, ssl.SSLError):
            return [], time.monotonic() - start


def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    session = CLIENT.wrap_bio(incoming, outgoing)
    try:
        session.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


INFO = b"GET /info HTTP/1.1\r\nHost: x\r\n" + GOOD.encode() + b"\r\n\r\n"


def trickle(srvd):
    stop = threading.Event()
    streams = [(srvd.connect(), b"GET /info HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 100) for _ in range(8)]
    if srvd.https:
        streams += [(srvd.connect(handshake=False), client_hello()) for _ in range(8)]

    def run():
        for i in range(100):
            for s, data in streams:
                try:
                    s.send(data[i:i + 1])
                except OSError:
                    pass
            if stop.wait(1.0):
                return
    thread = threading.Thread(target=run)
    thread.start()
    time.sleep(2)
    statuses, seconds = srvd.request(INFO)
    stop.set()
    thread.join()
    return "%d slow clients: GET /info %s in %.3f s" % (len(streams), statuses or "unanswered", seconds)


def silent(srvd):
    sockets = []
    try:
        for _ in range(1000):
            sockets.append(socket.create_connection(("127.0.0.1", srvd.port), timeout=10))
    except OSError:
        pass
    time.sleep(1)
    held = srvd.descriptors()
    statuses, seconds = srvd.request(INFO, timeout=15)
    for s in sockets:
        s.close()
    return "%d silent: %d descriptors, GET /info %s in %.3f s" % (len(sockets), held, statuses or "unanswered", seconds)


def chunked(srvd):
    body = b"".join(b"%x\r\n%s\r\n" % (65536, b"c" * 65536) for _ in range(64)) + b"0\r\n\r\n"
    statuses, _ = srvd.request(b"PUT /single/files/c.bin HTTP/1.1\r\nHost: x\r\n" + GOOD.encode()
                               + b"\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                               + body)
    return "chunked 4 MiB PUT: %s" % statuses


def posts(srvd):
    before = srvd.status("VmRSS")
    size = 160 << 20

    def post():
        try:
            s = srvd.connect()
            s.sendall(b"POST /processes HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
            piece = b"p" * (1 << 20)
            for _ in range(160):
                s.sendall(piece)
            s.close()
        except (OSError, ssl.SSLError):
            pass
    threads = [threading.Thread(target=post) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return "4 x 160 MiB unauthenticated POSTs: %d -> %d MiB peak" % (before, srvd.status("VmHWM"))


def endless_line(srvd):
    before = srvd.status("VmRSS")
    try:
        s = srvd.connect()
        piece = b"x" * (1 << 20)
        for _ in range(600):
            s.sendall(piece)
    except (OSError, ssl.SSLError):
        pass
    return "600 MiB without a line break: %d -> %d MiB peak" % (before, srvd.status("VmHWM"))


def pipelined(srvd):
    statuses, _ = srvd.request(INFO * 3, answers=3)
    return "3 pipelined GETs: %d answers" % len(statuses)


def refused_upload(srvd):
    path = WORK + "/upload.bin"
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.truncate(384 << 20)
    scheme = "https" if srvd.https else "http"
    out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", "alice:wrong", "-T", path,
                          "%s://127.0.0.1:%d/single/files/u.bin" % (scheme, srvd.port)], capture_output=True, text=True)
    line = "384 MiB upload, wrong password: curl %s" % (out.stdout or "no status")
    if os.path.exists(SRVCTL):
        trust = ["--cacert", WORK + "/tls.pem"] if srvd.https else []
        start = time.monotonic()
        run = subprocess.run([SRVCTL, "--url", "%s://127.0.0.1:%d" % (scheme, srvd.port), "--user", "alice",
                              "--password-env", "WRONG"] + trust + ["--single", "put", path],
                             capture_output=True, text=True, env=dict(os.environ, WRONG="wrong"))
        line += ", srvctl \"%s\" in %.1f s" % (run.stderr.strip().replace("\n", " / "), time.monotonic() - start)
    return line


for https in (False, True):
    print("## " + ("HTTPS" if https else "HTTP"))
    chosen = sys.argv[2:] or ["trickle", "silent", "chunked", "posts", "endless_line", "pipelined", "refused_upload"]
    for workload in (globals()[name] for name in chosen):
        srvd = Srvd(https)
        try:
            print("- " + workload(srvd), flush=True)
        finally:
            srvd.stop()
subprocess.run(["rm", "-rf", WORK])
