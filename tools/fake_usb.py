#!/usr/bin/env python3
"""Fake USB serial tree: a sysfs-shaped directory and a dev directory for tests and demos.

The serial layer reads sysfs under ZARV_SYSFS_ROOT and device nodes under ZARV_DEV_ROOT.
This tool builds both under one ROOT (ROOT/sys and ROOT/dev) in the shapes the Linux kernel
uses, so discovery, the device watch and the daemon see USB adapters without hardware.
Device nodes are symlinks to pseudo-terminal slaves (see tools/board_sim.py, which makes one
and prints its path), so the port layer opens, locks and configures them like real ttys.

Usage (every command takes the tree's ROOT first):

  fake_usb.py init ROOT
      Create ROOT/sys and ROOT/dev with the usual non-devices (console, tty, a serial-core
      placeholder ttyS0 of type 0), which discovery must leave out.

  fake_usb.py plug ROOT --name ttyUSB0 --vid 0403 --pid 6001 [--serial A5069RR4]
          [--product "FT232R USB UART"] [--manufacturer FTDI] [--location 0x01120000]
          [--interface 0] [--driver ftdi_sio] [--module ftdi_sio] [--out-of-tree]
          [--tty /dev/pts/7 | --no-node | --no-tty]
      Add one USB serial adapter: its USB device (with any hubs on the way, created on
      demand), its interface, its tty, then the device node ROOT/dev/NAME -> TTY last, so a
      watcher that sees the node sees the whole device. --location is the 32-bit location
      id (bus in the top byte, one 4-bit port number per hub level); the default is bus 1,
      port N+1 for the Nth adapter. An empty --serial/--product/--manufacturer writes a
      blank attribute; leaving --vid or --pid out writes no such attribute at all.
      --no-tty leaves the adapter without a serial driver: its USB device and interface
      are there, no tty and no node.
      ttyACM* names get the cdc_acm driver by default, others a usb-serial driver chosen
      by vendor (ftdi_sio, cp210x, ch341, pl2303, else usbserial_generic).

  fake_usb.py unplug ROOT --name ttyUSB0
      Remove the adapter's sysfs entries, then its device node (one watch event).

  fake_usb.py builtin ROOT --name ttyS1 [--tty PATH | --no-node]
      Add a built-in UART (serial8250, type 4).

  fake_usb.py hub ROOT --location 0x01100000 [--vid 05e3 --pid 0610] [--ports 4]
          [--product "USB2.0 Hub"]
      Add a hub device with N downstream ports (for topology and recovery tests).

  fake_usb.py batch ROOT CMD ARGS... ; CMD ARGS... ; ...
      Several commands in one run (each CMD without ROOT), separated by ";" arguments.

As a module: import fake_usb; fake_usb.init(root); fake_usb.plug(root, name=..., vid=...).
"""

import argparse
import os
import shutil
import sys

TTY_MAJOR = {"ttyUSB": 188, "ttyACM": 166, "ttyS": 4}
USB_SERIAL_DRIVERS = {0x0403: "ftdi_sio", 0x10C4: "cp210x", 0x1A86: "ch341", 0x067B: "pl2303"}


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)


def _symlink(target, link):
    """A relative symlink at `link` pointing to `target` (both absolute), replacing any."""
    os.makedirs(os.path.dirname(link), exist_ok=True)
    rel = os.path.relpath(target, os.path.dirname(link))
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(rel, link)


def _sys(root):
    return os.path.join(root, "sys")


def _dev(root):
    return os.path.join(root, "dev")


def _pci(root):
    return os.path.join(_sys(root), "devices", "pci0000:00", "0000:00:14.0")


def init(root):
    """Creates an empty tree with the entries discovery must ignore."""
    sysfs = _sys(root)
    os.makedirs(os.path.join(sysfs, "class", "tty"), exist_ok=True)
    os.makedirs(os.path.join(sysfs, "bus", "usb", "devices"), exist_ok=True)
    os.makedirs(os.path.join(sysfs, "module"), exist_ok=True)
    # usbfs lives below the dev root; made now so later plugs add no entry to the root.
    os.makedirs(os.path.join(_dev(root), "bus", "usb"), exist_ok=True)
    virtual = os.path.join(sysfs, "devices", "virtual", "tty")
    for name, dev in (("console", "5:1"), ("tty", "5:0"), ("tty0", "4:0")):
        d = os.path.join(virtual, name)
        _write(os.path.join(d, "dev"), dev + "\n")
        _write(os.path.join(d, "uevent"), "MAJOR=%s\nMINOR=%s\nDEVNAME=%s\n" % (*dev.split(":"), name))
        _symlink(d, os.path.join(sysfs, "class", "tty", name))
    # A serial-core placeholder: a device link, but type 0 (no UART behind it).
    _builtin_tree(root, "ttyS0", uart_type=0)


