# SPDX-License-Identifier: MIT
"""An instance that owns org.oskel.Worker a while before its object answers, as every instance does for a
moment (and systemd reports a Type=dbus service started as soon as the name is owned). It prints "owned" once
the name is its own, answers GetAll after DELAY seconds, and quits when told to on standard input.

    late_instance.py DELAY
"""

import sys
import threading

from gi.repository import Gio, GLib

INTERFACE = """<node><interface name="org.oskel.Worker1">
  <property name="Status" type="s" access="read"/>
  <property name="Running" type="b" access="read"/>
</interface></node>"""


def main():
    delay = float(sys.argv[1])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]

    def register():
        def getProperty(connection, sender, path, interface, name):
            return GLib.Variant("s", "Ready") if name == "Status" else GLib.Variant("b", False)
        bus.register_object("/org/oskel/Worker", info, None, getProperty, None)
        return False

    def owned(*_):
        print("owned", flush=True)
        GLib.timeout_add(int(delay * 1000), register)

    Gio.bus_own_name_on_connection(bus, "org.oskel.Worker", Gio.BusNameOwnerFlags.DO_NOT_QUEUE, owned, None)
    threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(loop.quit)), daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
