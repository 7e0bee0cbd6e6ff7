// The page side of `qmh-tray --serve`: calls and events share one WebSocket to the tray
// (browsers hold at most six HTTP connections to a host, and an event stream per tab
// would use them up; sockets are not counted), and the folder picker is a chooser
// inside the page browsing the tray's /qmh/dirs. Loaded first and synchronously, so
// the page's own script finds window.qmh ready.
(function () {
  "use strict";

  var root = document.documentElement;

  var qmh = {
    shell: "serve",
    lastResize: null,
  };

  function show() {
    root.style.visibility = "";
    root.removeAttribute("data-qmh-hidden");
  }

  var events = qmhListeners();

  // The shell shows the toast's window before it hands the toast its record.
  function dispatch(event) {
    if (event && event.name === "toast:show") show();
    events.dispatch(event);
  }

  qmh.dispatch = dispatch;
  qmh.on = events.on;

  qmh.emit = function (name, data) {
    // There is no window to size here; remembered for tests.
    if (name === "ui:resize") qmh.lastResize = data === undefined ? null : data;
  };

  qmh.hide = function () {
    root.style.visibility = "hidden";
    root.setAttribute("data-qmh-hidden", "");
  };

  // ---- Calls and events: one socket ----

  var page = location.pathname === "/toast.html" ? "toast" : "main";
  var socket = null; // the open or opening one: {ws, ready, calls}
  var nextId = 1;
  var retryMs = 250;
  var retryTimer = null;

  // Opens a socket; a call waits for it to open and fails with "network" when it cannot.
  function connect() {
    clearTimeout(retryTimer);
    retryTimer = null;
    var ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/qmh/ws?page=" + page);
    var s = { ws: ws, calls: Object.create(null) };
    s.ready = new Promise(function (resolve, reject) {
      ws.onopen = function () {
        retryMs = 250;
        resolve(ws);
      };
      ws.onclose = function () {
        reject(new Error("network"));
        Object.keys(s.calls).forEach(function (id) {
          s.calls[id].reject(new Error("network"));
        });
        s.calls = Object.create(null);
        if (socket !== s) return;
        // Back again by itself when the tray returns, as an event stream would be.
        socket = null;
        retryTimer = setTimeout(connect, retryMs);
        retryMs = Math.min(retryMs * 2, 5000);
      };
    });
    s.ready.catch(function () {});
    ws.onmessage = function (e) {
      var msg;
      try {
        msg = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (!msg || typeof msg !== "object") return;
      if (typeof msg.id !== "number") return dispatch(msg);
      var call = s.calls[msg.id];
      if (!call) return;
      delete s.calls[msg.id];
      if (typeof msg.error === "string") call.reject(new Error(msg.error));
      else call.resolve(msg.result === undefined ? null : msg.result);
    };
    socket = s;
    return s;
  }

  function send(method, arg) {
    var s = socket || connect();
    return s.ready.then(function (ws) {
      return new Promise(function (resolve, reject) {
        // A closing socket drops what it is given; its close has answered the others.
        if (ws.readyState !== WebSocket.OPEN) return reject(new Error("network"));
        var id = nextId++;
        s.calls[id] = { resolve: resolve, reject: reject };
        try {
          ws.send(JSON.stringify({ id: id, method: String(method), arg: arg === undefined ? null : arg }));
        } catch (e) {
          delete s.calls[id];
          reject(new Error("network"));
        }
      });
    });
  }

  qmh.call = function (method, arg) {
    if (method === "PickFolder") return chooseFolder();
    return send(method, arg);
  };

  connect();

  // ---- The folder chooser ----

  var chooser = null; // the open one: {resolve, promise, ...}

  var STYLE =
    "#qmh-chooser-backdrop{position:fixed;inset:0;z-index:2147483000;display:flex;align-items:center;" +
    "justify-content:center;background:rgba(0,0,0,.35);font:14px system-ui,sans-serif}" +
    "#qmh-chooser{background:var(--card,#fff);color:var(--ink,#1a2233);border:1px solid var(--line,#d7deea);" +
    "border-radius:12px;box-shadow:0 10px 40px rgba(0,0,0,.25);width:min(480px,92vw);max-height:80vh;" +
    "display:flex;flex-direction:column;padding:16px;gap:10px;box-sizing:border-box}" +
    "#qmh-chooser-title{margin:0;font-size:17px}" +
    "#qmh-chooser-path{margin:0;color:var(--muted,#667085);font-size:12px;word-break:break-all}" +
    "#qmh-chooser-list{list-style:none;margin:0;padding:0;overflow:auto;flex:1;border:1px solid var(--line,#d7deea);" +
    "border-radius:8px;min-height:120px}" +
    "#qmh-chooser-list li{margin:0}" +
    "#qmh-chooser button{font:inherit;color:inherit;cursor:pointer}" +
    ".qmh-chooser-dir{display:block;width:100%;text-align:left;background:none;border:0;" +
    "border-bottom:1px solid var(--line,#d7deea);padding:8px 10px}" +
    ".qmh-chooser-dir:hover,.qmh-chooser-dir:focus{background:rgba(127,127,127,.12)}" +
    "#qmh-chooser-empty,#qmh-chooser-error{margin:0;padding:10px;color:var(--muted,#667085)}" +
    ".qmh-chooser-bar{display:flex;gap:8px;justify-content:flex-end}" +
    ".qmh-chooser-bar button,#qmh-chooser-up{border:1px solid var(--line,#d7deea);background:var(--card,#fff);" +
    "border-radius:8px;padding:6px 14px}" +
    "#qmh-chooser #qmh-chooser-choose{background:var(--blue-dark,#1F5FD0);border-color:var(--blue-dark,#1F5FD0);color:#fff}" +
    "#qmh-chooser button:disabled{opacity:.45;cursor:default}";

  function el(tag, props, text) {
    var e = document.createElement(tag);
    Object.keys(props || {}).forEach(function (k) {
      e.setAttribute(k, props[k]);
    });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function ensureStyle() {
    if (document.getElementById("qmh-chooser-style")) return;
    var s = el("style", { id: "qmh-chooser-style" });
    s.textContent = STYLE;
    (document.head || root).appendChild(s);
  }

  function chooseFolder() {
    if (chooser) return chooser.promise;
    var c = {};
    c.promise = new Promise(function (resolve) {
      c.resolve = resolve;
    });
    chooser = c;
    c.before = document.activeElement;
    ensureStyle();

    c.backdrop = el("div", { id: "qmh-chooser-backdrop" });
    c.dialog = el("div", {
      id: "qmh-chooser",
      role: "dialog",
      "aria-modal": "true",
      "aria-labelledby": "qmh-chooser-title",
    });
    var title = el("h2", { id: "qmh-chooser-title" }, "📁 Folder");
    c.path = el("p", { id: "qmh-chooser-path" }, "…");
    c.up = el("button", { type: "button", id: "qmh-chooser-up", "aria-label": "Up" }, "↑ ..");
    c.list = el("ul", { id: "qmh-chooser-list" });
    c.error = el("p", { id: "qmh-chooser-error", role: "alert" });
    c.error.hidden = true;
    var bar = el("div", { class: "qmh-chooser-bar" });
    c.cancel = el("button", { type: "button", id: "qmh-chooser-cancel", "aria-label": "Cancel" }, "✕");
    c.choose = el("button", { type: "button", id: "qmh-chooser-choose" }, "✓ OK");
    c.choose.disabled = true;
    bar.appendChild(c.cancel);
    bar.appendChild(c.choose);
    [title, c.path, c.up, c.list, c.error, bar].forEach(function (n) {
      c.dialog.appendChild(n);
    });
    c.backdrop.appendChild(c.dialog);
    (document.body || root).appendChild(c.backdrop);

    c.up.addEventListener("click", function () {
      var p = c.up.getAttribute("data-path");
      if (p) browse(c, p);
    });
    c.cancel.addEventListener("click", function () {
      finish(c, null);
    });
    c.choose.addEventListener("click", function () {
      if (c.current) finish(c, { path: c.current.path, name: c.current.name });
    });
    c.list.addEventListener("click", function (e) {
      var b = e.target.closest ? e.target.closest("button[data-path]") : null;
      if (b) browse(c, b.getAttribute("data-path"));
    });
    c.onKey = function (e) {
      if (e.key === "Escape") {
        e.preventDefault();
        finish(c, null);
      } else if (e.key === "Tab") {
        trapTab(c, e);
      }
    };
    // Focus that wanders outside (a click on the page behind) comes back.
    c.onFocus = function (e) {
      if (!c.dialog.contains(e.target)) focusFirst(c);
    };
    document.addEventListener("keydown", c.onKey, true);
    document.addEventListener("focusin", c.onFocus, true);
    c.cancel.focus();
    browse(c, "");
    return c.promise;
  }

  function focusable(c) {
    return Array.prototype.filter.call(c.dialog.querySelectorAll("button"), function (b) {
      return !b.disabled && !b.hidden;
    });
  }

  function focusFirst(c) {
    var list = focusable(c);
    if (list.length) list[0].focus();
  }

  function trapTab(c, e) {
    var list = focusable(c);
    if (!list.length) return;
    var i = list.indexOf(document.activeElement);
    var next = e.shiftKey ? (i <= 0 ? list.length - 1 : i - 1) : i < 0 || i === list.length - 1 ? 0 : i + 1;
    e.preventDefault();
    list[next].focus();
  }

  function browse(c, path) {
    var seq = (c.seq = (c.seq || 0) + 1);
    fetch("/qmh/dirs?path=" + encodeURIComponent(path), { credentials: "same-origin", cache: "no-store" })
      .then(function (res) {
        if (!res.ok) throw new Error("network");
        return res.json();
      })
      .then(
        function (answer) {
          if (seq !== c.seq || chooser !== c) return;
          if (!answer || answer.error) return showError(c, "⚠ " + ((answer && answer.error) || "network"));
          render(c, answer);
        },
        function () {
          if (seq === c.seq && chooser === c) showError(c, "⚠ network");
        }
      );
  }

  function showError(c, text) {
    c.error.textContent = text;
    c.error.hidden = false;
  }

  function render(c, listing) {
    c.current = { path: listing.path, name: listing.name };
    c.error.hidden = true;
    c.path.textContent = listing.path;
    c.path.setAttribute("data-path", listing.path);
    if (listing.parent) {
      c.up.setAttribute("data-path", listing.parent);
      c.up.disabled = false;
    } else {
      c.up.removeAttribute("data-path");
      c.up.disabled = true;
    }
    c.choose.disabled = false;
    var hadFocus = c.dialog.contains(document.activeElement) && c.list.contains(document.activeElement);
    while (c.list.firstChild) c.list.removeChild(c.list.firstChild);
    (listing.dirs || []).forEach(function (d) {
      var li = el("li");
      var b = el("button", { type: "button", class: "qmh-chooser-dir", "data-path": d.path }, "📁 " + d.name);
      li.appendChild(b);
      c.list.appendChild(li);
    });
    if (!(listing.dirs || []).length) c.list.appendChild(el("li", { id: "qmh-chooser-empty" }, "∅"));
    if (hadFocus || !c.dialog.contains(document.activeElement)) focusFirst(c);
  }

  function finish(c, value) {
    if (chooser !== c) return;
    chooser = null;
    document.removeEventListener("keydown", c.onKey, true);
    document.removeEventListener("focusin", c.onFocus, true);
    if (c.backdrop.parentNode) c.backdrop.parentNode.removeChild(c.backdrop);
    if (c.before && typeof c.before.focus === "function") c.before.focus();
    c.resolve(value);
  }

  window.qmh = qmh;
})();
