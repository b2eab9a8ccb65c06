// The bridge object of the window shell, injected before the page's scripts run.
// The page reaches it only through window.CadenzaAPI (ui/api.js).
(() => {
  'use strict';
  if (window.__cadenzaBridge) return;
  const channel = window.webkit.messageHandlers.cadenza;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  const closers = new Set();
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
    // Calls `callback` when the window is about to close; a promise it answers
    // is waited for, briefly. Answers a function that removes the callback.
    beforeClose(callback) {
      closers.add(callback);
      return () => closers.delete(callback);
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
    // The window is closing: settles when every callback has finished.
    closing() {
      const runs = Array.from(closers, (callback) => {
        try {
          return Promise.resolve(callback());
        } catch (e) {
          return Promise.reject(e);
        }
      });
      return Promise.allSettled(runs).then(() => null);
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
