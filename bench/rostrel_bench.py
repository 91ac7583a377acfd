"""Benchmark of the update engine's start-up activation and of an install,
side by side with native tools doing the same reads, hashes and writes.

    .venv/py3.12/bin/python bench/rostrel_bench.py [--case mixed|small|both] [--rounds 7]

Two bundles: about 50 MB in 3,000 files (source-like text and incompressible
binary content mixed), and 30,000 small source files. For each, signed and
served from the local HTTPS test service:

- activate() with two installed versions, against `sha256sum` of each
  `.bundle.zip`, `unzip -p` of it into `sha256sum` (every member inflated and
  hashed) and `sha256sum` of every installed file;
- download_and_install() against `curl` of the bundle, `sha256sum` of it and
  `unzip` into a fresh folder.

Each comparison is printed four ways, each with both sides' peak resident
memory (the largest process, the highest of the rounds):

- the call: the engine's call in a child that has already imported the
  module and built its Updater, from the moment it is told to go to the
  moment it says it is done, against the tools' pipeline from its start to
  its end;
- the whole process: the engine's child from its start (the interpreter,
  the imports, the Updater) to its end, against the same pipeline;
- both again with each side on one core (`taskset -c 0`): the engine reads
  and hashes on up to eight threads, the tools on one each.

Sides alternate within each round (see paired.py); the figures are the
per-round ratios, with the page cache warm.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import io
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

import paired  # noqa: E402
from harness.service import Service, TestCA  # noqa: E402

SLUG = "kasir"
WORDS = ["def", "return", "self", "import", "for", "in", "if", "else", "value", "page", "update",
         "class", "None", "True", "await", "async", "lambda", "yield", "try"]
# name: (files, lines per source file, share of binary files, what the bundle is)
CASES = {
    "mixed": (3000, 220, 1 / 6, "the 3,000-file bundle"),
    "small": (30000, 12, 0.0, "30,000 small files"),
}


def extension_path() -> list[str]:
    build = os.environ.get("LUMA_BUILD_DIR")
    if not build:
        return []
    return sorted({str(p.parent.resolve()) for p in Path(build).rglob("rostrel*.abi3.so")})


def make_bundle(version: str, files: int, lines: int, binary_share: float, seed: int) -> bytes:
    rng = random.Random(seed)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("bundle.json", json.dumps({"app": SLUG, "version": version, "runtime": 3}))
        n_binary = int(files * binary_share)
        for i in range(files - n_binary):
            text = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12))) for _ in range(lines)]
            zf.writestr(f"app/pkg{i % 40}/mod{i}.py", "\n".join(text) + "\n")
        for i in range(n_binary):
            zf.writestr(f"assets/blob{i % 20}/b{i}.bin", rng.randbytes(rng.randint(40_000, 80_000)))
    return buf.getvalue()


# Both sides are started by a small runner process started before any bundle
# is built: a child's peak RSS counts what it inherits at fork, and this
# process holds the bundles. The runner times each side around its work and
# reports the peak RSS of the side's processes.
RUNNER = """
import json, os, subprocess, sys, time

