#!/usr/bin/env python3
"""Stand-in for an Ollama server, for the launcher's tests.

    fake_ollama.py --port N [--port-file F] [--scenario S.json] [--record R.jsonl]
                   [--lifetime SECONDS] [--answer-after SECONDS] [--state S.json]
                   [--machine-memory BYTES] [--version V]

It answers the requests the launcher makes (GET /, GET /api/version, GET
/api/tags with and without an Origin header, POST /api/pull, POST /api/generate without a prompt to
load the model) with the bytes a real server (v0.30 and later) puts on the wire:
Go-style headers, compact JSON without a trailing line feed, the pull answer as
chunked NDJSON with one flushed chunk per line.

Options
  --port N           TCP port on 127.0.0.1; 0 takes a free one.
  --port-file F      once listening, the port number is written to F (written to a
                     temporary name and renamed, so a reader never sees half a number).
  --scenario S.json  how to behave; keys below. Missing keys take their defaults.
  --record R.jsonl   every request is appended as one JSON line
                     {"method": "POST", "path": "/api/pull",
                      "headers": {"Content-Type": "application/json", ...},
                      "body": "{\"model\":\"llama3.2\",\"stream\":true}"}
                     path includes any query string; header names keep the case the
                     client sent; body is the request body as text ("" when none).
                     A request is recorded once it has been read, before the answer.
  --lifetime S       stop by itself after S seconds (default 600).
  --answer-after S   listen at once but hold every connection unanswered until S
                     seconds after start, like a real server that has bound its port
                     but is still loading: a TCP connect succeeds, no answer comes.
  --state S.json     stands in for the model volume: {"models": ["llama3.2:latest"]}.
                     Names in it are listed along with the scenario's; a pull that
                     installs the model rewrites it, so a later server started with
                     the same file still has the model.
  --machine-memory B the memory of the (virtual) machine the server runs in, in
                     bytes; the podman stand-in passes its machine's. A server
                     without it runs on a Mac with room to spare.
  --trusted-roots F  roots the server trusts besides its own (see "school_root").
  --version V        the release GET /api/version reports (the podman stand-in
                     passes its image's); wins over the scenario's "version".
  --models-dir D     the server's models folder (the podman stand-in passes the
                     volume's): every list also names each model whose manifest is
                     in D/manifests/HOST/NAMESPACE/MODEL/TAG, read afresh on each
                     request as the real server does (it checks no blob); a pull
                     that installs llama3.2 writes its manifest and small blobs there.

Scenario keys (all optional)
  "version": "0.5.7"                the release GET /api/version reports, as
      {"version":"0.5.7"} (default DEFAULT_VERSION, a release without known holes);
      null: the path is unknown (404), as on a server older than the endpoint.
  "models": [name or object, ...]   installed models, listed by GET /api/tags in
      this order. A name becomes a full entry like a real server's (the entries of
      llama3.2:latest and qwen3:1.7b are exact captures; other names get plausible
      values). A name is used as given, so "llama3.2" without a tag is possible.
      An object is sent verbatim. Default [].
  "models_null": true               GET /api/tags answers {"models":null}.
  "tags_raw": "text"                GET /api/tags answers this body (with the usual
      JSON content type) instead of the list.
  "tags_status": 500                status for GET /api/tags (default 200).
  "tags_big_bytes": N               GET /api/tags answers 200 with a body of exactly
      N bytes, streamed: by default text that is not JSON; with
      "tags_big_valid": true a valid JSON object whose "models" holds the scenario's
      models followed by filler entries (filler-1:latest, ...) and padding blanks.
  "refuse_origin": true             default CORS rules of a stock server (no
      OLLAMA_ORIGINS): a request whose Origin is not allowed ("null" among them)
      gets 403 with Content-Length 0 and no body, on every path including "/".
      Allowed are http(s)://localhost, 127.0.0.1 and 0.0.0.0 with any port, app://,
      file://, tauri://, vscode-webview://, vscode-file:// and the request's own
      host; such an origin is echoed with Vary: Origin.
      false: as with OLLAMA_ORIGINS=*: any Origin gets
      Access-Control-Allow-Origin: *. Preflight OPTIONS requests get 204 or 403.
      Without the key, OLLAMA_ORIGINS in the environment decides, parsed like the
      real server (comma-split, "*" alone allows all, " *" does not; an entry with
      no "*" and no http:// or https:// makes it exit 2 at start, as Ollama
      panics); when that is unset too, every origin is allowed.
  "hang": true                      read each request, record it, never answer.
  "root_status": 503                status for GET and HEAD / (default 200, body
      "Ollama is running"; any other status has an empty body).
  "pull": {...}                     the answer to POST /api/pull, one of
      "fixture": "success"              fresh pull of llama3.2: 60 lines, thinned
                                        from a real one; progress notices at 25,
                                        50 and 75 per cent, ends with success.
                 "offline"              pulling manifest, then the DNS error line.
                 "mid_download_failure" manifest, 6 total-only lines of the model
                                        layer, then "max retries exceeded" error.
      "lines": [str, ...]               each string sent as one line (a line feed is
                                        added); a non-string is sent as compact JSON.
      "generate": {"count": N, "total": T}
                                        pulling manifest, N progress lines of the
                                        llama3.2 model layer of T bytes with
                                        completed = T*i/N (i = 1..N), then verifying,
                                        writing manifest, success. Made lazily and
                                        sent several hundred lines per chunk.
      "raw": {"text": s, "repeat": n} or a list of them
                                        s repeated n times, nothing added, sent in
                                        chunks of about 64 KiB (an over-long line,
                                        a stream without line feeds).
      The default is the success fixture. Modifiers, all optional:
      "interval": seconds               pause between lines (between chunks for
                                        generate and raw). Default 0.
      "drop_after": K                   once K lines (line feeds) have been sent,
                                        close the connection without the final
                                        zero-length chunk. 0 drops right after the
                                        headers. A stream with fewer lines ends
                                        normally.
      "install": false                  default true: when the stream was sent
                                        completely and its last line is
                                        {"status":"success"}, llama3.2:latest is
                                        added in front of the model list before
                                        the stream's end is written, as Ollama
                                        lists a pulled model by then.
      A body that is missing or not JSON gets 400 {"error":"missing request body"}
      or the decoding error; an empty model name 400 {"error":"invalid model name"}.
  "school_root": "PEM text"         the network re-signs encrypted traffic with this
      root: POST /api/pull answers "pulling manifest", then Go's error for a
      certificate signed by an unknown authority, unless --trusted-roots names a
      file that holds this text.
  "machine_memory": BYTES           overrides --machine-memory (for a server the
      sandbox starts itself, outside any machine).
  "load": {...}                     how POST /api/generate loads the model:
      without a prompt the answer is one object, 200, once the load is done:
          {"model":"llama3.2","created_at":"<UTC, ns>","response":"","done":true,
           "done_reason":"load"}
      ("unload" with keep_alive 0). A model not in the list gets 404
      {"error":"model 'NAME' not found"}. When the machine's memory is known and,
      less the 0.1 GiB its own system keeps, below the 3.1 GiB llama3.2 needs
      (any machine under 3.2 GiB; Podman's default 2 GiB one among them), the
      answer is at once 500
          {"error":"model requires more system memory (3.1 GiB) than is
           available (1.9 GiB)"}      (the second figure from the memory).
      Keys, all optional:
      "seconds": S      the load takes S seconds (only while the model is not
                        loaded; it stays loaded for keep_alive, default 5 min).
      "drop": true      read and record the request, (wait "seconds",) then close
                        the connection without an answer: a transport failure.
      "error": "text"   answer {"error": text} at once with "status" (default 500)
                        instead, whatever the memory: some other load failure.
      With a prompt, a loaded model answers "Hei!" (NDJSON, or one object with
      "stream": false).

Other paths answer 404 "404 page not found", as gin does.
"""

