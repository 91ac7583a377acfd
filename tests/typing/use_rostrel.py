"""The update engine as an application uses it: check, then install."""

import asyncio

import rostrel


async def update(data_dir: str, api_base: str, public_key_b64: str) -> str | None:
    updater = rostrel.Updater("lumaroo", "1.2.0", 3, public_key_b64, api_base=api_base,
                              data_dir=data_dir)
    version: str = updater.activate()
    info: rostrel.UpdateInfo = await asyncio.to_thread(updater.check)
    if updater.last_error is not None or not info.update_available:
        return None
    latest: str | None = info.latest_version
    size: int | None = info.size
    if size is not None and size > 50_000_000:
        return latest

    def progress(done: int, total: int | None) -> None:
        print(done, total or 0)

    installed: str = await asyncio.to_thread(updater.download_and_install, progress)
    updater.mark_healthy()
    return installed if installed != version else None
