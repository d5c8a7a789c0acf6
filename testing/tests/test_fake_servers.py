"""Tests of the stand-in servers: fake_ollama.py, fake_publisher.py, fake_proxy.py, make_test_ca.sh.

The launcher's own tests trust these programs to put the real servers' bytes on
the wire, so they are checked here with Python's own HTTP and TLS clients.

    python3 -m unittest discover -s testing/tests -p 'test_fake_servers.py'
"""

import gzip
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

TESTING = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKE_OLLAMA = os.path.join(TESTING, "fake_ollama.py")
FAKE_PUBLISHER = os.path.join(TESTING, "fake_publisher.py")
MAKE_TEST_CA = os.path.join(TESTING, "make_test_ca.sh")
PAGE = "/software/fjelltavlaren/fjelltavlaren.html"
GIB = 1 << 30

# Fixture F3: two models as a real server (v0.30+) lists them.
TAGS_TWO_MODELS = (
    b'{"models":[{"name":"llama3.2:latest","model":"llama3.2:latest","modified_at":"2026-12-15T22:41:19.204815236+01:00","size":2019393189,"digest":"a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72","details":{"parent_model":"","format":"gguf","family":"llama","families":["llama"],"parameter_size":"3.2B","quantization_level":"Q4_K_M","context_length":131072,"embedding_length":3072},"capabilities":["completion","tools"]},'
    b'{"name":"qwen3:1.7b","model":"qwen3:1.7b","modified_at":"2026-06-25T01:49:35.434669691+02:00","size":1359293444,"digest":"8f68893c685c3ddff2aa3fffce2aa60a30bb2da65ca488b61fff134a4d1730e7","details":{"parent_model":"","format":"gguf","family":"qwen3","families":["qwen3"],"parameter_size":"2.0B","quantization_level":"Q4_K_M","context_length":40960,"embedding_length":2048},"capabilities":["completion","tools","thinking"]}]}')

PULL_BODY = b'{"model":"llama3.2","stream":true}'
LOAD_BODY = b'{"keep_alive":"10m","model":"llama3.2"}'
LLAMA = {"models": ["llama3.2:latest"]}
GO_UTC = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"


def notices(lines):
    """The launcher's progress rule: the percentages it would announce."""
    out, threshold = [], 25
    for line in lines:
        try:
            d = json.loads(line)
        except ValueError:
            continue
        total, completed = d.get("total", 0), d.get("completed", 0)
        if total <= GIB or completed <= 0:
            continue
        percent = completed * 100 // total
        if percent >= threshold and threshold < 100:
            out.append(percent)
            threshold += 25
    return out


def raw_exchange(port, head, body=b"", timeout=30):
    """Sends one request on a fresh connection and reads until the server closes.
    Returns (status, headers, chunks, terminated) with the chunked framing kept
    apart, which http.client would hide."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head.encode() + b"\r\n" + body)
        data = bytearray()
        while True:
            try:
                got = s.recv(1 << 20)
            except ConnectionResetError:
                break
            if not got:
                break
            data += got
    head_end = data.index(b"\r\n\r\n")
    status_line, *header_lines = data[:head_end].decode().split("\r\n")
    headers = {}
    for h in header_lines:
        k, _, v = h.partition(":")
        headers[k.strip().lower()] = v.strip()
    rest = bytes(data[head_end + 4:])
    chunks, terminated = [], False
    if headers.get("transfer-encoding") == "chunked":
        while rest:
            size_line, sep, rest = rest.partition(b"\r\n")
            if not sep:
                break
            size = int(size_line, 16)
            if size == 0:
                terminated = True
                break
            if len(rest) < size + 2:
                break
            chunks.append(rest[:size])
            rest = rest[size + 2:]
    else:
        chunks = [rest]
    return int(status_line.split()[1]), headers, chunks, terminated


class ServerCase(unittest.TestCase):
    """Starts stand-ins on free ports; each must leave stderr empty (no tracebacks
    from clients that go away)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fake-servers-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.record = os.path.join(self.tmp, "record.jsonl")
        self.count = 0

    def start(self, program, scenario=None, extra=(), env=None, wait=True):
        self.count += 1
        base = os.path.join(self.tmp, f"s{self.count}")
        argv = [program, "--port", "0", "--port-file", base + ".port",
                "--record", self.record, "--lifetime", "120", *extra]
        if scenario is not None:
            with open(base + ".json", "w") as f:
                json.dump(scenario, f)
            argv += ["--scenario", base + ".json"]
        err = open(base + ".err", "w+")
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err,
                                env=dict(os.environ, **(env or {})))
        self.addCleanup(self.stop, proc, err)
        if not wait:
            return proc
        # A server either writes its port or exits; on a loaded machine a Python start
        # can take well over 20 s, so only the server's own lifetime bounds the wait.
        deadline = time.monotonic() + 120
        while not os.path.exists(base + ".port"):
            self.assertIsNone(proc.poll(), "server exited before listening")
            self.assertLess(time.monotonic(), deadline, "server did not start")
            time.sleep(0.02)
        with open(base + ".port") as f:
            return int(f.read())

    def stop(self, proc, err):
        if proc.poll() is None:
            proc.terminate()
        proc.wait(timeout=20)
        err.seek(0)
        text = err.read()
        err.close()
        if proc.returncode in (0, -15):
            self.assertEqual(text, "", "the server wrote to stderr")

    def records(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(l) for l in f]