def _module(root, module, out_of_tree):
    mdir = os.path.join(_sys(root), "module", module)
    _write(os.path.join(mdir, "taint"), "O\n" if out_of_tree else "\n")
    return mdir


def _driver(root, bus, driver, module, out_of_tree):
    ddir = os.path.join(_sys(root), "bus", bus, "drivers", driver)
    os.makedirs(ddir, exist_ok=True)
    if module:
        _symlink(_module(root, module, out_of_tree), os.path.join(ddir, "module"))
    return ddir


def _tty_dev(name):
    digits = ""
    base = name
    while base and base[-1].isdigit():
        digits = base[-1] + digits
        base = base[:-1]
    return "%d:%s" % (TTY_MAJOR.get(base, 250), digits or "0")


def _class_tty(root, name, tty_dir, owner_dir):
    """The tty class device at tty_dir (under owner_dir/tty/NAME), linked from class/tty."""
    _write(os.path.join(tty_dir, "dev"), _tty_dev(name) + "\n")
    major, minor = _tty_dev(name).split(":")
    _write(os.path.join(tty_dir, "uevent"), "MAJOR=%s\nMINOR=%s\nDEVNAME=%s\n" % (major, minor, name))
    _symlink(owner_dir, os.path.join(tty_dir, "device"))
    _symlink(tty_dir, os.path.join(_sys(root), "class", "tty", name))


def _builtin_tree(root, name, uart_type):
    owner = os.path.join(_sys(root), "devices", "platform", "serial8250")
    os.makedirs(owner, exist_ok=True)
    _symlink(_driver(root, "platform", "serial8250", None, False), os.path.join(owner, "driver"))
    tty_dir = os.path.join(owner, "tty", name)
    _class_tty(root, name, tty_dir, owner)
    _write(os.path.join(tty_dir, "type"), "%d\n" % uart_type)


def _node(root, name, tty):
    if tty is None:
        return
    link = os.path.join(_dev(root), name)
    tmp = os.path.join(_dev(root), ".%s.new" % name)
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(tty, tmp)
    os.rename(tmp, link)  # one event for the watcher, whether or not the node existed


def builtin(root, name, tty=None):
    _builtin_tree(root, name, uart_type=4)
    _node(root, name, tty)


def ports_of_location(location):
    """(bus, [ports]) of a 32-bit location id."""
    bus = (location >> 24) & 0xFF
    ports = []
    for shift in (20, 16, 12, 8, 4, 0):
        p = (location >> shift) & 0xF
        if p == 0:
            break
        ports.append(p)
    return bus, ports


def _usb_name(bus, ports):
    return "usb%d" % bus if not ports else "%d-%s" % (bus, ".".join(str(p) for p in ports))


def _next_devnum(root, bus):
    devices = os.path.join(_sys(root), "bus", "usb", "devices")
    used = [0]
    for entry in os.listdir(devices) if os.path.isdir(devices) else []:
        try:
            with open(os.path.join(devices, entry, "busnum")) as f:
                if int(f.read()) != bus:
                    continue
            with open(os.path.join(devices, entry, "devnum")) as f:
                used.append(int(f.read()))
        except (OSError, ValueError):
            pass
    return max(used) + 1