import email.utils
import hashlib
import json
import os
import re
import sys
import threading
import time

# The shared server parts sit beside this file wherever it was copied or linked;
# no bytecode cache is left behind in that folder.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from stand_in_http import (RecordingServer, StandInHandler, load_scenario,  # noqa: E402
                           replace_atomically, serve_until_lifetime, server_arguments)

MODEL_DIGEST = "sha256:dde5aa3fc5ffc17176b5e8bdc82f587b24b2678c6c66101bf7da77af9f7ccdff"
MODEL_SIZE = 2019377376
INSTALLED_NAME = "llama3.2:latest"

KNOWN_ENTRIES = {
    "llama3.2:latest": {
        "name": "llama3.2:latest", "model": "llama3.2:latest",
        "modified_at": "2026-12-15T22:41:19.204815236+01:00", "size": 2019393189,
        "digest": "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72",
        "details": {"parent_model": "", "format": "gguf", "family": "llama",
                    "families": ["llama"], "parameter_size": "3.2B",
                    "quantization_level": "Q4_K_M", "context_length": 131072,
                    "embedding_length": 3072},
        "capabilities": ["completion", "tools"]},
    "qwen3:1.7b": {
        "name": "qwen3:1.7b", "model": "qwen3:1.7b",
        "modified_at": "2026-06-25T01:49:35.434669691+02:00", "size": 1359293444,
        "digest": "8f68893c685c3ddff2aa3fffce2aa60a30bb2da65ca488b61fff134a4d1730e7",
        "details": {"parent_model": "", "format": "gguf", "family": "qwen3",
                    "families": ["qwen3"], "parameter_size": "2.0B",
                    "quantization_level": "Q4_K_M", "context_length": 40960,
                    "embedding_length": 2048},
        "capabilities": ["completion", "tools", "thinking"]},
}

