// The page bridge: the script the UI server serves with the page. It gives the
// front end invoke, callback registration, file-URL conversion and event
// delivery over the server's routes (all under the launch's prefix, each call
// with the page's secret), keeps the event stream open with a growing pause
// between attempts and restores its subscriptions on every new stream, hands
// web links with target "_blank" to "plugin:shell|open", reports the page
// once its first content is painted, and in a browser shows the file dialogs as an in-page path prompt.
#include "vx/ui/ui_server.h"

#include <string>

namespace vx::app::ui {

namespace {

// Fills two marks in a fixed script and returns it; the rest happens in the page that runs it.
// There invoke sends a command through post and send, and its promise gives the parsed reply or
// rejects with the error text. What the server pushes comes the other way: keepStream holds the
// event stream, readStream cuts it into records, deliver parses them and run finds the callback by
// the number transformCallback gave out. The callbacks, channels and listeners tables join the two
// directions, and the last two are sent again whenever a stream opens.
constexpr std::string_view kBridge = R"JS((() => {
  "use strict";
  if (window.__VEXLUME__) return;
  const IN_WINDOW = @IN_WINDOW@;
  const PREFIX = "@PREFIX@";
  const PAGE_HEADER = "X-Vexlume-Page";
  const pageMeta = document.querySelector('meta[name="vexlume-page"]');
  const PAGE = pageMeta ? pageMeta.getAttribute("content") : "";
  const callbacks = new Map();
  const channels = new Set();
  const listeners = new Map();  // eventId -> { event, handler }: restored on every new stream
  let streamTask = null;

  // Small writes outlive the page (keepalive), so a setting written just
  // before the window closes still arrives; the browser refuses keepalive
  // bodies beyond 64 KiB in flight, so larger ones go as plain requests, and
  // the event stream (GET) never outlives its page.
  const KEEPALIVE_BUDGET = 60000;
  let keepaliveBytes = 0;
  function send(path, method, body) {
    const headers = { [PAGE_HEADER]: PAGE };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const text = body === undefined ? undefined : JSON.stringify(body);
    const size = text === undefined ? 0 : new Blob([text]).size;
    const keepalive = method !== "GET" && keepaliveBytes + size <= KEEPALIVE_BUDGET;
    if (keepalive) keepaliveBytes += size;
    const sent = fetch(PREFIX + path, { method, credentials: "same-origin", cache: "no-store", headers,
      body: text, keepalive });
    if (keepalive) sent.then(() => { keepaliveBytes -= size; }, () => { keepaliveBytes -= size; });
    return sent;
  }
  function freshId() {
    const a = new Uint32Array(1);
    do { crypto.getRandomValues(a); } while (a[0] === 0 || callbacks.has(a[0]));
    return a[0];
  }
  function transformCallback(cb, once = false) {
    const id = freshId();
    callbacks.set(id, { cb, once: !!once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
    if (channels.delete(id)) send("/__vexlume__/channels/" + id, "DELETE").catch(() => {});
  }
  function run(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.cb(data); } catch (e) { console.error(e); }
  }
  function deliver(text) {
    let msg;
    try { msg = JSON.parse(text); } catch (e) { return; }
    if (msg.channel) run(msg.handler, msg.payload);
    else run(msg.handler, { event: msg.event, id: msg.id, payload: msg.payload });
  }

  // ---- the event stream: read with fetch (it carries the page header),
  // opened again after any end with a pause that doubles up to 10 s ----
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  async function readStream(body) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let pending = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      pending += decoder.decode(value, { stream: true });
      for (let end; (end = pending.indexOf("\n\n")) >= 0;) {
        const record = pending.slice(0, end);
        pending = pending.slice(end + 2);
        for (const line of record.split("\n")) if (line.startsWith("data: ")) deliver(line.slice(6));
      }
    }
  }
  function restoreSubscriptions() {
    const body = { listeners: [], channels: [...channels] };
    for (const [eventId, l] of listeners) body.listeners.push({ event: l.event, handler: l.handler, eventId });
    if (body.listeners.length || body.channels.length)
      send("/__vexlume__/subscriptions", "POST", body).catch(() => {});
  }
  async function keepStream() {
    let delay = 250;
    for (;;) {
      try {
        const r = await send("/__vexlume__/events", "GET");
        if (r.ok && r.body) {
          delay = 250;
          restoreSubscriptions();
          await readStream(r.body);
        }
      } catch (e) { /* closed or refused: try again after the pause */ }
      await pause(delay + Math.random() * delay / 2);
      delay = Math.min(delay * 2, 10000);
    }
  }
  function ensureStream() {
    if (!streamTask) streamTask = keepStream();
  }
  function noteChannels(value) {
    if (typeof value === "string") {
      const m = /^__CHANNEL__:(\d+)$/.exec(value);
      if (m) { channels.add(Number(m[1])); ensureStream(); }
    } else if (value && typeof value === "object") {
      for (const v of Object.values(value)) noteChannels(v);
    }
  }
  async function post(cmd, args) {
    const r = await send("/invoke/" + encodeURIComponent(cmd), "POST", args === undefined ? {} : args);
    const text = await r.text();
    let value = null;
    try { value = text ? JSON.parse(text) : null; } catch (e) { value = text; }
    if (r.ok) return value;
    throw (typeof value === "string" ? value : (text || String(r.status)));
  }

