"""Test harnesses: a real flet page without a display, and a local HTTP(S) service."""
