"""The remote configuration: refresh it and read the API base in force."""

import sarnow


def api_base(data_dir: str, public_key_b64: str, central: str) -> str:
    endpoint = sarnow.Endpoint("lumaroo", public_key_b64, "https://api.example.id", data_dir,
                               central=central, timeout=2.5)
    if not endpoint.refresh() and endpoint.last_error is not None:
        print(endpoint.last_error)
    if endpoint.retired:
        return endpoint.message
    record = endpoint.verify('{"app": "lumaroo"}', "c2lnbmF0dXJl")
    if record is not None and sarnow.valid_api_base(record.get("api_base")):
        return endpoint.url("payments", endpoint.api_base)
    return endpoint.api_base
