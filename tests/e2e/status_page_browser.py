#!/usr/bin/python3
"""Drives the status page in headless Chromium over the DevTools protocol.

usage: status_page_browser.py PAGE_URL TOKEN_FILE SCREENSHOT EXPORTS_FILE

Prints one "ok: ..." or "FAIL: ..." line per check; exits 1 on a failure.
Every wait is bounded.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket  # Debian python3-websocket

PAGE, TOKEN_FILE, SHOT, EXPORTS = sys.argv[1:5]
failures = 0


def check(cond, what):
    global failures
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures += 1


class Browser:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zr-chromium-")
        args = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.dir,
                "--remote-debugging-port=9222", "--remote-allow-origins=*", "--window-size=1280,1000",
                "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        env = dict(os.environ, HOME=self.dir)
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=open(self.dir + "/chromium.log", "w"),
                                     env=env)
        ws_url = None
        deadline = time.time() + 30
        while time.time() < deadline and ws_url is None:
            try:
                with urllib.request.urlopen("http://127.0.0.1:9222/json/list", timeout=2) as r:
                    for t in json.load(r):
                        if t.get("type") == "page":
                            ws_url = t["webSocketDebuggerUrl"]
            except OSError:
                time.sleep(0.2)
        if ws_url is None:
            raise RuntimeError("Chromium did not start: " + open(self.dir + "/chromium.log").read()[-2000:])
        self.ws = websocket.create_connection(ws_url, timeout=20, suppress_origin=True)
        self.next_id = 0
        self.call("Page.enable")
        self.call("Runtime.enable")

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        deadline = time.time() + 20
        while time.time() < deadline:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError(method + ": " + json.dumps(msg["error"]))
                return msg.get("result", {})
        raise RuntimeError(method + ": no answer")

    def eval(self, expr):
        r = self.call("Runtime.evaluate", expression=expr, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError(json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")

    def wait_for(self, expr, seconds=15):
        """The value of expr once it is truthy (navigations in between are retried)."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                v = self.eval(expr)
                if v:
                    return v
            except RuntimeError:
                pass
            time.sleep(0.2)
        return None

    def goto(self, url):
        self.call("Page.navigate", url=url)

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


