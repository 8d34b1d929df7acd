#!/usr/bin/python3
# A scriptable external plug-in server for the tests. zovd runs it as
#   eeiserver.py <address> <scenario file> <client name>   (argv[0] is "zovperl")
# It dials the address with an nng pair socket (ctypes over libnng) and speaks CBOR through
# cbor2, so its frames are made and read apart from the daemon's own codec.
#
# The scenario file (the "plug-in file" the daemon passes) is JSON:
#   "record":   file that gets one JSON line per event: the start (argv, environment, open
#               descriptors, pid) and every request received
#   "greeting": map sent first (default {"cmd": 1, "function_mask": <function_mask>});
#               null sends none
#   "greeting_raw": hexadecimal bytes sent as the greeting instead
#   "function_mask": number for the default greeting
#   "greeting_delay": seconds to wait before greeting
#   "ignore_exit": true keeps running after EXIT
#   "replies":  rules tried in order for each request; the first whose "match" entries all
#               equal the request's is used ("times" limits how often a rule fires):
#       "reply": entries added to {"cmd": request + 1, "status": 0}
#       "delay": seconds to wait before answering
#       "first": hexadecimal frames sent before the answer
#       "raw":   hexadecimal bytes sent instead of a reply
#       "crash": signal number the server kills itself with instead of answering
#       "exit":  exit code the server exits with instead of answering
#       "none":  true sends nothing
#   Reply values may be {"$bytes": hex}, {"$tag": [number, value]} or {"$float": x}.
import ctypes, json, os, signal, sys, time

import cbor2

NNG_FLAG_ALLOC = 1

nng = ctypes.CDLL("libnng.so.1")


class Socket(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32)]


nng.nng_pair0_open.argtypes = [ctypes.POINTER(Socket)]
nng.nng_dial.argtypes = [Socket, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
nng.nng_send.argtypes = [Socket, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
nng.nng_recv.argtypes = [Socket, ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t), ctypes.c_int]
nng.nng_free.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
nng.nng_socket_set_ms.argtypes = [Socket, ctypes.c_char_p, ctypes.c_int32]
NNG_ETIMEDOUT = 5


def fail(text):
    sys.stderr.write("eeiserver: %s\n" % text)
    sys.exit(3)


def plain(v):
    """A decoded CBOR value as JSON: bytes become {"$bytes": hex}."""
    if isinstance(v, bytes):
        return {"$bytes": v.hex()}
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v


def wire(v):
    """A scenario value as a CBOR value."""
    if isinstance(v, dict):
        if "$bytes" in v:
            return bytes.fromhex(v["$bytes"])
        if "$tag" in v:
            return cbor2.CBORTag(v["$tag"][0], wire(v["$tag"][1]))
        if "$float" in v:
            return float(v["$float"])
        return {k: wire(x) for k, x in v.items()}
    if isinstance(v, list):
        return [wire(x) for x in v]
    return v


def main():
    if len(sys.argv) < 4:
        fail("usage: address scenario name")
    address, scenario_path = sys.argv[1], sys.argv[2]
    with open(scenario_path) as f:
        scenario = json.load(f)
    record_path = scenario.get("record")

    def record(event):
        if record_path:
            with open(record_path, "a") as f:
                f.write(json.dumps(event) + "\n")
                f.flush()

    # The environment as executed (Python may add to os.environ), and the descriptors
    # open at start (the one that lists them is closed again by then).
    with open("/proc/self/environ", "rb") as f:
        env = [e.decode() for e in f.read().split(b"\0") if e]
    fds = []
    for fd in sorted(int(x) for x in os.listdir("/proc/self/fd")):
        try:
            fds.append([fd, os.readlink("/proc/self/fd/%d" % fd)])
        except OSError:
            pass
    record({"event": "start", "pid": os.getpid(), "argv": sys.argv[1:], "env": env, "fds": fds})

    sock = Socket()
    if nng.nng_pair0_open(ctypes.byref(sock)) != 0:
        fail("nng_pair0_open")
    # A daemon killed in a test never sends EXIT: the server then ends when its parent is
    # gone, rather than being left behind.
    parent = os.getppid()
    nng.nng_socket_set_ms(sock, b"recv-timeout", 1000)
    rv = nng.nng_dial(sock, address.encode(), None, 0)
    if rv != 0:
        fail("nng_dial %s: %d" % (address, rv))

    def send(data):
        rv = nng.nng_send(sock, data, len(data), 0)
        if rv != 0:
            fail("nng_send: %d" % rv)

    time.sleep(scenario.get("greeting_delay", 0))
    if "greeting_raw" in scenario:
        send(bytes.fromhex(scenario["greeting_raw"]))
    else:
        greeting = scenario.get("greeting", {"cmd": 1, "function_mask": scenario.get("function_mask", 0)})
        if greeting is not None:
            send(cbor2.dumps(wire(greeting)))

    rules = scenario.get("replies", [])
    fired = [0] * len(rules)
    while True:
        ptr = ctypes.c_void_p()
        size = ctypes.c_size_t()
        rv = nng.nng_recv(sock, ctypes.byref(ptr), ctypes.byref(size), NNG_FLAG_ALLOC)
        if rv == NNG_ETIMEDOUT:
            if os.getppid() != parent:
                sys.exit(0)
            continue
        if rv != 0:
            fail("nng_recv: %d" % rv)
        data = ctypes.string_at(ptr, size.value)
        nng.nng_free(ptr, size)
        request = cbor2.loads(data)
        record({"event": "request", "msg": plain(request)})
        cmd = request.get("cmd", 0)
        if cmd == 2:
            if scenario.get("ignore_exit"):
                continue
            sys.exit(0)
        rule = {}
        for i, r in enumerate(rules):
            if "times" in r and fired[i] >= r["times"]:
                continue
            if all(plain(request.get(k)) == v for k, v in r.get("match", {}).items()):
                fired[i] += 1
                rule = r
                break
        time.sleep(rule.get("delay", 0))
        if "crash" in rule:
            os.kill(os.getpid(), rule["crash"])
            time.sleep(60)
        if "exit" in rule:
            os._exit(rule["exit"])
        if rule.get("none"):
            continue
        for frame in rule.get("first", []):
            send(bytes.fromhex(frame))
        if "raw" in rule:
            send(bytes.fromhex(rule["raw"]))
            continue
        reply = {"cmd": cmd + 1, "status": 0}
        reply.update(wire(rule.get("reply", {})))
        send(cbor2.dumps(reply))


main()
