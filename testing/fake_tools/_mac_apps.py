"""The Mac's other applications, as the stand-ins for open, osascript and launchctl
share them: which apps there are, how each starts, whether it runs, and the
environment launchd gives an app it starts.

FAKE_MAC_APPS names a JSON file (missing: no app is known):
    {"apps": {"/Applications/Ollama.app": {"name": "Ollama", "argv": [...],
                                           "env": {...}, "pid": 1234}}}
`open -a PATH` starts the app's argv when it does not run (detached: own session,
stdin/stdout/stderr on /dev/null, no other descriptors) with PATH, HOME, the
app's "env" and then launchd's variables; `tell application "NAME" to quit`
ends it with SIGTERM, as the real app quits with its server.
FAKE_LAUNCHD_ENV names a JSON object file: the variables `launchctl setenv`
gave launchd (missing: none). Both are changed under an flock, by rename.
"""
import json
import os
import signal
import subprocess

from stand_in_files import locked, replace_atomically


def _read(path, empty):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return empty


def launchd_env():
    path = os.environ.get("FAKE_LAUNCHD_ENV")
    return _read(path, {}) if path else {}


def change_launchd_env(change):
    """Calls change(env) on launchd's variables and keeps the result; False when
    FAKE_LAUNCHD_ENV is not set."""
    path = os.environ.get("FAKE_LAUNCHD_ENV")
    if not path:
        return False
    with locked(path):
        env = _read(path, {})
        change(env)
        replace_atomically(path, json.dumps(env, indent=1, sort_keys=True) + "\n")
    return True


def _alive(app):
    """Whether the process this file started for the app still runs, checked by its
    command line so a recycled pid never counts."""
    pid = app.get("pid")
    if not pid:
        return False
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[:len(app["argv"])] == [a.encode() for a in app["argv"]]
    except OSError:
        return False


def _change_apps(change):
    path = os.environ.get("FAKE_MAC_APPS")
    if not path:
        return None
    with locked(path):
        state = _read(path, {"apps": {}})
        result = change(state["apps"])
        replace_atomically(path, json.dumps(state, indent=1) + "\n")
    return result


def launch(app_path):
    """Starts the app at `app_path` unless it runs; None for an app not known here."""
    def start(apps):
        app = apps.get(app_path)
        if app is None:
            return None
        if not _alive(app):
            env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/")}
            env.update(app.get("env", {}))
            env.update(launchd_env())
            child = subprocess.Popen(app["argv"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     close_fds=True, start_new_session=True)
            child.returncode = 0  # it outlives us on purpose
            app["pid"] = child.pid
        return app
    return _change_apps(start)


def quit(name):
    """Ends the app called `name` when it runs; False for an app not known here."""
    def end(apps):
        for app in apps.values():
            if app.get("name") == name:
                if _alive(app):
                    os.kill(app["pid"], signal.SIGTERM)
                app["pid"] = None
                return True
        return False
    return bool(_change_apps(end))
