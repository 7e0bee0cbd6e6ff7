// The page's event listeners, the same in every shell: built in front of each shell's
// page-side runtime into the one script the pages load.
function qmhListeners() {
  "use strict";
  var listeners = Object.create(null);
  return {
    dispatch: function (event) {
      if (!event || typeof event.name !== "string") return;
      var fns = (listeners[event.name] || []).slice();
      var ev = { name: event.name, data: event.data === undefined ? null : event.data };
      fns.forEach(function (fn) {
        try {
          fn(ev);
        } catch (e) {
          // One failing listener must not keep the event from the others.
          setTimeout(function () {
            throw e;
          });
        }
      });
    },
    on: function (name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
      return function () {
        var list = listeners[name] || [];
        var i = list.indexOf(fn);
        if (i >= 0) list.splice(i, 1);
      };
    },
  };
}