  // ---- the in-page path prompt (browser only) ----
  function extensionOf(path) {
    const name = path.split(/[\\/]/).pop() || "";
    const dot = name.lastIndexOf(".");
    return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
  }
  function promptPath(kind, options) {
    options = options || {};
    const multiple = kind === "open" && options.multiple === true;
    const directory = kind === "open" && options.directory === true;
    const filters = Array.isArray(options.filters) ? options.filters : [];
    const allowed = new Set();
    let any = filters.length === 0 || directory;
    for (const f of filters) for (const e of (f.extensions || [])) {
      if (e === "*") any = true; else allowed.add(String(e).toLowerCase());
    }
    return new Promise((resolve) => {
      const overlay = document.createElement("div");
      overlay.setAttribute("data-vexlume-dialog", kind);
      overlay.setAttribute("role", "dialog");
      overlay.setAttribute("aria-modal", "true");
      Object.assign(overlay.style, { position: "fixed", inset: "0", zIndex: "2147483647", display: "flex",
        alignItems: "center", justifyContent: "center", background: "rgba(0,0,0,0.45)" });
      const form = document.createElement("form");
      Object.assign(form.style, { background: "#20232a", color: "#eee", padding: "16px", borderRadius: "8px",
        minWidth: "420px", font: "14px sans-serif", display: "flex", flexDirection: "column", gap: "8px" });
      const title = document.createElement("div");
      title.setAttribute("data-role", "title");
      title.textContent = options.title || (kind === "save" ? "保存文件" : directory ? "选择文件夹" : "选择文件");
      const filterLine = document.createElement("div");
      filterLine.setAttribute("data-role", "filters");
      filterLine.style.opacity = "0.8";
      filterLine.textContent = filters.map((f) => f.name + " (" + (f.extensions || []).join(", ") + ")").join("; ");
      const input = document.createElement(multiple ? "textarea" : "input");
      input.setAttribute("name", "path");
      input.setAttribute("data-role", "path");
      input.setAttribute("placeholder", multiple ? "每行一个路径" : "路径");
      if (options.defaultPath) input.value = String(options.defaultPath);
      const error = document.createElement("div");
      error.setAttribute("data-role", "error");
      error.style.color = "#f77";
      const buttons = document.createElement("div");
      Object.assign(buttons.style, { display: "flex", gap: "8px", justifyContent: "flex-end" });
      const ok = document.createElement("button");
      ok.type = "submit"; ok.textContent = "确定"; ok.setAttribute("data-action", "ok");
      const cancel = document.createElement("button");
      cancel.type = "button"; cancel.textContent = "取消"; cancel.setAttribute("data-action", "cancel");
      buttons.append(cancel, ok);
      form.append(title, filterLine, input, error, buttons);
      overlay.append(form);
      // The dialog keeps the keyboard while it is open: Tab and Shift+Tab go
      // round its box and buttons, Escape closes it wherever focus is, no key
      // reaches the page's own shortcuts, and focus goes back where it was.
      const before = document.activeElement;
      const stops = [input, cancel, ok];
      const keys = (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          done(null);
        } else if (e.key === "Tab") {
          e.preventDefault();
          const at = stops.indexOf(document.activeElement);
          const next = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) : (at + (e.shiftKey ? stops.length - 1 : 1)) % stops.length;
          stops[next].focus();
        }
        e.stopPropagation();
      };
      const keepFocus = (e) => { if (!overlay.contains(e.target)) input.focus(); };
      const done = (value) => {
        document.removeEventListener("keydown", keys, true);
        document.removeEventListener("focusin", keepFocus, true);
        overlay.remove();
        if (before instanceof HTMLElement && before.isConnected) before.focus();
        resolve(value);
      };
      cancel.addEventListener("click", () => done(null));
      document.addEventListener("keydown", keys, true);
      document.addEventListener("focusin", keepFocus, true);
      form.addEventListener("submit", (e) => {
        e.preventDefault();
        const paths = (multiple ? input.value.split(/\r?\n/) : [input.value]).map((p) => p.trim()).filter(Boolean);
        if (paths.length === 0) { error.textContent = "请输入路径"; return; }
        const bad = any ? undefined : paths.find((p) => !allowed.has(extensionOf(p)));
        if (bad !== undefined) {
          error.textContent = "文件类型不符合：" + bad + "（应为 " + [...allowed].map((e) => "." + e).join("、") + "）";
          return;
        }
        done(multiple ? paths : paths[0]);
      });
      document.body.append(overlay);
      input.focus();
    });
  }

  function invoke(cmd, args, options) {
    void options;
    if (!IN_WINDOW && (cmd === "plugin:dialog|open" || cmd === "plugin:dialog|save"))
      return promptPath(cmd === "plugin:dialog|save" ? "save" : "open", args && args.options);
    noteChannels(args);
    if (cmd === "plugin:event|listen") {
      ensureStream();
      return post(cmd, args).then((eventId) => {
        listeners.set(eventId, { event: args.event, handler: args.handler });
        return eventId;
      });
    }
    if (cmd === "plugin:event|unlisten" && args) listeners.delete(args.eventId);
    return post(cmd, args);
  }
  function convertFileSrc(path, protocol = "asset") {
    return location.origin + PREFIX + "/" + protocol + "/" + encodeURIComponent(path);
  }

  // Web, mail and telephone links that open a new window go to the system.
  document.addEventListener("click", (e) => {
    const link = e.target instanceof Element ? e.target.closest("a") : null;
    if (!link) return;
    const href = link.href;
    if (href && /^(https?:\/\/|mailto:|tel:)/.test(href) && link.target === "_blank") {
      e.preventDefault();
      invoke("plugin:shell|open", { path: href }).catch(() => {});
    }
  });

  // The page is reported once its first content is on screen: the engine's
  // first-contentful-paint entry where it keeps paint timing, else the frame
  // after the first one drawn with something in the page's body. The parsed
  // document alone is not that: the application draws after it.
  let reported = false;
  function reportReady() {
    if (reported) return;
    reported = true;
    send("/__vexlume__/ready", "POST", { title: document.title }).catch(() => {});
  }
  const paintTiming = typeof PerformanceObserver === "function" &&
    (PerformanceObserver.supportedEntryTypes || []).includes("paint");
  if (paintTiming) {
    const observer = new PerformanceObserver((list) => {
      if (!list.getEntriesByName("first-contentful-paint").length) return;
      observer.disconnect();
      reportReady();
    });
    observer.observe({ type: "paint", buffered: true });
  } else {
    const drawn = () => {
      if (document.body && document.body.textContent.trim()) requestAnimationFrame(() => setTimeout(reportReady, 0));
      else requestAnimationFrame(drawn);
    };
    requestAnimationFrame(drawn);
  }

  Object.defineProperty(window, "__VEXLUME__", { value: Object.freeze({
    invoke, transformCallback, unregisterCallback, convertFileSrc,
    inWindow: IN_WINDOW,
  }) });
})();
)JS";

}  // namespace

// With in_window true the dialog commands are posted to the server like others; with false the
// page answers them itself through promptPath. The page can read the choice as inWindow. The
// prefix is put between the double quotes of a script string as it stands, so it must hold no
// quote, backslash or line break. The script's own paths begin with a slash, so "/abc" gives
// "/abc/invoke/..." and a prefix ending in a slash would double it.
std::string bridge_script(bool in_window, std::string_view prefix) {
    // A copy, because the marks are replaced in place and kBridge must keep them for the next
    // call.
    std::string s(kBridge);
    // The first mark stands without quotes and becomes a script boolean, the second sits inside a
    // string. Each occurs once in the script, and replace fills the first hit only, so a second
    // use of a mark would reach the page unfilled. If a mark is taken out of the script, find
    // gives npos and replace throws std::out_of_range, so this list and the script must change
    // together.
    for (auto [mark, value] : {std::pair<std::string_view, std::string_view>{"@IN_WINDOW@", in_window ? "true" : "false"},
                               {"@PREFIX@", prefix}})
        s.replace(s.find(mark), mark.size(), value);
    return s;
}

}  // namespace vx::app::ui
