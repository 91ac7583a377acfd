"""The identity of the build."""

import drevik


def identity() -> tuple[str, str, int]:
    key: bytes = drevik.release_key()
    return drevik.BUILD_VERSION, drevik.BUILD_PLATFORM, len(key)