class FakeOllamaTest(ServerCase):

    def ollama(self, scenario=None, extra=(), env=None):
        return self.start(FAKE_OLLAMA, scenario, extra, env)

    def get(self, port, path, headers=None, method="GET", body=None):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.headers, r.read()
        finally:
            c.close()

    def pull(self, port):
        return raw_exchange(port, "POST /api/pull HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/json\r\nConnection: close\r\n"
                            f"Content-Length: {len(PULL_BODY)}\r\n", PULL_BODY)

    def listed(self, port):
        return [m["name"] for m in json.loads(self.get(port, "/api/tags")[2])["models"]]

    def test_lists_every_manifest_in_its_models_folder_and_a_pull_writes_one(self):
        models = os.path.join(self.tmp, "models")
        port = self.ollama({"pull": {"fixture": "success"}}, extra=["--models-dir", models])
        self.assertEqual(self.listed(port), [])
        other = os.path.join(models, "manifests", "example.com", "team", "tiny", "1b")
        os.makedirs(os.path.dirname(other))
        with open(other, "w") as f:
            f.write("{}")  # no blob checked, as the real server checks none
        self.assertEqual(self.listed(port), ["example.com/team/tiny:1b"])  # read on every list
        self.pull(port)
        self.assertEqual(self.listed(port), ["llama3.2:latest", "example.com/team/tiny:1b"])
        manifest_path = os.path.join(models, "manifests", "registry.ollama.ai", "library", "llama3.2", "latest")
        with open(manifest_path) as f:
            manifest = json.load(f)
        for blob in [manifest["config"]] + manifest["layers"]:
            path = os.path.join(models, "blobs", blob["digest"].replace(":", "-"))
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual("sha256:" + hashlib.sha256(data).hexdigest(), blob["digest"])
            self.assertEqual(len(data), blob["size"])

    def test_version_answers_the_release_the_scenario_or_the_image_gives(self):
        cases = [({}, [], b'{"version":"0.30.0"}'), ({"version": "0.5.7"}, [], b'{"version":"0.5.7"}'),
                 # The image's release (the podman stand-in's --version) wins.
                 ({"version": "0.5.7"}, ["--version", "0.17.1"], b'{"version":"0.17.1"}')]
        for scenario, extra, body in cases:
            with self.subTest(scenario=scenario, extra=extra):
                port = self.ollama(scenario, extra=extra)
                status, headers, got = self.get(port, "/api/version")
                self.assertEqual((status, got), (200, body))
                self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
        port = self.ollama({"version": None})  # a server older than the endpoint
        self.assertEqual(self.get(port, "/api/version")[:1], (404,))

    def test_root_answers_like_go(self):
        port = self.ollama()
        status, headers, body = self.get(port, "/")
        self.assertEqual((status, body), (200, b"Ollama is running"))
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["Content-Length"], "17")
        self.assertIsNotNone(headers["Date"])
        self.assertIsNone(headers["Server"])
        self.assertEqual(self.get(port, "/", method="HEAD")[2], b"")
        self.assertEqual(self.get(port, "/nope")[:1], (404,))
        self.assertEqual(self.get(self.ollama({"root_status": 503}), "/")[0], 503)

    def test_tags_bodies(self):
        cases = [
            ({}, b'{"models":[]}'),
            ({"models": ["llama3.2:latest", "qwen3:1.7b"]}, TAGS_TWO_MODELS),
            ({"models_null": True}, b'{"models":null}'),
            ({"models": [{"name": "x<y"}]}, b'{"models":[{"name":"x\\u003cy"}]}'),
            ({"tags_raw": "<html>502 Bad Gateway</html>"}, b"<html>502 Bad Gateway</html>"),
        ]
        for scenario, expected in cases:
            with self.subTest(scenario=scenario):
                status, headers, body = self.get(self.ollama(scenario), "/api/tags")
                self.assertEqual((status, body), (200, expected))
                self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
        port = self.ollama({"models": ["llama3.2", "llama3.2-vision:11b"]})
        self.assertEqual(self.listed(port), ["llama3.2", "llama3.2-vision:11b"])
        self.assertEqual(self.get(self.ollama({"tags_status": 500}), "/api/tags")[0], 500)

    def test_big_tags_bodies(self):
        size = 700_001
        for valid in (False, True):
            with self.subTest(valid=valid):
                port = self.ollama({"tags_big_bytes": size, "tags_big_valid": valid,
                                    "models": ["llama3.2:latest"]})
                status, headers, body = self.get(port, "/api/tags")
                self.assertEqual((status, len(body), headers["Content-Length"]), (200, size, str(size)))
                if valid:
                    models = json.loads(body)["models"]
                    self.assertEqual(models[0]["name"], "llama3.2:latest")
                    self.assertGreater(len(models), 100)
                else:
                    self.assertRaises(ValueError, json.loads, body)

    def test_origin_rules(self):
        refuse, allow = {"refuse_origin": True}, {"refuse_origin": False}
        # scenario, environment, path, Origin, status, Access-Control-Allow-Origin
        cases = [
            (refuse, None, "/api/tags", "null", 403, None),
            (refuse, None, "/", "null", 403, None),
            (refuse, None, "/api/pull", "null", 403, None),
            (refuse, None, "/api/tags", None, 200, None),
            (refuse, None, "/api/tags", "http://localhost:8080", 200, "http://localhost:8080"),
            (refuse, None, "/api/tags", "file://", 200, "file://"),
            (allow, None, "/api/tags", "null", 200, "*"),
            (None, None, "/api/tags", "null", 200, "*"),
            (None, {"OLLAMA_ORIGINS": "*"}, "/api/tags", "null", 200, "*"),
            (None, {"OLLAMA_ORIGINS": "http://a.example, *"}, "/api/tags", "null", 403, None),
            (None, {"OLLAMA_ORIGINS": "http://a.example"}, "/api/tags", "http://a.example", 200, "http://a.example"),
        ]
        for scenario, env, path, origin, status, acao in cases:
            with self.subTest(scenario=scenario, env=env, path=path, origin=origin):
                port = self.ollama(scenario, env=env)
                headers = {"Origin": origin} if origin else {}
                method, body = ("POST", PULL_BODY) if path == "/api/pull" else ("GET", None)
                got_status, got_headers, got_body = self.get(port, path, headers, method, body)
                self.assertEqual(got_status, status)
                self.assertEqual(got_headers["Access-Control-Allow-Origin"], acao)
                if status == 403:
                    self.assertEqual((got_body, got_headers["Content-Length"]), (b"", "0"))
                    self.assertIsNone(got_headers["Content-Type"])
        port = self.ollama(refuse)
        preflight = {"Origin": "null", "Access-Control-Request-Method": "POST"}
        self.assertEqual(self.get(port, "/api/pull", preflight, "OPTIONS")[0], 403)
        preflight["Origin"] = "http://127.0.0.1:3000"
        self.assertEqual(self.get(port, "/api/pull", preflight, "OPTIONS")[0], 204)

    def test_origin_list_without_scheme_stops_the_server(self):
        proc = self.start(FAKE_OLLAMA, env={"OLLAMA_ORIGINS": "null"}, wait=False)
        self.assertEqual(proc.wait(timeout=20), 2)
        with open(os.path.join(self.tmp, "s1.err")) as f:
            self.assertIn("panic: bad origin", f.read())
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "s1.port")))

    def test_pull_fixtures(self):
        # fixture, lines, notices, installed afterwards, text in the last line
        cases = [
            ("success", 60, [25, 50, 75], True, '"success"'),
            ("offline", 2, [], False, "no such host"),
            ("mid_download_failure", 8, [], False, "max retries exceeded"),
        ]
        for fixture, count, expected_notices, installed, last_text in cases:
            with self.subTest(fixture=fixture):
                port = self.ollama({"pull": {"fixture": fixture}})
                status, headers, chunks, terminated = self.pull(port)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/x-ndjson")
                self.assertTrue(terminated)
                self.assertEqual(len(chunks), count, "one chunk per line")
                self.assertTrue(all(c.endswith(b"\n") and c.count(b"\n") == 1 for c in chunks))
                lines = [json.loads(c) for c in chunks]
                self.assertEqual(lines[0], {"status": "pulling manifest"})
                for d in lines:
                    self.assertNotIn(0, (d.get("total"), d.get("completed")), "zero values are omitted")
                    if "error" in d:
                        self.assertEqual(list(d), ["error"])
                self.assertIn(last_text, chunks[-1].decode())
                self.assertEqual(notices(chunks), expected_notices)
                self.assertEqual("llama3.2:latest" in self.listed(port), installed)
        self.assertIn(b"\\u0026X-Amz-Date", chunks[-1], "Go escapes & on the wire")

    def test_a_school_root_lets_a_pull_through_only_where_it_is_trusted(self):
        root = "-----BEGIN CERTIFICATE-----\nSKOLE\n-----END CERTIFICATE-----\n"
        holds = os.path.join(self.tmp, "with-root.pem")
        lacks = os.path.join(self.tmp, "without-root.pem")
        with open(holds, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nAPPLE\n-----END CERTIFICATE-----\n" + root)
        with open(lacks, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nAPPLE\n-----END CERTIFICATE-----\n")
        cases = [("trusted", ["--trusted-roots", holds], '"success"', True),
                 ("a bundle without it", ["--trusted-roots", lacks], "x509: certificate signed", False),
                 ("no bundle", [], "x509: certificate signed", False)]
        for name, extra, last_text, installed in cases:
            with self.subTest(name):
                port = self.ollama({"pull": {"fixture": "success"}, "school_root": root}, extra=extra)
                status, _, chunks, terminated = self.pull(port)
                self.assertEqual((status, terminated), (200, True))
                self.assertIn(last_text, chunks[-1].decode())
                self.assertEqual("llama3.2:latest" in self.listed(port), installed)

    def test_pull_request_is_recorded(self):
        port = self.ollama({"pull": {"fixture": "offline"}})
        self.pull(port)
        [rec] = [r for r in self.records() if r["path"] == "/api/pull"]
        self.assertEqual(rec["method"], "POST")
        self.assertEqual(rec["body"], PULL_BODY.decode())
        self.assertEqual(rec["headers"]["Content-Type"], "application/json")

    def test_pull_bad_requests(self):
        port = self.ollama()
        for body, error in ((b"", "missing request body"), (b"{}", "invalid model name"),
                            (b"not json", None)):
            with self.subTest(body=body):
                status, headers, got = self.get(port, "/api/pull", method="POST", body=body)
                self.assertEqual(status, 400)
                self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
                self.assertIn("error", json.loads(got))
                if error:
                    self.assertEqual(json.loads(got)["error"], error)
        self.assertEqual(self.listed(port), [])

    def test_custom_lines_and_install(self):
        ok = ['{"status":"pulling manifest"}', {"status": "success"}]
        cases = [
            ({"lines": ok}, True),
            ({"lines": ok, "install": False}, False),
            ({"lines": ok + ['{"error":"late"}']}, False),
            ({"lines": ok, "drop_after": 2}, False),
        ]
        for pull, installed in cases:
            with self.subTest(pull=pull):
                port = self.ollama({"pull": pull})
                _, _, chunks, terminated = self.pull(port)
                self.assertEqual(chunks[:2], [b'{"status":"pulling manifest"}\n', b'{"status":"success"}\n'])
                self.assertEqual(terminated, "drop_after" not in pull)
                self.assertEqual(self.listed(port), ["llama3.2:latest"] if installed else [])

    def test_drop_after(self):
        # pull scenario, lines expected before the connection ends
        cases = [
            ({"fixture": "success", "drop_after": 0}, 0),
            ({"fixture": "success", "drop_after": 20}, 20),
            ({"generate": {"count": 1000, "total": 3 * GIB}, "drop_after": 555}, 555),
        ]
        for pull, count in cases:
            with self.subTest(pull=pull):
                port = self.ollama({"pull": pull})
                status, _, chunks, terminated = self.pull(port)
                self.assertEqual(status, 200)
                self.assertFalse(terminated, "no final zero-length chunk")
                self.assertEqual(b"".join(chunks).count(b"\n"), count)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("POST", "/api/pull", body=PULL_BODY)
        self.assertRaises(http.client.IncompleteRead, c.getresponse().read)
        c.close()

    def test_generated_stream_is_batched(self):
        count, total = 20_000, 2019377376
        port = self.ollama({"pull": {"generate": {"count": count, "total": total}}})
        _, _, chunks, terminated = self.pull(port)
        self.assertTrue(terminated)
        self.assertLess(len(chunks), count // 100, "many lines per chunk")
        lines = b"".join(chunks).splitlines()
        self.assertEqual(len(lines), count + 4)
        progress = [json.loads(l) for l in lines[1:-3]]
        completed = [d["completed"] for d in progress]
        self.assertEqual(completed, sorted(set(completed)))
        self.assertEqual((completed[-1], progress[0]["total"]), (total, total))
        self.assertEqual(notices(lines), [25, 50, 75])
        self.assertEqual(json.loads(lines[-1]), {"status": "success"})
        self.assertEqual(self.listed(port), ["llama3.2:latest"])

    def test_raw_stream(self):
        big = 2 * 1024 * 1024 + 3
        raw = [{"text": "ab", "repeat": big}, {"text": "\n"}]
        port = self.ollama({"pull": {"raw": raw}})
        _, _, chunks, terminated = self.pull(port)
        body = b"".join(chunks)
        self.assertTrue(terminated)
        self.assertEqual(body, b"ab" * big + b"\n")
        self.assertLessEqual(max(map(len, chunks)), 64 * 1024)

    def test_client_leaving_mid_stream_is_quiet(self):
        port = self.ollama({"pull": {"generate": {"count": 1_000_000, "total": 3 * GIB}}})
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"POST /api/pull HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                      % (len(PULL_BODY), PULL_BODY))
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertEqual(self.get(port, "/")[0], 200)
        # stop() then checks that stderr stayed empty

    def test_hang_accepts_and_never_answers(self):
        port = self.ollama({"hang": True})
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertRaises(socket.timeout, s.recv, 1)
        self.assertEqual([r["path"] for r in self.records()], ["/"])

    def test_answer_after_holds_connections(self):
        port = self.ollama(extra=["--answer-after", "4"])
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertRaises(socket.timeout, s.recv, 1)
            s.settimeout(30)
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200 OK\r\n"))

    def load(self, port, body=LOAD_BODY):
        return self.get(port, "/api/generate", method="POST", body=body,
                        headers={"Content-Type": "application/json"})

    def test_load_answers(self):
        refusal = (b'{"error":"model requires more system memory (3.1 GiB) than is available '
                   b'(%s GiB)"}')
        no_llama = b'{"error":"model \'llama3.2\' not found"}'
        # scenario, --machine-memory, request body, status, answer (None: the load answer)
        cases = [
            (LLAMA, None, LOAD_BODY, 200, None),
            ({"models": ["llama3.2"]}, None, LOAD_BODY, 200, None),
            (LLAMA, 4 * GIB, LOAD_BODY, 200, None),
            (LLAMA, 2 * GIB, LOAD_BODY, 500, refusal % b"1.9"),
            (dict(LLAMA, machine_memory=2560 << 20), None, LOAD_BODY, 500, refusal % b"2.4"),
            (dict(LLAMA, machine_memory=4 * GIB), 2 * GIB, LOAD_BODY, 200, None),
            ({"models": ["qwen3:1.7b"]}, None, LOAD_BODY, 404, no_llama),
            ({}, 2 * GIB, LOAD_BODY, 404, no_llama),
            (dict(LLAMA, load={"error": "llama runner process has terminated: signal: killed"}), None,
             LOAD_BODY, 500, b'{"error":"llama runner process has terminated: signal: killed"}'),
            (dict(LLAMA, load={"error": "busy", "status": 503}), None, LOAD_BODY, 503, b'{"error":"busy"}'),
            (LLAMA, None, b"", 400, b'{"error":"missing request body"}'),
            (LLAMA, None, b'{"model":"llama3.2","keep_alive":"soon"}', 400,
             b'{"error":"time: invalid duration \\"soon\\""}'),
            (LLAMA, None, b'{"model":""}', 404, b'{"error":"model \'\' not found"}'),
        ]
        for scenario, memory, body, status, answer in cases:
            with self.subTest(scenario=scenario, memory=memory, body=body):
                extra = ["--machine-memory", str(memory)] if memory else []
                got_status, headers, got = self.load(self.ollama(scenario, extra), body)
                self.assertEqual(got_status, status)
                self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
                if answer is not None:
                    self.assertEqual(got, answer)
                    continue
                self.assertRegex(got.decode(), r'^\{"model":"llama3\.2","created_at":"%s",'
                                 r'"response":"","done":true,"done_reason":"load"\}$' % GO_UTC)

    def test_keep_alive_zero_unloads(self):
        port = self.ollama(LLAMA)
        status, _, got = self.load(port, b'{"model":"llama3.2","keep_alive":0}')
        self.assertEqual((status, json.loads(got)["done_reason"]), (200, "unload"))

    def test_slow_load_only_while_not_loaded(self):
        port = self.ollama(dict(LLAMA, load={"seconds": 2}))
        timings = []
        for body in (LOAD_BODY, LOAD_BODY, b'{"model":"llama3.2","keep_alive":0}', LOAD_BODY):
            began = time.monotonic()
            self.assertEqual(self.load(port, body)[0], 200)
            timings.append(time.monotonic() - began)
        self.assertGreaterEqual(timings[0], 2)
        self.assertLess(timings[1], 1, "still loaded for its keep_alive")
        self.assertGreaterEqual(timings[3], 2, "unloaded in between")

    def test_dropped_load_gives_no_answer(self):
        port = self.ollama(dict(LLAMA, load={"drop": True}))
        self.assertRaises(http.client.RemoteDisconnected, self.load, port)
        [rec] = [r for r in self.records() if r["path"] == "/api/generate"]
        self.assertEqual((rec["method"], rec["body"]), ("POST", LOAD_BODY.decode()))
        self.assertEqual(self.get(port, "/")[0], 200)

    def test_prompt_gets_a_short_answer(self):
        port = self.ollama(LLAMA)
        status, headers, got = self.load(port, b'{"model":"llama3.2","prompt":"Hei?"}')
        self.assertEqual((status, headers["Content-Type"]), (200, "application/x-ndjson"))
        lines = [json.loads(l) for l in got.splitlines()]
        self.assertEqual([(l["response"], l["done"]) for l in lines], [("Hei!", False), ("", True)])
        status, _, got = self.load(port, b'{"model":"llama3.2","prompt":"Hei?","stream":false}')
        self.assertEqual((json.loads(got)["response"], json.loads(got)["done_reason"]), ("Hei!", "stop"))

    def test_lifetime_ends_the_server(self):
        port_file = os.path.join(self.tmp, "short.port")
        proc = subprocess.Popen([FAKE_OLLAMA, "--port", "0", "--port-file", port_file,
                                 "--lifetime", "1"], stderr=subprocess.PIPE)
        _, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertTrue(os.path.exists(port_file))

    def test_state_keeps_the_model_across_restarts(self):
        state = os.path.join(self.tmp, "volume.json")
        port = self.ollama({"models": ["qwen3:1.7b"]}, extra=["--state", state])
        self.assertEqual(self.listed(port), ["qwen3:1.7b"])
        self.pull(port)
        self.assertEqual(self.listed(port), ["llama3.2:latest", "qwen3:1.7b"])
        port = self.ollama(extra=["--state", state])
        self.assertEqual(self.listed(port), ["llama3.2:latest", "qwen3:1.7b"])


class FakePublisherTest(ServerCase):

    @classmethod
    def setUpClass(cls):
        cls.ca_dir = tempfile.mkdtemp(prefix="fake-ca-")
        cls.ca_run = subprocess.run([MAKE_TEST_CA, cls.ca_dir, "publisher.test"],
                                    capture_output=True, timeout=60)
        if cls.ca_run.returncode != 0:
            raise RuntimeError("make_test_ca.sh failed: %r" % cls.ca_run.stderr)
        cls.ctx = ssl.create_default_context(cafile=os.path.join(cls.ca_dir, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.ca_dir, True)

    def publisher(self, scenario=None):
        return self.start(FAKE_PUBLISHER, scenario, [
            "--cert", os.path.join(self.ca_dir, "server.pem"),
            "--key", os.path.join(self.ca_dir, "server.key")])

    def get(self, port, path=PAGE, headers=None, method="GET"):
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=self.ctx)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            return r.status, r.headers, r.read()
        finally:
            c.close()

    def test_make_test_ca(self):
        self.assertEqual((self.ca_run.stdout, self.ca_run.stderr), (b"", b""))
        server_pem = os.path.join(self.ca_dir, "server.pem")
        text = subprocess.run(["openssl", "x509", "-in", server_pem, "-noout", "-text"],
                              capture_output=True, text=True, check=True).stdout
        self.assertIn("DNS:publisher.test, DNS:localhost, IP Address:127.0.0.1", text)
        self.assertIn("ecdsa-with-SHA256", text)
        port = self.publisher()
        for name, ok in (("publisher.test", True), ("localhost", True), ("other.test", False)):
            with self.subTest(name=name):
                with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
                    if ok:
                        with self.ctx.wrap_socket(raw, server_hostname=name) as tls:
                            self.assertEqual(tls.version()[:4], "TLSv")
                    else:
                        self.assertRaises(ssl.SSLCertVerificationError,
                                          self.ctx.wrap_socket, raw, server_hostname=name)
        for argv in ([self.tmp], [os.path.join(server_pem, "sub"), "h.test"]):
            with self.subTest(argv=argv):
                run = subprocess.run([MAKE_TEST_CA, *argv], capture_output=True, timeout=60)
                self.assertNotEqual(run.returncode, 0)
                self.assertNotEqual(run.stderr, b"")

    def test_page_and_status(self):
        page_file = os.path.join(self.tmp, "page.html")
        with open(page_file, "wb") as f:
            f.write("<p>Fjelltavlaren – første utgave</p>\n".encode())
        # scenario, path, status, expected body (None: only checked to differ from the page)
        cases = [
            ({}, PAGE, 200, None),
            ({"body": "<p>ny side</p>"}, PAGE, 200, b"<p>ny side</p>"),
            ({"body_file": page_file}, PAGE, 200, "<p>Fjelltavlaren – første utgave</p>\n".encode()),
            ({"body": "<p>ny side</p>"}, "/software/other.html", 404, None),
            ({"body": "<p>ny side</p>", "status": 503}, PAGE, 503, None),
        ]
        for scenario, path, status, expected in cases:
            with self.subTest(scenario=scenario, path=path):
                got_status, headers, body = self.get(self.publisher(scenario), path)
                self.assertEqual(got_status, status)
                self.assertEqual(headers["Content-Length"], str(len(body)))
                if expected is not None:
                    self.assertEqual(body, expected)
                elif status == 200:
                    self.assertIn(b"Fjelltavlaren", body)
                else:
                    self.assertNotIn(b"ny side", body)
                    self.assertIn(str(status).encode(), body)
        [rec] = self.records()[-1:]
        self.assertEqual((rec["method"], rec["path"], rec["body"]), ("GET", PAGE, ""))
        self.assertTrue(rec["headers"]["Host"].startswith("127.0.0.1:"))

    def test_gzip_follows_accept_encoding(self):
        body = "<p>" + "Fjelltavlaren " * 500 + "</p>"
        port = self.publisher({"body": body, "gzip": True})
        for accept, compressed in (("deflate, gzip, br, zstd", True), (None, False),
                                   ("gzip;q=0, deflate", False), ("br, *", True)):
            with self.subTest(accept=accept):
                _, headers, got = self.get(port, headers={"Accept-Encoding": accept} if accept else {})
                self.assertEqual(headers["Content-Encoding"], "gzip" if compressed else None)
                self.assertEqual(gzip.decompress(got) if compressed else got, body.encode())

    def test_cut_bodies(self):
        body = "<p>" + "x" * 10_000 + "</p>"
        for cut in ("length", "chunked"):
            with self.subTest(cut=cut):
                port = self.publisher({"body": body, "cut": cut})
                c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=self.ctx)
                c.request("GET", PAGE)
                r = c.getresponse()
                if cut == "length":
                    self.assertEqual(r.headers["Content-Length"], str(len(body)))
                else:
                    self.assertEqual(r.headers["Transfer-Encoding"], "chunked")
                with self.assertRaises(http.client.IncompleteRead) as caught:
                    r.read()
                self.assertEqual(caught.exception.partial, body.encode()[:len(body) // 2])
                c.close()

    def test_redirect_chain(self):
        port = self.publisher({"redirects": 3, "body": "<p>endelig</p>"})
        host = "publisher.test:%d" % port
        path, statuses = PAGE, []
        for _ in range(10):
            status, headers, body = self.get(port, path, {"Host": host})
            statuses.append(status)
            if status != 302:
                break
            location = headers["Location"]
            self.assertTrue(location.startswith("https://" + host + "/"), location)
            path = location[len("https://" + host):]
        self.assertEqual(statuses, [302, 302, 302, 200])
        self.assertEqual(body, b"<p>endelig</p>")
        self.assertEqual([r["path"].split("?")[0] for r in self.records()],
                         [PAGE, "/r/1", "/r/2", PAGE])

    def test_big_page(self):
        size = 1_000_003
        for cut, received in ((None, size), ("length", size // 2)):
            with self.subTest(cut=cut):
                scenario = {"big_bytes": size, **({"cut": cut} if cut else {})}
                port = self.publisher(scenario)
                status, headers, chunks, _ = raw_exchange_tls(self.ctx, port)
                self.assertEqual((status, headers["content-length"]), (200, str(size)))
                body = b"".join(chunks)
                self.assertEqual(len(body), received)
                self.assertTrue(body.startswith(b"<!DOCTYPE html>"))
                if cut is None:
                    self.assertTrue(body.endswith(b"</html>\n"))

    def test_delay_holds_the_answer(self):
        port = self.publisher({"delay": 30})
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=1, context=self.ctx)
        c.request("GET", PAGE)
        self.assertRaises(socket.timeout, c.getresponse)
        c.close()


def raw_exchange_tls(ctx, port):
    """GET of the page over TLS, read to the connection's end without http.client,
    so a short body is seen as it arrived."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(f"GET {PAGE} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
            data = bytearray()
            while True:
                try:
                    got = s.recv(1 << 20)
                except (ssl.SSLError, ConnectionResetError):
                    break  # an end without close_notify
                if not got:
                    break
                data += got
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status_line, *lines = head.decode().split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines)}
    return int(status_line.split()[1]), headers, [body], None


if __name__ == "__main__":
    unittest.main()


FAKE_PROXY = os.path.join(TESTING, "fake_proxy.py")


class FakeProxyTest(ServerCase):
    def connect(self, port, target, auth=None):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.addCleanup(s.close)
        head = "CONNECT %s HTTP/1.1\r\nHost: %s\r\n" % (target, target)
        if auth:
            head += "Proxy-Authorization: Basic %s\r\n" % auth
        s.sendall((head + "\r\n").encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            got = s.recv(4096)
            if not got:
                break
            reply += got
        return s, reply

    def test_connect_tunnels_both_ways_and_is_recorded(self):
        with socket.create_server(("127.0.0.1", 0)) as upstream:
            port = self.start(FAKE_PROXY)
            target = "localhost:%d" % upstream.getsockname()[1]
            s, reply = self.connect(port, target)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 Connection established\r\n"), reply)
            peer, _ = upstream.accept()
            with peer:
                s.sendall(b"hello")
                self.assertEqual(peer.recv(5), b"hello")
                peer.sendall(b"back")
                self.assertEqual(s.recv(4), b"back")
        self.assertEqual([(r["method"], r["path"]) for r in self.records()], [("CONNECT", target)])

    def test_credentials_and_unreachable_hosts(self):
        port = self.start(FAKE_PROXY, {"auth": "laerer:hemmelig"})
        _, reply = self.connect(port, "localhost:1")
        self.assertTrue(reply.startswith(b"HTTP/1.1 407 Proxy Authentication Required\r\n"), reply)
        self.assertIn(b'Proxy-Authenticate: Basic realm="skole"\r\n', reply)
        _, reply = self.connect(port, "localhost:1", "bGFlcmVyOmhlbW1lbGln")
        self.assertTrue(reply.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), reply)
        status, _, _, _ = raw_exchange(port, "GET http://x.invalid/ HTTP/1.1\r\nHost: x.invalid\r\n")
        self.assertEqual(status, 405)


FAKE_REGISTRY = os.path.join(TESTING, "fake_registry.py")


class FakeMachineOsRegistryTest(ServerCase):
    """quay.io's machine-os repository as the launcher asks it: the anonymous token, then a
    manifest by its digest with that token."""

    @classmethod
    def setUpClass(cls):
        cls.ca_dir = tempfile.mkdtemp(prefix="fake-ca-")
        subprocess.run([MAKE_TEST_CA, cls.ca_dir, "quay.io"], check=True, capture_output=True,
                       timeout=60)
        cls.ctx = ssl.create_default_context(cafile=os.path.join(cls.ca_dir, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.ca_dir, True)

    def get(self, port, path, token=None):
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=self.ctx)
        try:
            c.request("GET", path, headers={"Authorization": "Bearer " + token} if token else {})
            r = c.getresponse()
            return r.status, r.headers, r.read()
        finally:
            c.close()

    def test_serves_the_manifest_of_a_disk_by_its_digest_with_the_anonymous_token(self):
        import sys
        sys.path.insert(0, TESTING)
        from stand_in_files import machine_os_manifest
        disk = os.path.join(self.tmp, "disk.raw.zst")
        with open(disk, "wb") as f:
            f.write(b"a disk")
        port = self.start(FAKE_REGISTRY, {"disks": [disk]}, [
            "--cert", os.path.join(self.ca_dir, "server.pem"),
            "--key", os.path.join(self.ca_dir, "server.key")])
        status, _, body = self.get(port, "/v2/auth?service=quay.io&scope=repository:podman/machine-os:pull")
        self.assertEqual(status, 200)
        token = json.loads(body)["token"]
        manifest = machine_os_manifest(b"a disk")
        path = "/v2/podman/machine-os/manifests/sha256:" + hashlib.sha256(manifest).hexdigest()
        status, headers, _ = self.get(port, path)
        self.assertEqual(status, 401)
        self.assertIn('realm="https://quay.io/v2/auth"', headers["WWW-Authenticate"])
        status, headers, body = self.get(port, path, token)
        self.assertEqual((status, body), (200, manifest))
        self.assertEqual(headers["Content-Type"], "application/vnd.oci.image.manifest.v1+json")
        layer = json.loads(body)["layers"]
        self.assertEqual([(l["digest"], l["size"]) for l in layer],
                         [("sha256:" + hashlib.sha256(b"a disk").hexdigest(), 6)])
        status, _, _ = self.get(port, "/v2/podman/machine-os/manifests/sha256:" + "0" * 64, token)
        self.assertEqual(status, 404)

    def test_serves_fedora_coreos_build_metadata_for_a_disk_by_its_upstream_name(self):
        name = "fedora-coreos-39.20240210.2.0-qemu.x86_64.qcow2.xz"
        disk = os.path.join(self.tmp, name)
        with open(disk, "wb") as f:
            f.write(b"a qemu disk")
        port = self.start(FAKE_REGISTRY, {"coreos_disks": [disk]}, [
            "--cert", os.path.join(self.ca_dir, "server.pem"),
            "--key", os.path.join(self.ca_dir, "server.key")])
        status, _, body = self.get(
            port, "/prod/streams/testing/builds/39.20240210.2.0/x86_64/meta.json")
        self.assertEqual(status, 200)
        qemu = json.loads(body)["images"]["qemu"]
        self.assertEqual((qemu["path"], qemu["sha256"], qemu["size"]),
                         (name, hashlib.sha256(b"a qemu disk").hexdigest(), 11))
        status, _, _ = self.get(
            port, "/prod/streams/stable/builds/39.20240210.2.0/x86_64/meta.json")
        self.assertEqual(status, 404)
