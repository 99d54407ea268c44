#!/usr/bin/python3
"""A scripted DevTools peer that stands in for the browser.

Started as the browser (through KEL_BROWSER_PATH), it reads commands on fd 3
and answers on fd 4 with fixed replies, and appends every command it reads as
one JSON line to the file named by KEL_FAKE_PEER_LOG. KEL_FAKE_PEER_MODE
changes its behaviour: "exit" ends it before it reads anything; "fatal"
writes lines to stderr as Chromium does when it gives up (some noise, one
FATAL line, more noise) and aborts; "mute:M"
leaves every command M unanswered; "hangup:M" answers M, sends no event
for it and exits. Each navigation loads a document of its own loader
(L1, L2, ...), except one to a URL holding "from-cache", which commits the
current document again with its loader, as a back-forward cache restores one.
"""
import base64
import json
import os
import sys

PNG = b"\x89PNG\r\n\x1a\n" + b"fake image"

# Position 0 is ignored, so records start at ax_1; position 3 has no DOM node;
# the box model of DOM node 14 fails.
AX_NODES = [
    {"nodeId": "1", "ignored": True, "role": {"type": "role", "value": "none"},
     "childIds": ["2"], "backendDOMNodeId": 10},
    {"nodeId": "2", "ignored": False, "role": {"type": "role", "value": "RootWebArea"},
     "name": {"type": "computedString", "value": "Fake"}, "childIds": ["3", "4", "5"],
     "backendDOMNodeId": 11},
    {"nodeId": "3", "ignored": False, "role": {"type": "role", "value": "button"},
     "name": {"type": "computedString", "value": "Go"}, "backendDOMNodeId": 12},
    {"nodeId": "4", "ignored": False, "role": {"type": "role", "value": "StaticText"},
     "name": {"type": "computedString", "value": "Hello there"}},
    {"nodeId": "5", "ignored": False, "role": {"type": "role", "value": "textbox"},
     "backendDOMNodeId": 14},
]

BOXES = {11: [0, 0, 800, 0, 800, 600, 0, 600], 12: [10, 20, 30, 20, 30, 60, 10, 60]}


def reply_for(method, params, state):
    if method == "Target.createTarget":
        state["targets"] += 1
        return {"targetId": "T%d" % state["targets"]}
    if method == "Target.attachToTarget":
        return {"sessionId": "S" + params.get("targetId", "T1")[1:]}
    if method == "Page.getFrameTree":
        return {"frameTree": {"frame": {"id": "F1", "loaderId": "L%d" % state["loads"],
                                        "url": "about:blank"}}}
    if method == "Page.navigate":
        if "refused" in params.get("url", ""):
            return {"frameId": "F1", "loaderId": "L0", "errorText": "net::ERR_CONNECTION_REFUSED"}
        if "from-cache" not in params.get("url", ""):
            state["loads"] += 1
        return {"frameId": "F1", "loaderId": "L%d" % state["loads"]}
    if method == "Runtime.evaluate":
        value = "Fake" if params.get("expression") == "document.title" else "complete"
        return {"result": {"type": "string", "value": value}}
    if method == "Accessibility.getFullAXTree":
        return {"nodes": AX_NODES}
    if method == "DOM.getBoxModel":
        quad = BOXES.get(params.get("backendNodeId"))
        if quad is None:
            return None
        return {"model": {"content": quad}}
    if method == "DOM.resolveNode":
        return {"object": {"type": "object", "objectId": "O%d" % params.get("backendNodeId", 0)}}
    if method == "Page.captureScreenshot":
        return {"data": base64.b64encode(PNG).decode()}
    return {}


def events_after(method, params, result):
    if method != "Page.navigate" or "errorText" in result:
        return []
    frame = {"id": "F1", "loaderId": result["loaderId"], "url": params["url"]}
    return [("Page.frameNavigated", {"frame": frame}),
            ("Page.lifecycleEvent", {"frameId": "F1", "loaderId": result["loaderId"],
                                     "name": "load"})]


def main():
    mode = os.environ.get("KEL_FAKE_PEER_MODE", "")
    if mode == "exit":
        sys.exit(3)
    if mode == "fatal":
        sys.stderr.write(
            "[1:1:0101/000000.000000:ERROR:bus.cc:407] Failed to connect to the bus\n"
            "[1:1:0101/000000.100000:FATAL:process_singleton_posix.cc:315] Socket path too long: "
            "/tmp/x/SingletonSocket.\n"
            "[1:1:0101/000000.200000:ERROR:zygote_linux.cc:662] write: Broken pipe (32)\n")
        sys.stderr.flush()
        os.abort()
    muted = mode[5:] if mode.startswith("mute:") else None
    hangup = mode[7:] if mode.startswith("hangup:") else None
    log = open(os.environ["KEL_FAKE_PEER_LOG"], "a")
    commands = os.fdopen(3, "rb", buffering=0)
    replies = os.fdopen(4, "wb", buffering=0)
    state = {"loads": 0, "targets": 0}
    buffer = b""
    while True:
        chunk = commands.read(65536)
        if not chunk:
            return
        buffer += chunk
        while b"\0" in buffer:
            frame, buffer = buffer.split(b"\0", 1)
            message = json.loads(frame)
            log.write(json.dumps(message) + "\n")
            log.flush()
            method, params = message["method"], message.get("params", {})
            if method == muted:
                continue
            result = reply_for(method, params, state)
            out = {"id": message["id"]}
            if result is None:
                out["error"] = {"code": -32000, "message": "Could not compute box model."}
            else:
                out["result"] = result
            if "sessionId" in message:
                out["sessionId"] = message["sessionId"]
            replies.write(json.dumps(out).encode() + b"\0")
            if method == hangup:
                return
            for name, event in events_after(method, params, result or {}):
                replies.write(json.dumps({"method": name, "params": event,
                                          "sessionId": message.get("sessionId")}).encode() + b"\0")
            if method == "Browser.close":
                return


main()
