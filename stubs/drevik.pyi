"""The identity of this build: version, platform and signing key."""



BUILD_VERSION: str = ...

BUILD_PLATFORM: str = ...

def release_key() -> bytes:
    """The build's 32-byte signing key, as a new bytes object."""