token = open(TOKEN_FILE).read().strip()
b = Browser()
try:
    # Without the token the page refuses.
    b.goto(PAGE)
    text = b.wait_for("document.body && document.body.innerText.includes('token') && document.body.innerText")
    if text is None:
        print(b.eval("location.href + ' ' + document.documentElement.outerHTML.slice(0, 600)"))
    check(text is not None and "needs the server's token" in text, "without the token the page refuses")
    check(b.eval("document.querySelector('#dlg-info') === null"), "and shows no dialog")
    b.goto(PAGE + "?token=wrong" + token[5:])
    check(b.wait_for("document.body && document.body.innerText.includes('needs the server')") is not None,
          "a wrong token is refused")

    # With the token: the address bar loses it for a cookie, the counters show.
    b.goto(PAGE + "?token=" + token)
    check(b.wait_for("document.querySelector('#c100') !== null") is not None, "with the token the status dialog shows")
    check(b.eval("location.href") == PAGE, "the token leaves the address bar")
    check(b.eval("document.cookie") == "", "the token's cookie is not readable by scripts")
    null_calls = int(os.environ.get("ZR_NULL_CALLS", "0"))
    v = b.wait_for("(v => v >= %d ? v : 0)(parseInt(document.querySelector('#c100').textContent))" % null_calls, 20)
    check(v is not None and v >= null_calls, "Null counter shows the client's %d calls (%s)" % (null_calls, v))
    labels = b.eval("Array.from(document.querySelectorAll('#dlg-info td:first-child')).map(e => e.textContent)")
    check("GetAttr:" in labels and "Cache Hits:" in labels and "UShAll:" in labels, "counter labels shown")
    check(b.eval("document.querySelector('#dlg-info .caption').textContent") ==
          "NFS Veltrano Server for Windows NT - Server Status", "status dialog caption")

    # Refresh: the counters follow calls made since.
    before = int(b.eval("document.querySelector('#c100').textContent"))
    subprocess.run(os.environ["ZR_MORE_CALLS"], shell=True, check=False, timeout=60)
    b.eval("document.querySelector('#b-info-300').click()")
    v = b.wait_for("(v => v > %d ? v : 0)(parseInt(document.querySelector('#c100').textContent))" % before, 20)
    check(v is not None and v > before, "Refresh shows the new calls (%d -> %s)" % (before, v))
    mounts = int(b.eval("document.querySelector('#c118').textContent"))
    lookups = int(b.eval("document.querySelector('#c101').textContent")) + \
        int(b.eval("document.querySelector('#c116').textContent"))
    check(mounts >= 1 and lookups >= 1, "a real client's mount and calls are counted (Mount %d, GetAttr+ReadDir %d)"
          % (mounts, lookups))

    # Exports: the list dialog opens and disables the status dialog.
    b.eval("document.querySelector('#b-info-301').click()")
    lines = b.wait_for("document.querySelector('#list-exports') && "
                       "Array.from(document.querySelectorAll('#list-exports li')).map(e => e.textContent)")
    check(lines is not None and "c:\\pub\t-ro" in lines, "Exports lists c:\\pub -ro (%s)" % lines)
    check(b.eval("document.querySelector('#b-info-301').disabled"), "the status dialog is disabled meanwhile")
    check(b.eval("document.querySelectorAll('#list-exports b, #list-exports img, #list-exports script').length") == 0,
          "host names reach the page as text, not markup")
    check(b.eval("document.querySelector('#list-exports').textContent.includes('<b>bold</b>')"),
          "a host name with markup shows literally")

    # Reload after a change of the exports file.
    with open(EXPORTS, "a") as f:
        f.write("c:\\later\n")
    b.eval("document.querySelector('#b-exports-102').click()")
    boxes = b.wait_for("document.querySelector('#boxes') && document.querySelector('#boxes').innerText")
    check(boxes is not None and "Exports reloaded" in boxes, "Reload tells Exports reloaded")
    lines = b.eval("Array.from(document.querySelectorAll('#list-exports li')).map(e => e.textContent)")
    check(any(l.startswith("c:\\later\t") for l in lines), "the reloaded list shows c:\\later")

    # Context help of Reload, then Close: the status dialog is enabled again.
    b.eval("document.querySelector('#h-exports-102').click()")
    helptext = b.wait_for("document.querySelector('#help') && document.querySelector('#help').innerText")
    check(helptext is not None and "Reload" in helptext, "context help of Reload")
    b.eval("document.querySelector('#help-all').click()")
    check(b.wait_for("document.querySelector('#help-contents') && document.querySelector('#help-2001') && "
                     "location.hash == '#2001'") is not None, "the help pages: contents and every topic")
    b.goto(PAGE)
    b.wait_for("document.querySelector('#b-exports-2')")
    b.eval("document.querySelector('#b-exports-2').click()")
    check(b.wait_for("document.querySelector('#dlg-info') && document.querySelector('#dlg-exports') === null && "
                     "!document.querySelector('#b-info-301').disabled") is not None,
          "Close ends the EXPORTS dialog and enables the status dialog")

    # The refresh bar: one line up from 2 is 3; the thumb to 10.
    b.eval("document.querySelector('#sb-250-0').click()")
    check(b.wait_for("document.querySelector('#c126') && document.querySelector('#c126').textContent == '3'")
          is not None, "refresh bar line up: 3")
    b.eval("document.querySelector('#range-250').value = 10; document.querySelector('#sb-250-set').click()")
    check(b.wait_for("document.querySelector('#c126') && document.querySelector('#c126').textContent == '10'")
          is not None, "refresh bar thumb: 10")
    check(b.eval("document.querySelector('meta[http-equiv=refresh]').content") == "10",
          "the page refreshes every 10 seconds")
    check(b.eval("document.querySelector('#plot polyline') !== null"), "the requests-per-second plot is drawn")
    # Lines per program on a time axis: the client's NFS and MOUNT calls
    # each have a line; the axis has a tick a minute, each its UTC time.
    lines = b.eval("Array.from(document.querySelectorAll('#plot polyline')).map(e => e.getAttribute('class'))")
    check(lines is not None and "line-nfs" in lines and "line-mount" in lines,
          "the rates plot has a line per program (%s)" % lines)
    ticks = b.eval("Array.from(document.querySelectorAll('#plot .x-label')).map(e => e.textContent)")
    check(ticks is not None and len(ticks) == 6 and all(len(t) == 8 and t[2] == ':' for t in ticks),
          "the time axis has a tick a minute with its time (%s)" % ticks)
    # The times of the calls in a second plot.
    lat = b.eval("Array.from(document.querySelectorAll('#latency-plot polyline')).map(e => e.getAttribute('class'))")
    check(lat is not None and "line-nfs" in lat, "the latency plot has the NFS line (%s)" % lat)
    check(b.eval("document.querySelector('#latency-plot .y-label').textContent.endsWith(' ms')"),
          "the latency plot's axis is in milliseconds")

    # The whole page, the plots below the dialogs included.
    height = b.eval("document.documentElement.scrollHeight") or 900
    b.call("Emulation.setDeviceMetricsOverride", width=1280, height=min(int(height), 4000), deviceScaleFactor=1,
           mobile=False)
    shot = b.call("Page.captureScreenshot", format="png")
    import base64
    with open(SHOT, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    check(os.path.getsize(SHOT) > 1000, "screenshot saved in " + SHOT)
finally:
    b.close()
sys.exit(1 if failures else 0)
