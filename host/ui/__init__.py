"""The host application's user-interface helpers (stand-ins)."""
