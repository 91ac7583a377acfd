"""Benchmark of the update engine's start-up activation and of an install.

    LUMA_BUILD_DIR=build/dev-rostrel python bench/rostrel_bench.py [--files 3000] [--rounds 5]

Builds a signed bundle of about 50 MB in a few thousand files (source-like
text and incompressible binary content mixed), serves it from the local HTTPS
test service, and reports, as ratios against native tools doing the same
reads and hashes (the floor), with the peak resident memory of each:

- activate() with two installed versions, against `sha256sum` of each
  `.bundle.zip`, `unzip -p` of it into `sha256sum`, and `sha256sum` of every
  installed file;
- download_and_install() against `curl` of the bundle, `sha256sum` and `unzip`.

Both sides are measured the same way: a fresh process (the interpreter with
the engine's script, or the shell with the tools' pipeline) timed from its
start to its end, page cache warm. A round runs each side once, the order
turning from round to round; the ratio is taken within each round and
reported as min / median / max over --rounds rounds, beside each side's
median time and its largest peak memory. The engine's own call, timed inside
its process, is printed as well.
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
import textwrap
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

from harness.service import Service, TestCA  # noqa: E402
from paired import ratio_line, rounds  # noqa: E402

SLUG = "kasir"


def extension_path() -> list[str]:
    build = os.environ.get("LUMA_BUILD_DIR")
    if not build:
        return []
    return sorted({str(p.parent.resolve()) for p in Path(build).rglob("rostrel*.abi3.so")})


def make_bundle(version: str, files: int, seed: int) -> bytes:
    rng = random.Random(seed)
    words = ["def", "return", "self", "import", "for", "in", "if", "else", "value", "page",
             "update", "class", "None", "True", "await", "async", "lambda", "yield", "try"]
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("bundle.json", json.dumps({"app": SLUG, "version": version, "runtime": 3}))
        n_binary = files // 6
        for i in range(files - n_binary):
            lines = [" ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) for _ in range(220)]
            zf.writestr(f"app/pkg{i % 40}/mod{i}.py", "\n".join(lines) + "\n")
        for i in range(n_binary):
            zf.writestr(f"assets/blob{i % 20}/b{i}.bin", rng.randbytes(rng.randint(40_000, 80_000)))
    return buf.getvalue()


def child(script: str, env: dict) -> tuple[float, int, str, float]:
    """Runs `script` in a fresh interpreter; it prints its own timing. Returns
    (seconds of the whole process, peak RSS in MiB of the child, the rest of
    its stdout, the seconds it printed)."""
    wrapper = textwrap.dedent("""
        import resource, subprocess, sys, time
        t = time.perf_counter()
        r = subprocess.run([sys.executable, "-c", sys.argv[1]], capture_output=True, text=True)
        wall = time.perf_counter() - t
        if r.returncode:
            sys.stderr.write(r.stderr); sys.exit(r.returncode)
        print(wall, r.stdout.strip())
        print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
    """)
    out = subprocess.run([sys.executable, "-c", wrapper, script], env=env, capture_output=True,
                         text=True, check=True).stdout.split()
    return float(out[0]), int(out[-1]) // 1024, " ".join(out[2:-1]), float(out[1])


def shell(cmd: str) -> tuple[float, int]:
    """Wall time and the peak RSS (MiB) of the largest process of a shell pipeline."""
    wrapper = textwrap.dedent("""
        import resource, subprocess, sys, time
        t = time.perf_counter()
        subprocess.run(sys.argv[1], shell=True, check=True, stdout=subprocess.DEVNULL)
        print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
    """)
    out = subprocess.run([sys.executable, "-c", wrapper, cmd], capture_output=True, text=True,
                         check=True).stdout.split()
    return float(out[0]), int(out[1]) // 1024


def paired(sides: dict, count: int) -> dict[str, list]:
    """`count` runs of each side (name to a function of the round's index
    returning (seconds, peak MiB, ...)), in turning order."""
    runs = {name: [] for name in sides}
    for i, order in enumerate(rounds(list(sides), count)):
        for name in order:
            runs[name].append(sides[name](i))
    return runs


def report(label: str, engine: list, floor: list, goal: str) -> None:
    """The engine's and the floor's times and peaks, and their per-round ratio."""
    seconds = [r[0] for r in engine]
    floor_seconds = [r[0] for r in floor]
    print(f"{label}: {statistics.median(seconds):.3f} s, peak {max(r[1] for r in engine)} MiB "
          f"(the call alone {statistics.median(r[3] for r in engine):.3f} s) | floor "
          f"{statistics.median(floor_seconds):.3f} s, peak {max(r[1] for r in floor)} MiB")
    print(f"  ratio per round: {ratio_line(seconds, floor_seconds)} (goal {goal})")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    for tool in ("curl", "unzip", "sha256sum"):
        if not shutil.which(tool):
            print(f"{tool} is not installed; the floors need it")
            return 1

    work = Path(tempfile.mkdtemp(prefix="rostrel-bench-"))
    try:
        (work / "ca").mkdir()
        ca = TestCA(work / "ca")
        priv = Ed25519PrivateKey.generate()
        pub = base64.b64encode(priv.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode()
        bundles = {v: make_bundle(v, args.files, seed) for seed, v in enumerate(["2.0.0", "2.1.0"])}
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(extension_path() + [os.environ.get("PYTHONPATH", "")]))

        with Service(ca=ca) as svc:
            for v, data in bundles.items():
                svc.route("GET", f"/{v}.zip", body=data)

            def install_script(version: str, data_dir: Path) -> str:
                data = bundles[version]
                digest = hashlib.sha256(data).hexdigest()
                sig = base64.b64encode(priv.sign(digest.encode())).decode()
                return textwrap.dedent(f"""
                    import time, certifi
                    certifi.where = lambda: {str(ca.bundle)!r}
                    import rostrel
                    u = rostrel.Updater({SLUG!r}, "1.0.0", 3, {pub!r}, platform="linux",
                                        api_base={svc.url!r}, data_dir={str(data_dir)!r})
                    u._last_info = rostrel.UpdateInfo(True, True, False, {version!r}, size={len(data)},
                        bundle_url={svc.url + "/" + version + ".zip"!r}, sha256={digest!r}, signature={sig!r})
                    t = time.perf_counter()
                    u.download_and_install()
                    print(time.perf_counter() - t)
                """)

            store = work / "store"
            for v in bundles:
                child(install_script(v, store), env)
            installed = sorted((store / "updates").iterdir())
            assert len(installed) == 2

            activate_script = textwrap.dedent(f"""
                import time
                import rostrel
                u = rostrel.Updater({SLUG!r}, "1.0.0", 3, {pub!r}, platform="linux",
                                    api_base="https://x", data_dir={str(store)!r})
                t = time.perf_counter()
                v = u.activate()
                d = time.perf_counter() - t
                u.mark_healthy()
                print(d, v)
            """)
            def activation(_i: int):
                run = child(activate_script, env)
                assert run[2] == "2.1.0", run[2]
                return run

            floor_cmd = " && ".join(
                f"sha256sum {f}/.bundle.zip && unzip -p {f}/.bundle.zip | sha256sum && "
                f"find {f} -type f ! -name '.*' -print0 | xargs -0 sha256sum"
                for f in installed)
            act = paired({"engine": activation, "floor": lambda _i: shell(floor_cmd)}, args.rounds)

            def install(i: int):
                d = work / f"install-{i}"
                run = child(install_script("2.1.0", d), env)
                shutil.rmtree(d)
                return run

            def install_floor(i: int):
                d = work / f"floor-{i}"
                d.mkdir()
                run = shell(f"curl -s --cacert {ca.bundle} -o {d}/bundle.zip {svc.url}/2.1.0.zip && "
                            f"sha256sum {d}/bundle.zip && unzip -q {d}/bundle.zip -d {d}/unpacked")
                shutil.rmtree(d)
                return run

            inst = paired({"engine": install, "floor": install_floor}, args.rounds)

        size = len(bundles["2.1.0"])
        unpacked = sum(i.file_size for i in zipfile.ZipFile(io.BytesIO(bundles["2.1.0"])).infolist())
        print(f"bundle: {args.files + 1} files, {unpacked / 1e6:.1f} MB unpacked, {size / 1e6:.1f} MB archive;"
              f" {args.rounds} rounds in turning order, medians")
        report("activate (2 versions)", act["engine"], act["floor"], "<= 1.5")
        report("download_and_install", inst["engine"], inst["floor"], "<= 2.0")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