def _usb_device(root, bus, ports, attrs, device_class, hub_ports=0):
    """Creates (or returns) the directory of the USB device at bus/ports, with its parents."""
    if ports:
        parent = _usb_device_dir(root, bus, ports[:-1])
        if not os.path.isdir(parent):
            hub(root, bus, ports[:-1])
            parent = _usb_device_dir(root, bus, ports[:-1])
    d = _usb_device_dir(root, bus, ports)
    name = _usb_name(bus, ports)
    if os.path.isdir(d) and os.path.exists(os.path.join(d, "devnum")):
        return d
    os.makedirs(d, exist_ok=True)
    devnum = _next_devnum(root, bus)
    _write(os.path.join(d, "uevent"), "DEVTYPE=usb_device\nBUSNUM=%03d\nDEVNUM=%03d\n" % (bus, devnum))
    _write(os.path.join(d, "busnum"), "%d\n" % bus)
    _write(os.path.join(d, "devnum"), "%d\n" % devnum)
    _write(os.path.join(d, "bDeviceClass"), "%02x\n" % device_class)
    for key, value in attrs.items():
        if value is None:
            continue
        if key in ("idVendor", "idProduct"):
            value = "%04x" % value if isinstance(value, int) else value
        _write(os.path.join(d, key), value + "\n")
    _symlink(d, os.path.join(_sys(root), "bus", "usb", "devices", name))
    # The usbfs node, a plain file here: opening works, control requests fail (ENOTTY).
    _write(os.path.join(_dev(root), "bus", "usb", "%03d" % bus, "%03d" % devnum), "")
    if hub_ports:
        iface = os.path.join(d, "%s:1.0" % (name if ports else "%d-0" % bus))
        _write(os.path.join(iface, "uevent"), "DEVTYPE=usb_interface\n")
        _write(os.path.join(iface, "bInterfaceNumber"), "00\n")
        for p in range(1, hub_ports + 1):
            port_name = "%s-port%d" % (name, p)
            os.makedirs(os.path.join(iface, port_name), exist_ok=True)
    return d


def _usb_device_dir(root, bus, ports):
    d = os.path.join(_pci(root), "usb%d" % bus)
    for i in range(1, len(ports) + 1):
        d = os.path.join(d, _usb_name(bus, ports[:i]))
    return d


def hub(root, bus, ports, vid=0x05E3, pid=0x0610, n_ports=4, product="USB2.0 Hub"):
    if not ports:
        return _usb_device(root, bus, [], {"idVendor": 0x1D6B, "idProduct": 0x0002,
                                           "product": "xHCI Host Controller"}, 9, hub_ports=n_ports)
    return _usb_device(root, bus, ports, {"idVendor": vid, "idProduct": pid, "product": product},
                       9, hub_ports=n_ports)


def _default_location(root):
    devices = os.path.join(_sys(root), "bus", "usb", "devices")
    taken = set(os.listdir(devices)) if os.path.isdir(devices) else set()
    for p in range(1, 16):
        if "1-%d" % p not in taken:
            return (1 << 24) | (p << 20)
    raise SystemExit("fake_usb: no free port on bus 1; give --location")


def plug(root, name, vid=None, pid=None, serial=None, product=None, manufacturer=None,
         location=None, interface=0, driver=None, module=None, out_of_tree=False, tty=None, no_tty=False):
    """Adds a USB serial adapter (without a serial driver bound when no_tty); returns its USB
    device directory."""
    if location is None:
        location = _default_location(root)
    bus, ports = ports_of_location(location)
    if bus == 0 or not ports:
        raise SystemExit("fake_usb: location 0x%08x names no USB port" % location)
    attrs = {"idVendor": vid, "idProduct": pid, "serial": serial, "product": product,
             "manufacturer": manufacturer}
    dev_dir = _usb_device(root, bus, ports, attrs, 0)
    usb_name = _usb_name(bus, ports)
    iface = os.path.join(dev_dir, "%s:1.%d" % (usb_name, interface))
    _write(os.path.join(iface, "uevent"), "DEVTYPE=usb_interface\n")
    _write(os.path.join(iface, "bInterfaceNumber"), "%02x\n" % interface)
    if no_tty:
        return dev_dir
    acm = name.startswith("ttyACM")
    if driver is None:
        driver = "cdc_acm" if acm else USB_SERIAL_DRIVERS.get(vid if isinstance(vid, int) else -1,
                                                             "usbserial_generic")
    if module is None:
        module = driver
    if acm:
        owner = iface
        _symlink(_driver(root, "usb", driver, module, out_of_tree), os.path.join(owner, "driver"))
    else:
        _symlink(_driver(root, "usb", driver, module, out_of_tree), os.path.join(iface, "driver"))
        owner = os.path.join(iface, name)
        _write(os.path.join(owner, "uevent"), "DEVTYPE=usb-serial\n")
        _symlink(_driver(root, "usb-serial", driver, module, out_of_tree), os.path.join(owner, "driver"))
    _class_tty(root, name, os.path.join(owner, "tty", name), owner)
    _node(root, name, tty)
    return dev_dir


