// The bridge object of the window shell, injected before the page's scripts run.
// The page reaches it only through window.CadenzaAPI (ui/api.js).
(() => {
  'use strict';
  if (window.__cadenzaBridge) return;
  const channel = window.webkit.messageHandlers.cadenza;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const bridge = Object.freeze({
    // Calls a command of the core: a promise of its JSON result, rejected with
    // the error text.
    call(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post({ kind: 'call', id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (e) {
          pending.delete(id);
          reject(String((e && e.message) || e));
        }
      });
    },
    // Calls `callback` with the payload of every event named `event`; answers a
    // function that removes the callback.
    subscribe(event, callback) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
        post({ kind: 'listen', event: name });
      }
      set.add(callback);
      return () => set.delete(callback);
    },
    // The address under which the page may load a file of the covers folder.
    fileUrl(path) {
      return 'cadenza://covers/' + encodeURIComponent(String(path));
    },
  });

  const deliver = Object.freeze({
    reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const callback of Array.from(set)) {
        try {
          callback(payload);
        } catch (e) {
          console.error('Errore in un ascoltatore di ' + name + ':', e);
        }
      }
    },
  });

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__cadenzaBridge', fixed(bridge));
  Object.defineProperty(window, '__cadenzaDeliver', fixed(deliver));
})();
