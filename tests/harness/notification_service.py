"""A stand-in for a desktop's notification service, as GNOME's or KDE's is
there: a running process that owns org.freedesktop.Notifications on a
session bus (not a service the bus could start), with no display. It
answers Notify and records the summary and body of each call, one JSON line
each, in the file given; it prints "ready" once it owns the name.

    python tests/harness/notification_service.py <bus address> <record file>
"""

from __future__ import annotations

import json
import sys

from jeepney import HeaderFields, MessageType, new_error, new_method_return
from jeepney.bus_messages import message_bus
from jeepney.io.blocking import open_dbus_connection

NAME = "org.freedesktop.Notifications"
DO_NOT_QUEUE = 4
PRIMARY_OWNER = 1


def serve(address: str, record: str) -> int:
    conn = open_dbus_connection(bus=address)
    reply = conn.send_and_get_reply(message_bus.RequestName(NAME, DO_NOT_QUEUE))
    if reply.body != (PRIMARY_OWNER,):
        print(f"could not own {NAME}: {reply.body}", flush=True)
        return 1
    print("ready", flush=True)
    next_id = 0
    with open(record, "a", encoding="utf-8") as out:
        while True:
            msg = conn.receive()
            if msg.header.message_type != MessageType.method_call:
                continue
            member = msg.header.fields.get(HeaderFields.member)
            if member == "Notify":
                next_id += 1
                conn.send(new_method_return(msg, "u", (next_id,)))
                app, _replaces, _icon, summary, body = msg.body[:5]
                out.write(json.dumps({"app": app, "summary": summary, "body": body}) + "\n")
                out.flush()
            elif member == "GetCapabilities":
                conn.send(new_method_return(msg, "as", (["body"],)))
            elif member == "GetServerInformation":
                conn.send(new_method_return(msg, "ssss", ("stand-in", "tests", "1", "1.2")))
            elif member == "CloseNotification":
                conn.send(new_method_return(msg))
            else:
                conn.send(new_error(msg, "org.freedesktop.DBus.Error.UnknownMethod"))


if __name__ == "__main__":
    sys.exit(serve(sys.argv[1], sys.argv[2]))
