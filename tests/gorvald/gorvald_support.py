"""Stand-ins for the control-screen tests."""

from __future__ import annotations

import threading


class Attest:
    """Stands in for the request signer: keeps the block listeners."""

    def __init__(self):
        self.listeners = []

    def on_blocked(self, listener):
        self.listeners.append(listener)
        return lambda: self.listeners.remove(listener)


class ScriptedEndpoint:
    """An endpoint whose refresh results come from a script.

    Each step is (changed, retired_after) or an exception to raise. The log
    records every refresh with the thread it ran on.
    """

    def __init__(self, steps, log, retired=False, message=""):
        self.steps = list(steps)
        self.log = log
        self.retired = retired
        self.message = message
        self.threads = []

    def refresh(self):
        self.threads.append(threading.get_ident())
        step = self.steps.pop(0)
        self.log.append("refresh")
        if isinstance(step, BaseException):
            raise step
        changed, self.retired = step
        return changed
