"""gorvald loads without the UI framework and imports it where a block is
built, from any thread."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

_SCRIPT = textwrap.dedent("""
    import json, sys, threading
    sys.path[:0] = json.loads(sys.argv[1])
    import gorvald
    print("flet" in sys.modules)
    sys.setswitchinterval(1e-6)
    results, errors = [], []

    def center():
        try:
            results.append(gorvald._center())
        except BaseException as e:
            errors.append(e)

    # The first import of flet happens while the threads race into it.
    threads = [threading.Thread(target=center) for _ in range(6)]
    for t in threads:
        t.start()
    center()
    for t in threads:
        t.join()
    assert not errors, errors
    print(len(results), len({repr(r) for r in results}))
""")


def test_flet_is_imported_at_the_first_block_from_racing_threads():
    out = subprocess.run([sys.executable, "-c", _SCRIPT, json.dumps(sys.path)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "7", "1"]
