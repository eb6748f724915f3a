#!/usr/bin/python3
"""Prints every item of the Secret Service on the session bus (the test's private gnome-keyring), one
JSON object a line: {"attributes": {...}, "secret": "..."}. For the cloud crash test, which looks
for the sign-in's tokens there and nowhere else; nothing is written anywhere."""
import json

import dbus

bus = dbus.SessionBus()
service = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                         "org.freedesktop.Secret.Service")
_, session = service.OpenSession("plain", dbus.String("", variant_level=1))
unlocked, _locked = service.SearchItems(dbus.Dictionary({}, signature="ss"))
for path, secret in service.GetSecrets(unlocked, session).items():
    item = dbus.Interface(bus.get_object("org.freedesktop.secrets", path), "org.freedesktop.DBus.Properties")
    attributes = item.Get("org.freedesktop.Secret.Item", "Attributes")
    print(json.dumps({"attributes": {str(k): str(v) for k, v in attributes.items()},
                      "secret": bytes(secret[2]).decode("utf-8", "replace")}))
