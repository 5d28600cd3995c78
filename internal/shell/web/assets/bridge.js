// The page's side of the loopback bridge.
//
//   App.SaveConfig().then(...).catch((text) => ...)   // any bound method, arguments by position
//   const off = EventsOn('backup:status', (payload) => ...);
//   EventsOff('backup:status');
//
// A call resolves with the method's result (null when it has none) and rejects with the error's
// text. The token comes from a script the desktop window injects (window.__BRENNIX_TOKEN__) or
// from the address's fragment (#token=...), which is then taken out of the address.
(function () {
  'use strict';

  var TOKEN_KEY = 'brennix.token';

  function readToken() {
    if (typeof window.__BRENNIX_TOKEN__ === 'string' && window.__BRENNIX_TOKEN__) {
      return window.__BRENNIX_TOKEN__;
    }
    var m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(window.location.hash || '');
    if (m) {
      try {
        window.sessionStorage.setItem(TOKEN_KEY, m[1]);
      } catch (e) { /* storage unavailable: the token lives for this page only */ }
      window.history.replaceState(null, '', window.location.pathname + window.location.search);
      return m[1];
    }
    try {
      return window.sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  }

  var token = readToken();

  function call(method, args) {
    return fetch('/api/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Brennix-Token': token },
      body: JSON.stringify({ method: method, args: args }),
      cache: 'no-store',
      credentials: 'omit',
    }).then(
      function (res) {
        return res.json().then(
          function (body) {
            if (body && body.ok) return body.result === undefined ? null : body.result;
            throw String(body && body.error ? body.error : 'HTTP ' + res.status);
          },
          function () {
            throw 'HTTP ' + res.status;
          });
      },
      function (err) {
        throw String(err && err.message ? err.message : err);
      });
  }

  // App.<Method>(...) for every bound method.
  var app = new Proxy({}, {
    get: function (target, name) {
      // Not a thenable, and no symbols: only method names reach the program.
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () {
        return call(name, Array.prototype.slice.call(arguments));
      };
    },
  });

  // ---- Events ----
  var listeners = {};  // name -> [callback]
  var started = false;

  function dispatch(name, data) {
    var list = listeners[name];
    if (!list) return;
    var payload;
    try {
      payload = JSON.parse(data);
    } catch (e) {
      return;
    }
    list.slice().forEach(function (cb) {
      try {
        cb(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }

  // Reads one stream of server-sent events; opens another when it ends.
  function listen() {
    var decoder = new TextDecoder();
    var buffer = '';
    fetch('/api/events', {
      headers: { 'X-Brennix-Token': token },
      cache: 'no-store',
      credentials: 'omit',
    }).then(function (res) {
      if (!res.ok || !res.body) throw new Error('HTTP ' + res.status);
      var reader = res.body.getReader();
      function pump() {
        return reader.read().then(function (chunk) {
          if (chunk.done) return;
          buffer += decoder.decode(chunk.value, { stream: true });
          var end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            var frame = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            var name = '', data = [];
            frame.split('\n').forEach(function (line) {
              if (line.indexOf('event: ') === 0) name = line.slice(7);
              else if (line.indexOf('data: ') === 0) data.push(line.slice(6));
            });
            if (name) dispatch(name, data.join('\n'));
          }
          return pump();
        });
      }
      return pump();
    }).catch(function () { /* reconnect below */ }).then(function () {
      window.setTimeout(listen, 1000);
    });
  }

  function EventsOn(name, callback) {
    (listeners[name] = listeners[name] || []).push(callback);
    if (!started) {
      started = true;
      listen();
    }
    return function () {
      var list = listeners[name] || [];
      var i = list.indexOf(callback);
      if (i >= 0) list.splice(i, 1);
    };
  }

  function EventsOff(name) {
    for (var i = 0; i < arguments.length; i++) delete listeners[arguments[i]];
  }

  window.App = app;
  window.EventsOn = EventsOn;
  window.EventsOff = EventsOff;
})();
