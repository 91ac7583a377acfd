"""The local demo service the client runs against (`make run`, the browser test)."""
