// One event stream for every tab of this browser: a browser holds only six
// connections to a host, and a stream per tab would take them all. Each tab talks to
// this worker through its port; the worker hands on every event and what became of the
// stream.
"use strict";

const ports = new Set();
let source = null;
let state = "connecting";
let hello = null;  // the last greeting, for a tab that joins later

function send(message) {
  for (const p of ports) {
    try { p.postMessage(message); } catch (e) { ports.delete(p); }
  }
}

function open() {
  source = new EventSource("/events");
  const pass = (type) => (ev) => {
    if (type === "hello") { state = "open"; hello = ev.data; }
    send({ type, data: ev.data });
  };
  for (const type of ["hello", "round", "tick", "resync", "alarm"]) source.addEventListener(type, pass(type));
  source.onerror = () => {
    state = "lost";
    send({ type: "lost" });
  };
}

self.onconnect = (ev) => {
  const port = ev.ports[0];
  ports.add(port);
  port.onmessage = (m) => {
    if (m.data === "bye") ports.delete(port);
  };
  port.start();
  if (!source) open();
  else if (state === "open" && hello) port.postMessage({ type: "hello", data: hello, joined: true });
  else if (state === "lost") port.postMessage({ type: "lost" });
};