def unplug(root, name):
    """Removes an adapter (its whole USB device) or a built-in tty, then its node."""
    class_link = os.path.join(_sys(root), "class", "tty", name)
    if os.path.lexists(class_link):
        tty_dir = os.path.realpath(class_link)
        os.unlink(class_link)
        # Walk up to the USB device (uevent DEVTYPE=usb_device) and remove it whole.
        d = tty_dir
        usb_dev = None
        while d.startswith(_sys(root)) and d != _sys(root):
            try:
                with open(os.path.join(d, "uevent")) as f:
                    if "DEVTYPE=usb_device" in f.read():
                        usb_dev = d
                        break
            except OSError:
                pass
            d = os.path.dirname(d)
        if usb_dev:
            try:
                with open(os.path.join(usb_dev, "busnum")) as f:
                    bus = int(f.read())
                with open(os.path.join(usb_dev, "devnum")) as f:
                    devnum = int(f.read())
                os.unlink(os.path.join(_dev(root), "bus", "usb", "%03d" % bus, "%03d" % devnum))
            except (OSError, ValueError):
                pass
            link = os.path.join(_sys(root), "bus", "usb", "devices", os.path.basename(usb_dev))
            if os.path.lexists(link):
                os.unlink(link)
            shutil.rmtree(usb_dev, ignore_errors=True)
        else:
            shutil.rmtree(tty_dir, ignore_errors=True)
    node = os.path.join(_dev(root), name)
    if os.path.lexists(node):
        os.unlink(node)


def _int(text):
    return int(text, 0)


def _hex_or_blank(text):
    # Ids are written in hex as sysfs does; an empty value writes a blank attribute.
    return text if text.strip() == "" else int(text, 16)


def main(argv):
    if argv[:1] == ["batch"]:
        if len(argv) < 2:
            raise SystemExit("fake_usb: batch needs ROOT")
        root, rest = argv[1], argv[2:]
        while rest:
            cut = rest.index(";") if ";" in rest else len(rest)
            if cut:
                main([rest[0], root] + rest[1:cut])
            rest = rest[cut + 1:]
        return 0
    ap = argparse.ArgumentParser(description="Fake USB serial tree for tests")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("init")
    p.add_argument("root")
    p = sub.add_parser("plug")
    p.add_argument("root")
    p.add_argument("--name", required=True)
    p.add_argument("--vid", type=_hex_or_blank)
    p.add_argument("--pid", type=_hex_or_blank)
    p.add_argument("--serial")
    p.add_argument("--product")
    p.add_argument("--manufacturer")
    p.add_argument("--location", type=_int)
    p.add_argument("--interface", type=int, default=0)
    p.add_argument("--driver")
    p.add_argument("--module")
    p.add_argument("--out-of-tree", action="store_true")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--tty")
    g.add_argument("--no-node", action="store_true")
    g.add_argument("--no-tty", action="store_true")
    p = sub.add_parser("unplug")
    p.add_argument("root")
    p.add_argument("--name", required=True)
    p = sub.add_parser("builtin")
    p.add_argument("root")
    p.add_argument("--name", required=True)
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--tty")
    g.add_argument("--no-node", action="store_true")
    p = sub.add_parser("hub")
    p.add_argument("root")
    p.add_argument("--location", type=_int, required=True)
    p.add_argument("--vid", type=lambda t: int(t, 16), default=0x05E3)
    p.add_argument("--pid", type=lambda t: int(t, 16), default=0x0610)
    p.add_argument("--ports", type=int, default=4)
    p.add_argument("--product", default="USB2.0 Hub")
    a = ap.parse_args(argv)
    root = os.path.abspath(a.root)
    if a.cmd == "init":
        init(root)
    elif a.cmd == "plug":
        plug(root, a.name, a.vid, a.pid, a.serial, a.product, a.manufacturer, a.location,
             a.interface, a.driver, a.module, a.out_of_tree, None if a.no_node else a.tty, no_tty=a.no_tty)
    elif a.cmd == "unplug":
        unplug(root, a.name)
    elif a.cmd == "builtin":
        builtin(root, a.name, None if a.no_node else a.tty)
    elif a.cmd == "hub":
        bus, ports = ports_of_location(a.location)
        hub(root, bus, ports, a.vid, a.pid, a.ports, a.product)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
