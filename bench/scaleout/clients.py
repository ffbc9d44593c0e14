"""Clients for scaleout.sh: each binds its own loopback source address, so
nginx's address hash spreads them over the servers. Also makes the bodies
the benchmark opens (the load itself is wrk's)."""
import base64, http.client, json, os, signal, socket, subprocess, sys, time

mode, PA, PB, PN, PID_A = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
CLIENTS = 24
TIMEOUT = 10


def ended(pid):
    """True once pid has exited (a zombie its parent has not reaped yet counts)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def src(i):
    return "127.0.0.%d" % (2 + i)


def call(port, method, path, body=None, ws=None, source="127.0.0.1"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT, source_address=(source, 0))
    headers = {"Content-Type": "application/json"}
    if ws:
        headers["X-Marbulon-Workspace"] = ws
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def wait_up(port, deadline):
    while time.time() < deadline:
        try:
            if call(port, "GET", "/healthz")[0] == 200:
                return
        except OSError:
            time.sleep(0.05)
    sys.exit("scaleout: port %d did not come up" % port)


def open_ws(port, ws_id, source):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=(source, 0))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws?ws=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (ws_id, port, key)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        more = s.recv(4096)
        if not more:
            break
        buf += more
    status = int(buf.split(b" ", 2)[1]) if buf else 0
    return s, status, buf.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in buf else b""


def read_text(s, buf, deadline):
    """The next text frame (pings skipped), or None."""
    while time.time() < deadline:
        if len(buf) >= 2:
            n, off = buf[1] & 0x7F, 2
            if n == 126 and len(buf) >= 4:
                n, off = int.from_bytes(buf[2:4], "big"), 4
            elif n == 127 and len(buf) >= 10:
                n, off = int.from_bytes(buf[2:10], "big"), 10
            if len(buf) >= off + n and not (n >= 126 and off == 2):
                op, payload, buf = buf[0] & 0x0F, buf[off:off + n], buf[off + n:]
                if op == 1:
                    return payload.decode(), buf
                continue
        s.settimeout(max(0.01, deadline - time.time()))
        more = s.recv(65536)
        if not more:
            return None, buf
        buf += more
    return None, buf


def fail(msg):
    sys.exit("scaleout: " + msg)


def check():
    deadline = time.time() + 30
    for p in (PA, PB, PN):
        wait_up(p, deadline)
    ids = []
    for i in range(CLIENTS):
        st, body = call(PN, "POST", "/api/workspaces", b"{}", source=src(i))
        if st != 200:
            fail("open through nginx: %d %s" % (st, body[:200]))
        ids.append(json.loads(body)["id"])
    counts = [json.loads(call(p, "GET", "/healthz")[1])["workspaces"] for p in (PA, PB)]
    print("workspaces per server:", counts)
    if min(counts) == 0 or sum(counts) != CLIENTS:
        fail("workspaces did not land on both servers: %s" % counts)
    on_a = [call(PA, "GET", "/api/project", ws=w)[0] == 200 for w in ids]

    for i, w in enumerate(ids):
        s, st, rest = open_ws(PN, w, src(i))
        if st != 101:
            fail("socket of workspace %s through nginx: %d" % (w, st))
        cmd = json.dumps({"baseRev": -1, "type": "ApplySnapshot",
                          "cmd": {"snapshot": {"name": "c%d" % i}, "kind": "restore"}}).encode()
        st, body = call(PN, "POST", "/api/commands", cmd, ws=w, source=src(i))
        if st != 200:
            fail("command of workspace %s through nginx: %d %s" % (w, st, body[:200]))
        text, _ = read_text(s, rest, time.time() + TIMEOUT)
        s.close()
        if not text or json.loads(text).get("type") != "changed":
            fail("no \"changed\" on the socket of workspace %s: %r" % (w, text))

    os.kill(PID_A, signal.SIGTERM)
    # Gone means the process has ended, not only its listener: until then it
    # still answers on the connections nginx keeps open to it.
    deadline = time.time() + 15
    while not ended(PID_A):
        if time.time() > deadline:
            fail("server a did not stop")
        time.sleep(0.05)
    for i, w in enumerate(ids):
        st, _ = call(PN, "GET", "/api/project", ws=w, source=src(i))
        want = 410 if on_a[i] else 200
        if st != want:
            fail("after stopping server a, client %d (%s) got %d, want %d" % (i, "a" if on_a[i] else "b", st, want))
        if on_a[i]:
            st, body = call(PN, "POST", "/api/workspaces", b"{}", source=src(i))
            if st != 200:
                fail("reopen: %d" % st)
            w2 = json.loads(body)["id"]
            if call(PB, "GET", "/api/project", ws=w2)[0] != 200:
                fail("reopened workspace is not on server b")
    total = json.loads(call(PB, "GET", "/healthz")[1])["workspaces"]
    if total != CLIENTS:
        fail("server b holds %d workspaces, want %d" % (total, CLIENTS))
    print("scaleout: ok (%d on a moved to b, %d stayed)" % (sum(on_a), CLIENTS - sum(on_a)))


def bodies():
    """The two bodies the benchmark opens: {} and the 12-track, 10,000-note
    project with 200 history lines made over it by a server."""
    server, prefix = sys.argv[6], sys.argv[7]
    with open(os.path.join(prefix, "empty.json"), "w") as f:
        f.write("{}")
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    log = open(os.path.join(prefix, "synthetic.log"), "w")
    synth = subprocess.Popen([server, "-synthetic", "-addr", "127.0.0.1:%d" % port, "-no-chat"], stderr=log)
    try:
        wait_up(port, time.time() + 60)
        st, body = call(port, "GET", "/api/project")
        if st != 200:
            fail("the synthetic project: %d" % st)
        project = json.loads(body)["project"]
    finally:
        synth.terminate()
        synth.wait(30)
    wait_up(PA, time.time() + 30)
    st, body = call(PA, "POST", "/api/workspaces", json.dumps({"project": project}).encode())
    if st != 200:
        fail("open the synthetic project: %d %s" % (st, body[:200]))
    w = json.loads(body)["id"]
    clips = [c for t in project["tracks"] for c in t.get("clips", [])]
    tracks = project["tracks"]
    for k in range(200):
        t = tracks[k % len(tracks)]
        if k % 3 == 0:
            c = clips[(k * 7) % len(clips)]
            cmd = {"type": "Transpose", "cmd": {"clipIds": [c["id"]], "semitones": 1 if k % 2 else -1}}
        elif k % 3 == 1:
            cmd = {"type": "SetMix", "cmd": {"trackId": t["id"], "volume": 0.5 + (k % 10) / 20}}
        else:
            cmd = {"type": "RenameTrack", "cmd": {"trackId": t["id"], "name": "%s %d" % (t["name"][:60], k)}}
        cmd["baseRev"] = -1
        st, body = call(PA, "POST", "/api/commands", json.dumps(cmd).encode(), ws=w)
        if st != 200:
            fail("history command %d: %d %s" % (k, st, body[:200]))
    entries = json.loads(call(PA, "GET", "/api/history/log?since=-1", ws=w)[1])["entries"]
    if len(entries) != 200:
        fail("history holds %d lines, want 200" % len(entries))
    call(PA, "POST", "/api/workspaces/%s/close" % w)
    with open(os.path.join(prefix, "heavy.json"), "w") as f:
        json.dump({"project": project, "history": [e["line"] for e in entries]}, f)


check() if mode == "check" else bodies()