def reap(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss // 1024

def tools(cmd, prefix):
    start = time.perf_counter()
    proc = subprocess.Popen(prefix + ["sh", "-c", cmd], stdout=subprocess.DEVNULL)
    rss = reap(proc)
    seconds = time.perf_counter() - start
    if proc.returncode:
        raise SystemExit(f"{cmd!r} exited with {proc.returncode}")
    return seconds, seconds, rss, ""

def engine(script, pythonpath, prefix):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    begin = time.perf_counter()
    proc = subprocess.Popen(prefix + [sys.executable, "-c", script], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        raise SystemExit("the engine's child did not start")
    start = time.perf_counter()
    proc.stdin.write("go\\n")
    proc.stdin.flush()
    line = proc.stdout.readline().strip()
    seconds = time.perf_counter() - start
    rest = proc.stdout.read().strip()
    proc.stdin.close()
    rss = reap(proc)
    whole = time.perf_counter() - begin
    if line != "done" or proc.returncode:
        raise SystemExit(f"the engine's child failed ({proc.returncode})")
    return seconds, whole, rss, rest

for request in sys.stdin:
    kind, *args = json.loads(request)
    print(json.dumps(tools(*args) if kind == "tools" else engine(*args)), flush=True)
"""


ONE_CORE = ["taskset", "-c", "0"]


class Runner:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", RUNNER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def _ask(self, *request) -> tuple[float, float, int, str]:
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError("the runner failed")
        seconds, whole, rss, out = json.loads(answer)
        return seconds, whole, rss, out

    def tools(self, cmd: str, one_core: bool = False) -> tuple[float, float, int]:
        """Wall time of a shell pipeline (twice: the call and the whole
        process are the same) and the peak RSS (MiB) of its largest process."""
        return self._ask("tools", cmd, ONE_CORE if one_core else [])[:3]

    def engine(self, script: str, one_core: bool = False) -> tuple[float, float, int, str]:
        """Wall time of the call in a prepared child (ENGINE) and of the whole
        child, its peak RSS (MiB) and what it printed after "done"."""
        path = os.pathsep.join(extension_path() + [os.environ.get("PYTHONPATH", "")])
        return self._ask("engine", script, path, ONE_CORE if one_core else [])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# The engine's side: set up, say "ready", wait for "go", run the call, say "done".
ENGINE = """
import sys, certifi
certifi.where = lambda: {ca!r}
import rostrel
u = rostrel.Updater({slug!r}, "1.0.0", 3, {pub!r}, platform="linux", api_base={api!r},
                    data_dir={data_dir!r})
{setup}
print("ready", flush=True)
sys.stdin.readline()
{call}
print("done", flush=True)
{after}
"""


def bench_case(name: str, rounds: int, work: Path, ca: TestCA, svc: Service,
               run: Runner) -> None:
    files, lines, binary_share, title = CASES[name]
    priv = Ed25519PrivateKey.generate()
    pub = base64.b64encode(priv.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode()
    versions = ["2.0.0", "2.1.0"]
    bundles = {v: make_bundle(v, files, lines, binary_share, seed) for seed, v in enumerate(versions)}
    for v, data in bundles.items():
        svc.route("GET", f"/{name}-{v}.zip", body=data)

    def script(data_dir: Path, setup: str, call: str, after: str = "") -> str:
        return ENGINE.format(ca=str(ca.bundle), slug=SLUG, pub=pub, api=svc.url,
                             data_dir=str(data_dir), setup=setup, call=call, after=after)

    def install_script(version: str, data_dir: Path) -> str:
        data = bundles[version]
        digest = hashlib.sha256(data).hexdigest()
        sig = base64.b64encode(priv.sign(digest.encode())).decode()
        url = f"{svc.url}/{name}-{version}.zip"
        setup = (f"u._last_info = rostrel.UpdateInfo(True, True, False, {version!r}, "
                 f"size={len(data)}, bundle_url={url!r}, sha256={digest!r}, signature={sig!r})")
        return script(data_dir, setup, "u.download_and_install()")

    store = work / f"store-{name}"
    for v in versions:
        run.engine(install_script(v, store))
    # The version folders (the store also holds the boot locks' folder).
    installed = sorted(p for p in (store / "updates").iterdir() if not p.name.startswith("."))
    assert len(installed) == 2
    activate = script(store, "", "v = u.activate()", "u.mark_healthy()\nprint(v)")
    activate_tools = " && ".join(
        f"sha256sum {f}/.bundle.zip && unzip -p {f}/.bundle.zip | sha256sum && "
        f"find {f} -type f ! -name '.*' -print0 | xargs -0 sha256sum" for f in installed)
    latest = f"{svc.url}/{name}-2.1.0.zip"

    def engine_activate(one_core):
        seconds, whole, rss, out = run.engine(activate, one_core)
        assert out == "2.1.0", out
        return seconds, whole, rss

    def engine_install(i, one_core):
        d = work / f"install-{name}-{i}"
        try:
            return run.engine(install_script("2.1.0", d), one_core)[:3]
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def tools_install(i, one_core):
        d = work / f"tools-{name}-{i}"
        d.mkdir()
        try:
            return run.tools(f"curl -s --cacert {ca.bundle} -o {d}/bundle.zip {latest} && "
                             f"sha256sum {d}/bundle.zip && unzip -q {d}/bundle.zip -d {d}/unpacked",
                             one_core)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    sides = {
        "activate": lambda i: engine_activate(False),
        "activate tools": lambda i: run.tools(activate_tools),
        "activate, one core": lambda i: engine_activate(True),
        "activate tools, one core": lambda i: run.tools(activate_tools, True),
        "install": lambda i: engine_install(i, False),
        "install tools": lambda i: tools_install(i, False),
        "install, one core": lambda i: engine_install(i, True),
        "install tools, one core": lambda i: tools_install(i, True),
    }
    # (call seconds, whole-process seconds, peak RSS MiB) of each round
    figures: dict[str, list[tuple[float, float, int]]] = {s: [] for s in sides}
    for operation in ("activate", "install"):
        comparison = [operation, f"{operation} tools", f"{operation}, one core",
                      f"{operation} tools, one core"]
        for i, order in enumerate(paired.rounds(comparison, rounds)):
            for side in order:
                figures[side].append(sides[side](i))

    def line(label, top, bottom, field, goal=None):
        top_s, bottom_s = [f[field] for f in figures[top]], [f[field] for f in figures[bottom]]
        peak, bottom_peak = max(f[2] for f in figures[top]), max(f[2] for f in figures[bottom])
        goal_text = f" (goal <= {goal})" if goal else ""
        print(f"    {label:<24} {statistics.median(top_s):.3f} s, peak {peak:>3} MiB | tools "
              f"{statistics.median(bottom_s):.3f} s, peak {bottom_peak:>3} MiB | ratio "
              f"{paired.ratio_line(top_s, bottom_s)}{goal_text}")

    def lines(title, operation, call_goal, one_core_goal=None):
        print(f"  {title}:")
        line("call", operation, f"{operation} tools", 0, call_goal)
        line("whole process", operation, f"{operation} tools", 1)
        line("one core, call", f"{operation}, one core", f"{operation} tools, one core", 0,
             one_core_goal)
        line("one core, whole process", f"{operation}, one core",
             f"{operation} tools, one core", 1)

    data = bundles["2.1.0"]
    unpacked = sum(i.file_size for i in zipfile.ZipFile(io.BytesIO(data)).infolist())
    print(f"{title}: {files + 1} files, {unpacked / 1e6:.1f} MB unpacked, "
          f"{len(data) / 1e6:.1f} MB archive (median times)")
    lines("activate(), two versions", "activate", "0.35" if name == "mixed" else "1.0")
    lines("download_and_install()", "install", "1.1", "1.0" if name == "small" else None)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", choices=[*CASES, "both"], default="both")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    for tool in ("curl", "unzip", "sha256sum", "taskset"):
        if not shutil.which(tool):
            print(f"{tool} is not installed; the tools' side needs it")
            return 1
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())} "
          f"({os.cpu_count()} cores)")
    run = Runner()
    work = Path(tempfile.mkdtemp(prefix="rostrel-bench-"))
    try:
        (work / "ca").mkdir()
        ca = TestCA(work / "ca")
        with Service(ca=ca) as svc:
            for name in CASES if args.case == "both" else [args.case]:
                bench_case(name, args.rounds, work, ca, svc, run)
    finally:
        run.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
