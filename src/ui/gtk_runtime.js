// The page side of the desktop windows (GTK, WebKitGTK): calls and the page's own
// window operations go to the shell through the "qmh" script message handler, whose
// reply settles the call; events come in through qmh.dispatch, which the shell runs in
// the page. Loaded first and synchronously, so the page's own script finds window.qmh
// ready.
(function () {
  "use strict";

  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qmh;

  var qmh = { shell: "gtk" };

  // One message to the shell; resolves with its reply, a JSON text.
  function post(message) {
    if (!handler) return Promise.reject(new Error("network"));
    try {
      return Promise.resolve(handler.postMessage(JSON.stringify(message)));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  var events = qmhListeners();
  qmh.dispatch = events.dispatch;
  qmh.on = events.on;

  qmh.call = function (method, arg) {
    return post({ op: "call", method: String(method), arg: arg === undefined ? null : arg }).then(
      function (text) {
        var answer;
        try {
          answer = JSON.parse(text);
        } catch (e) {
          throw new Error("network");
        }
        if (answer && typeof answer.error === "string") throw new Error(answer.error);
        return answer && answer.result !== undefined ? answer.result : null;
      },
      function () {
        throw new Error("network");
      }
    );
  };

  qmh.emit = function (name, data) {
    post({ op: "emit", name: String(name), data: data === undefined ? null : data }).catch(function () {});
  };

  qmh.hide = function () {
    post({ op: "hide" }).catch(function () {});
  };

  window.qmh = qmh;
})();