# A stock server's allowed origins; a single "*" is a wildcard, as in gin's cors.
DEFAULT_ORIGINS = [f"{s}://{h}{p}" for h in ("localhost", "127.0.0.1", "0.0.0.0")
                   for s in ("http", "https") for p in ("", ":*")] + [
    "app://*", "file://*", "tauri://*", "vscode-webview://*", "vscode-file://*"]
ORIGIN_SCHEMES = ("http://", "https://", "chrome-extension://", "safari-extension://",
                  "moz-extension://", "ms-browser-extension://")

CHUNK = 64 * 1024
# What a stand-in server reports unless told otherwise: a release without known holes.
DEFAULT_VERSION = "0.30.0"


def go_json(value):
    """Compact JSON the way Go's encoding/json writes it (HTML-safe escapes)."""
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("&", "\\u0026"), ("<", "\\u003c"), (">", "\\u003e"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def model_entry(name):
    if not isinstance(name, str):
        return name
    if name in KNOWN_ENTRIES:
        return KNOWN_ENTRIES[name]
    family = name.split(":", 1)[0]
    return {
        "name": name, "model": name,
        "modified_at": "2026-11-02T09:14:03.512993101+01:00", "size": 1321098329,
        "digest": hashlib.sha256(name.encode()).hexdigest(),
        "details": {"parent_model": "", "format": "gguf", "family": family,
                    "families": [family], "parameter_size": "1.2B",
                    "quantization_level": "Q4_K_M", "context_length": 32768,
                    "embedding_length": 2048},
        "capabilities": ["completion"]}


def origin_rules(scenario):
    """(allow every origin, allowed patterns). The scenario's refuse_origin wins;
    else OLLAMA_ORIGINS from the environment (as podman run -e passes it) is read
    the way the real server reads it; unset means allow all."""
    if "refuse_origin" in scenario:
        return not scenario["refuse_origin"], DEFAULT_ORIGINS
    value = os.environ.get("OLLAMA_ORIGINS")
    if value is None:
        return True, DEFAULT_ORIGINS
    value = value.strip().strip("\"'")
    entries = value.split(",") if value else []
    for e in entries:
        # The real server refuses to start on these (a Go panic, exit status 2).
        if e.count("*") > 1:
            panic("only one * is allowed")
        if "*" not in e and not e.startswith(ORIGIN_SCHEMES):
            panic("bad origin: origins must contain '*' or include " + ",".join(ORIGIN_SCHEMES))
    return "*" in entries, entries + DEFAULT_ORIGINS


def panic(text):
    print("panic: " + text, file=sys.stderr)
    sys.exit(2)


def origin_allowed(origin, patterns):
    for pat in patterns:
        pre, star, suf = pat.partition("*")
        if not star:
            if origin == pat:
                return True
        elif len(origin) >= len(pre) + len(suf) and origin.startswith(pre) and origin.endswith(suf):
            return True
    return False


def entry_name(m):
    return m if isinstance(m, str) else (m.get("name") if isinstance(m, dict) else None)


# --- pull streams -----------------------------------------------------------

def _layer_line(digest, total, completed=0):
    d = {"status": "pulling " + digest[7:19], "digest": digest}
    if total:
        d["total"] = total
    if completed:
        d["completed"] = completed
    return go_json(d)


SMALL_LAYERS = [
    ("sha256:966de95ca8a62200913e3f8bfbf84c8494536f1b94b49166851e76644e966396", 1429, 3),
    ("sha256:fcc5a6bec9daf9b561a68827b67ab6088e1dba9d1fa2a50d7bbcc8384e0a265d", 7711, 2),
    ("sha256:a70ff7e570d97baaf4e62ac6e6ad9975e04caa6d900d3742d37698494479e0cd", 6016, 2),
    ("sha256:56bb8bd477a519ffa694fc449c2413c6f0e1d3b1c88fa7e3c9d88d3ae49d4dcb", 96, 2),
    ("sha256:34bb5ab01051a11372a91f95f3fbbc51173eed8e7f13ec395b9ae9b8bd0e242b", 561, 2),
]

# The model layer's completed values of a real pull, thinned: the 60 ms start, a
# sample every ~100 MB with lines just below and above 25, 50 and 75 %, the tail.
SUCCESS_COMPLETED = [
    327680, 2768896, 5439488, 8257536, 11010048, 13631488, 16187392, 18677760,
    101318656, 201326592, 301989888, 402653184, 503316480, 507510784,
    608174080, 708837376, 809500672, 910163968, 1009254400, 1012924416,
    1113587712, 1214251008, 1314914304, 1415577600, 1511784448, 1517420544,
    1618083840, 1718747136, 1819410432, 1920073728, 1968701440,
    1991770112, 2003763200, 2011562496, 2015350784, 2018246656, 2019377376,
]

TRAILER = ['{"status":"verifying sha256 digest"}', '{"status":"writing manifest"}',
           '{"status":"success"}']

OFFLINE_ERROR = ('{"error":"pull model manifest: Get \\"https://registry.ollama.ai/v2/'
                 'library/llama3.2/manifests/latest\\": dial tcp: lookup '
                 'registry.ollama.ai on 192.168.127.1:53: no such host"}')
# A school network that re-signs encrypted traffic with a root the server's store lacks.
CERTIFICATE_ERROR = ('{"error":"pull model manifest: Get \\"https://registry.ollama.ai/v2/'
                     'library/llama3.2/manifests/latest\\": tls: failed to verify certificate: '
                     'x509: certificate signed by unknown authority"}')

MID_DOWNLOAD_ERROR = (
    '{"error":"max retries exceeded: Get \\"https://dd20bb891979d25aebc8bec07b2b3bbc.'
    'r2.cloudflarestorage.com/ollama/docker/registry/v2/blobs/sha256/dd/'
    'dde5aa3fc5ffc17176b5e8bdc82f587b24b2678c6c66101bf7da77af9f7ccdff/data?'
    'X-Amz-Algorithm=AWS4-HMAC-SHA256\\u0026X-Amz-Credential=66040c77ac1b787c3af820529859349a'
    '%2F20241224%2Fauto%2Fs3%2Faws4_request\\u0026X-Amz-Date=20241224T135102Z'
    '\\u0026X-Amz-Expires=86400\\u0026X-Amz-SignedHeaders=host\\u0026X-Amz-Signature='
    '134499809bd0995197a9db4a07db37f1a1f7451d243f29c91f5d91c355ecdfc5\\": dial tcp: '
    'lookup dd20bb891979d25aebc8bec07b2b3bbc.r2.cloudflarestorage.com on '
    '127.0.0.53:53: server misbehaving"}')


def fixture_lines(name):
    manifest = '{"status":"pulling manifest"}'
    if name == "success":
        lines = [manifest] + [_layer_line(MODEL_DIGEST, MODEL_SIZE)] * 3
        lines += [_layer_line(MODEL_DIGEST, MODEL_SIZE, c) for c in SUCCESS_COMPLETED]
        for digest, size, waiting in SMALL_LAYERS:
            lines += [_layer_line(digest, size)] * waiting
            lines.append(_layer_line(digest, size, size))
        return lines + TRAILER
    if name == "offline":
        return [manifest, OFFLINE_ERROR]
    if name == "mid_download_failure":
        return [manifest] + [_layer_line(MODEL_DIGEST, MODEL_SIZE)] * 6 + [MID_DOWNLOAD_ERROR]
    raise ValueError(f"unknown pull fixture {name!r}")


def generated_pieces(count, total):
    yield b'{"status":"pulling manifest"}\n'
    head = _layer_line(MODEL_DIGEST, total)[:-1]  # without the closing brace
    bare = (head + "}\n")
    per_batch = 400
    done = 0
    while done < count:
        n = min(per_batch, count - done)
        parts = []
        for i in range(done + 1, done + n + 1):
            c = total * i // count
            parts.append(f'{head},"completed":{c}}}\n' if c > 0 else bare)
        done += n
        yield "".join(parts).encode()
    yield ("\n".join(TRAILER) + "\n").encode()


def raw_pieces(segments):
    if isinstance(segments, dict):
        segments = [segments]
    for seg in segments:
        unit = str(seg.get("text", "")).encode()
        repeat = int(seg.get("repeat", 1))
        if not unit or repeat <= 0:
            continue
        per_block = max(1, CHUNK // len(unit))
        block = unit * per_block
        full, rest = divmod(repeat, per_block)
        for _ in range(full):
            yield block
        if rest:
            yield unit * rest


def pull_pieces(plan):
    """Byte pieces of the pull answer; each piece goes out as one chunk."""
    if "generate" in plan:
        g = plan["generate"]
        return generated_pieces(int(g.get("count", 1000)), int(g.get("total", MODEL_SIZE)))
    if "raw" in plan:
        return raw_pieces(plan["raw"])
    if "lines" in plan:
        lines = [l if isinstance(l, str) else go_json(l) for l in plan["lines"]]
    else:
        lines = fixture_lines(plan.get("fixture", "success"))
    return ((l + "\n").encode() for l in lines)


# --- loading a model (POST /api/generate) -------------------------------------

GIB = 1 << 30
# What llama3.2 (3B, Q4_K_M) needs with its default context, and what the
# machine's own system keeps of its memory: a 2 GiB Podman machine, the default,
# has 1.9 GiB for the server, and the server refuses to load.
MODEL_NEEDS = 3.1 * GIB
SYSTEM_KEEPS = 0.1 * GIB
DEFAULT_KEEP_ALIVE = 300.0
GO_DURATION = re.compile(r"(\d+(?:\.\d*)?|\.\d+)(ns|us|\u00b5s|ms|s|m|h)")
GO_UNITS = {"ns": 1e-9, "us": 1e-6, "\u00b5s": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}


def keep_alive_seconds(value):
    """The request's keep_alive as Ollama reads it: a number of seconds or a Go
    duration text ("10m", "1h30m", "0"); absent: 5 minutes; negative: forever
    (None). Raises ValueError with Go's words for a bad text."""
    if value is None:
        return DEFAULT_KEEP_ALIVE
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise ValueError("json: cannot unmarshal into Go struct field GenerateRequest.keep_alive")
    if isinstance(value, str):
        text = value[1:] if value[:1] in "+-" else value
        parts = GO_DURATION.findall(text)
        if text != "0" and (not text or "".join(n + u for n, u in parts) != text):
            raise ValueError('time: invalid duration "%s"' % value)
        seconds = sum(float(n) * GO_UNITS[u] for n, u in parts)
        if value.startswith("-"):
            seconds = -seconds
    else:
        seconds = float(value)
    return None if seconds < 0 else seconds


def go_now():
    """time.Now().UTC() as Go's JSON writes it: RFC 3339, nanoseconds without
    trailing zeros, Z."""
    ns = time.time_ns()
    text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ns // 10**9))
    fraction = ("%09d" % (ns % 10**9)).rstrip("0")
    return text + ("." + fraction if fraction else "") + "Z"


def memory_error(machine_memory):
    """The server's refusal when the model does not fit in the memory of the
    machine it runs in, or None when it fits or the memory is not known."""
    if not machine_memory:
        return None
    available = int(machine_memory) - SYSTEM_KEEPS
    if available >= MODEL_NEEDS:
        return None
    return "model requires more system memory (%.1f GiB) than is available (%.1f GiB)" % (
        MODEL_NEEDS / GIB, max(available, 0) / GIB)


def canonical_model(name):
    """How the server names a model: with ":latest" when no tag is given."""
    return name if ":" in name.rsplit("/", 1)[-1] else name + ":latest"


# --- the models folder -------------------------------------------------------------
# As the server keeps it: manifests/<host>/<namespace>/<model>/<tag> and blobs named by
# their digest. The blobs here are small, but what a manifest names is what is there.

MANIFEST_ROOT = os.path.join("manifests", "registry.ollama.ai", "library")


def manifest_names(models_dir):
    """Every model a manifest in the folder names, as the list shows it."""
    names = []
    base = os.path.join(models_dir or "", "manifests")
    if not models_dir or not os.path.isdir(base):
        return names
    for host in sorted(os.listdir(base)):
        for namespace in sorted(os.listdir(os.path.join(base, host))):
            for model in sorted(os.listdir(os.path.join(base, host, namespace))):
                for tag in sorted(os.listdir(os.path.join(base, host, namespace, model))):
                    prefix = "" if (host, namespace) == ("registry.ollama.ai", "library") else \
                        "%s/%s/" % (host, namespace)
                    names.append("%s%s:%s" % (prefix, model, tag))
    return names


def write_model_files(models_dir):
    """llama3.2 as a pull leaves it: the blobs first, the manifest last."""
    blobs = os.path.join(models_dir, "blobs")
    os.makedirs(blobs, exist_ok=True)
    layers = []
    for media, content in (("model", b"GGUF" + bytes(range(256)) * 64),
                           ("template", b"{{ .Prompt }}"), ("license", b"LLAMA 3.2 COMMUNITY LICENSE"),
                           ("params", b'{"stop":["<|eot_id|>"]}')):
        digest = hashlib.sha256(content).hexdigest()
        replace_atomically(os.path.join(blobs, "sha256-" + digest), content)
        layers.append({"mediaType": "application/vnd.ollama.image." + media,
                       "digest": "sha256:" + digest, "size": len(content)})
    config = b'{"model_format":"gguf","model_family":"llama"}'
    config_digest = hashlib.sha256(config).hexdigest()
    replace_atomically(os.path.join(blobs, "sha256-" + config_digest), config)
    manifest = {"schemaVersion": 2, "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
                "config": {"mediaType": "application/vnd.docker.container.image.v1+json",
                           "digest": "sha256:" + config_digest, "size": len(config)},
                "layers": layers}
    folder = os.path.join(models_dir, MANIFEST_ROOT, "llama3.2")
    os.makedirs(folder, exist_ok=True)
    replace_atomically(os.path.join(folder, "latest"), go_json(manifest))


# --- server -----------------------------------------------------------------

class Server(RecordingServer):
    def __init__(self, args, scenario):
        self.started = time.monotonic()
        self.answer_after = args.answer_after
        self.state_path = args.state
        self.models_dir = args.models_dir
        self.trusted_roots = args.trusted_roots
        self.allow_all_origins, self.origin_patterns = origin_rules(scenario)
        models = list(scenario.get("models", []))
        if self.state_path and os.path.exists(self.state_path):
            with open(self.state_path) as f:
                stored = json.load(f).get("models", [])
            have = {entry_name(m) for m in models}
            models += [m for m in stored if entry_name(m) not in have]
        self.models = models
        plan = scenario.get("load", {})
        self.machine_memory = scenario.get("machine_memory", args.machine_memory)
        self.load_lock = threading.Lock()  # one load at a time, as the scheduler does
        self.loaded_until = {}  # model -> monotonic end of its keep_alive (None: forever)
        self.load_plan = plan if isinstance(plan, dict) else {}
        self.version = args.version or scenario.get("version", DEFAULT_VERSION)
        super().__init__(args.port, Handler, scenario, args.record)

    def trusts_school(self):
        """Whether a pull gets through the school's inspection: without "school_root"
        there is none; with it, only when the extra trusted roots hold that root."""
        root = self.scenario.get("school_root")
        if not root:
            return True
        try:
            with open(self.trusted_roots or "", encoding="utf-8") as f:
                return root.strip() in f.read()
        except OSError:
            return False

    def installed(self, name):
        wanted = canonical_model(name)
        return any(canonical_model(entry_name(m) or "") == wanted for m in self.model_list())

    def is_loaded(self, name):
        until = self.loaded_until.get(canonical_model(name), 0)
        return until is None or until > time.monotonic()

    def install(self, name):
        with self.lock:
            if name not in [entry_name(m) for m in self.models]:
                self.models.insert(0, name)
            if self.state_path:
                names = [entry_name(m) for m in self.models]
                replace_atomically(self.state_path, json.dumps({"models": names}) + "\n")

    def model_list(self):
        with self.lock:
            listed = list(self.models)
        have = {canonical_model(entry_name(m) or "") for m in listed}
        return listed + [n for n in manifest_names(self.models_dir) if canonical_model(n) not in have]

    def write_model_files(self):
        if self.models_dir:
            write_model_files(self.models_dir)


class Handler(StandInHandler):
    def handle(self):
        wait = self.server.started + self.server.answer_after - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        super().handle()

    def send_response(self, code, message=None):
        # Go's server sends no Server header; Date comes with our own headers.
        self.send_response_only(code, message)

    # --- plumbing -------------------------------------------------------------

    def start(self, status, headers=(), length=None, chunked=False):
        headers = list(headers) + [("Date", email.utils.formatdate(usegmt=True))]
        self.start_answer(status, headers, None if chunked else length or 0)

    def reply(self, status, body=b"", content_type=None, extra=()):
        headers = list(extra)
        if content_type:
            headers.append(("Content-Type", content_type))
        self.start(status, sorted(headers), len(body))
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def cors(self):
        """Returns (allowed, extra headers) for this request's Origin."""
        origin = self.headers.get("Origin")
        if origin is None:
            return True, []
        host = self.headers.get("Host", "")
        if origin in ("http://" + host, "https://" + host):
            return True, []
        if self.server.allow_all_origins:
            return True, [("Access-Control-Allow-Origin", "*")]
        if origin_allowed(origin, self.server.origin_patterns):
            return True, [("Access-Control-Allow-Origin", origin), ("Vary", "Origin")]
        return False, []

    # --- dispatch -------------------------------------------------------------

    def dispatch(self):
        body = self.read_body()
        self.record_request(body)
        sc = self.server.scenario
        if sc.get("hang"):
            self.close_connection = True
            while True:
                time.sleep(3600)
        allowed, cors = self.cors()
        if not allowed:
            return self.reply(403)
        if self.command == "OPTIONS" and "Origin" in self.headers:
            return self.reply(204, extra=cors + [
                ("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS"),
                ("Access-Control-Allow-Headers",
                 "Authorization,Content-Type,User-Agent,Accept,X-Requested-With"),
                ("Access-Control-Max-Age", "43200")])
        path = self.path.split("?", 1)[0]
        if path == "/" and self.command in ("GET", "HEAD"):
            status = int(sc.get("root_status", 200))
            text = b"Ollama is running" if status == 200 else b""
            return self.reply(status, text, "text/plain; charset=utf-8", cors)
        if path == "/api/version" and self.command in ("GET", "HEAD") and self.server.version is not None:
            return self.json_reply(200, {"version": self.server.version}, cors)
        if path == "/api/tags" and self.command in ("GET", "HEAD"):
            return self.tags(cors)
        if path == "/api/pull" and self.command == "POST":
            return self.pull(body, cors)
        if path == "/api/generate" and self.command == "POST":
            return self.generate(body, cors)
        self.reply(404, b"404 page not found", "text/plain", cors)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = dispatch

    def tags(self, cors):
        sc = self.server.scenario
        ctype = "application/json; charset=utf-8"
        status = int(sc.get("tags_status", 200))
        if "tags_big_bytes" in sc:
            return self.big_tags(int(sc["tags_big_bytes"]), bool(sc.get("tags_big_valid")), ctype, cors)
        if "tags_raw" in sc:
            body = str(sc["tags_raw"]).encode()
        elif sc.get("models_null"):
            body = b'{"models":null}'
        else:
            body = go_json({"models": [model_entry(m) for m in self.server.model_list()]}).encode()
        self.reply(status, body, ctype, cors)

    def big_tags(self, size, valid, ctype, cors):
        self.start(200, sorted(cors + [("Content-Type", ctype)]), size)
        if self.command == "HEAD":
            return
        head, foot = b'{"models":[', b"]}"
        if not valid or size < len(head) + len(foot):
            line = b"<html><body>model list unavailable, not JSON at all</body></html>\n"
            block = (line * (CHUNK // len(line) + 1))[:CHUNK]
            left = size
            while left > 0:
                self.wfile.write(block[:left])
                left -= len(block)
            return
        buf = bytearray(head)
        left = size - len(head) - len(foot)
        entries = (go_json(model_entry(m)).encode() for m in self.server.model_list())
        n, first = 0, True
        while True:
            entry = next(entries, None)
            if entry is None:
                n += 1
                entry = go_json(model_entry(f"filler-{n}:latest")).encode()
            piece = entry if first else b"," + entry
            if len(piece) > left:
                break
            buf += piece
            left -= len(piece)
            first = False
            if len(buf) >= CHUNK:
                self.wfile.write(bytes(buf))
                buf.clear()
        while left > 0:
            pad = min(left, CHUNK)
            buf += b" " * pad
            left -= pad
            self.wfile.write(bytes(buf))
            buf.clear()
        self.wfile.write(bytes(buf) + foot)

    def pull(self, body, cors):
        ctype = "application/json; charset=utf-8"
        if not body:
            return self.reply(400, b'{"error":"missing request body"}', ctype, cors)
        try:
            req = json.loads(body)
            if not isinstance(req, dict):
                raise ValueError("json: cannot unmarshal into Go value of type server.PullRequest")
        except ValueError as e:
            return self.reply(400, go_json({"error": str(e)}).encode(), ctype, cors)
        if not (req.get("model") or req.get("name")):
            return self.reply(400, b'{"error":"invalid model name"}', ctype, cors)

        plan = self.server.scenario.get("pull", {})
        if not self.server.trusts_school():
            plan = {"lines": ['{"status":"pulling manifest"}', CERTIFICATE_ERROR]}
        interval = float(plan.get("interval", 0))
        drop_after = plan.get("drop_after")
        self.start(200, sorted(cors + [("Content-Type", "application/x-ndjson")]), chunked=True)
        sent, tail = 0, b""
        if drop_after is not None and int(drop_after) <= 0:
            return self.drop_connection()
        for i, piece in enumerate(pull_pieces(plan)):
            if i and interval:
                time.sleep(interval)
            lines = piece.count(b"\n")
            cut = drop_after is not None and sent + lines >= int(drop_after)
            if cut:  # keep exactly the lines up to the K-th line feed
                keep = int(drop_after) - sent
                end = -1
                for _ in range(keep):
                    end = piece.index(b"\n", end + 1)
                piece = piece[:end + 1]
            self.write_chunk(piece)
            sent += lines
            tail = (tail + piece)[-4096:]
            if cut:
                return self.drop_connection()
        # Ollama lists the model before the stream ends, so a client that asks for
        # the list as soon as it has read the end finds it there. Installed after
        # the end, a client quicker than this thread (a busy machine) found none.
        last = tail.rstrip(b"\n").rsplit(b"\n", 1)[-1]
        try:
            succeeded = json.loads(last) == {"status": "success"}
        except ValueError:
            succeeded = False
        if succeeded and plan.get("install", True):
            self.server.write_model_files()
            self.server.install(INSTALLED_NAME)
        self.end_chunks()


    def json_reply(self, status, value, cors):
        self.reply(status, go_json(value).encode(), "application/json; charset=utf-8", cors)

    def generate(self, body, cors):
        """POST /api/generate. Without a prompt the server only loads the model
        (or unloads it, with keep_alive 0) and answers one JSON object once that
        is done; with one it writes a short canned answer."""
        if not body:
            return self.json_reply(400, {"error": "missing request body"}, cors)
        try:
            req = json.loads(body)
            if not isinstance(req, dict):
                raise ValueError("json: cannot unmarshal into Go value of type api.GenerateRequest")
            keep = keep_alive_seconds(req.get("keep_alive"))
        except ValueError as e:
            return self.json_reply(400, {"error": str(e)}, cors)
        name = req.get("model") if isinstance(req.get("model"), str) else ""
        if not name or not self.server.installed(name):
            return self.json_reply(404, {"error": "model '%s' not found" % name}, cors)
        prompt = req.get("prompt") or ""
        server, plan = self.server, self.server.load_plan
        if not prompt and keep == 0:
            server.loaded_until.pop(canonical_model(name), None)
            return self.json_reply(200, {"model": name, "created_at": go_now(), "response": "",
                                         "done": True, "done_reason": "unload"}, cors)
        with server.load_lock:
            if "error" in plan:
                refusal = (int(plan.get("status", 500)), str(plan["error"]))
            else:
                refusal = (500, memory_error(server.machine_memory))
            if refusal[1]:
                return self.json_reply(refusal[0], {"error": refusal[1]}, cors)
            if not server.is_loaded(name):
                time.sleep(float(plan.get("seconds", 0)))
            if plan.get("drop"):
                return self.drop_connection()
            server.loaded_until[canonical_model(name)] = None if keep is None else time.monotonic() + keep
        if not prompt:
            return self.json_reply(200, {"model": name, "created_at": go_now(), "response": "",
                                         "done": True, "done_reason": "load"}, cors)
        words = [{"model": name, "created_at": go_now(), "response": "Hei!", "done": False},
                 {"model": name, "created_at": go_now(), "response": "", "done": True,
                  "done_reason": "stop"}]
        if req.get("stream") is False:
            final = dict(words[1], response="Hei!")
            return self.json_reply(200, final, cors)
        self.start(200, sorted(cors + [("Content-Type", "application/x-ndjson")]), chunked=True)
        for w in words:
            self.write_chunk((go_json(w) + "\n").encode())
        self.end_chunks()


def main():
    p = server_arguments("Stand-in Ollama server on 127.0.0.1.")
    p.add_argument("--answer-after", type=float, default=0)
    p.add_argument("--state")
    p.add_argument("--machine-memory", type=int, default=0,
                   help="bytes of memory of the machine the server runs in (podman passes it)")
    p.add_argument("--models-dir")
    p.add_argument("--trusted-roots",
                   help="a PEM file of roots trusted besides the image's own (the container's "
                        "mount of the Mac's bundle)")
    p.add_argument("--version")
    args = p.parse_args()
    server = Server(args, load_scenario(args.scenario))
    serve_until_lifetime(server, args.port_file, args.lifetime)


if __name__ == "__main__":
    main()
