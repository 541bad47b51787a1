/*
 * Holds the inspector's web page, with markup, style and script in one string, and fills in the
 * token when the page is asked for. In the browser the script opens the event feed, and each time
 * the feed opens it loads the list of exchanges and lays the events that came meanwhile on top.
 * The exchanges sit in a map by id, from which render() draws the filtered rows; choosing a row
 * fetches that exchange in full for the side pane. Replay and Clear send the token back in a
 * header, and the emptied store reaches the page as an event of the feed.
 */
#include "inspect/page.h"

namespace vexlin {
namespace {

// Stands in the content of the page's vexlin-token meta tag, which the script reads once at its
// start. The mark must be in kPage exactly as written here, and once: of two marks only the first
// would be filled. The script sends the value in X-Vexlin-Token with its POST and DELETE, and
// InspectorApi::handle() compares it with its own token; without the right value both get 403. The
// script's GET requests go without it, and the feed could not carry it anyway, as EventSource lets
// a page set no request headers.
constexpr std::string_view kTokenMark = "@TOKEN@";

// The raw string ends at its closing delimiter, so that sequence must not appear inside the page.
// Recorded text enters the document through textContent, text nodes or plain properties, so markup
// in a path, header or body is shown and not run; new fields need the same. later() asks for a
// frame and a 250 ms timer, because a hidden tab may get no frames. apply() trims the map to 500
// by dropping the lowest ids: with 501 kept, slice(0, 1) removes one. A load() overtaken by a
// newer one finds another array in loading and gives up.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<meta name="vexlin-token" content="@TOKEN@">
<title>vexlin inspector</title>
<style>
*{box-sizing:border-box}
body{margin:0;font:13px/1.4 system-ui,sans-serif;color:#1d2330;background:#f4f5f7;height:100vh;display:flex;flex-direction:column}
header{display:flex;gap:8px;align-items:center;padding:8px 12px;background:#1d2330;color:#fff;flex-wrap:wrap}
header h1{font-size:15px;margin:0 12px 0 0;font-weight:600}
header input,header select,header button{font:inherit;padding:3px 6px;border-radius:4px;border:1px solid #8890a0}
header button{cursor:pointer}
#live{margin-left:auto;font-size:12px;color:#9fe3a8}
#live.off{color:#f3b36b}
main{flex:1;display:flex;min-height:0}
#list{flex:1 1 58%;overflow:auto;background:#fff;border-right:1px solid #d5d8de}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:4px 6px;border-bottom:1px solid #eceef1;white-space:nowrap}
th{position:sticky;top:0;background:#fafbfc;font-weight:600;font-size:12px;color:#555d6e}
td.path{max-width:200px;overflow:hidden;text-overflow:ellipsis;font-family:ui-monospace,monospace}
td.num{text-align:right;font-variant-numeric:tabular-nums}
td.tunnel{max-width:120px;overflow:hidden;text-overflow:ellipsis}
tr{cursor:pointer}
tr:hover{background:#f2f6ff}
tr.sel{background:#dfe9ff}
.s2{color:#1f7a32}.s3{color:#3557b7}.s4{color:#b36200}.s5{color:#c0262d}
.tag{display:inline-block;font-size:11px;padding:0 5px;border-radius:8px;background:#e6e8ec;color:#444c5a;margin-left:4px}
.tag.replay{background:#e4dcff;color:#4b2aa8}
#detail{flex:1 1 42%;overflow:auto;padding:12px 16px}
#detail h2{font-size:14px;margin:0 0 8px;word-break:break-all;font-family:ui-monospace,monospace}
#detail h3{font-size:12px;margin:14px 0 4px;color:#555d6e;text-transform:uppercase;letter-spacing:.04em}
pre{margin:0;padding:8px;background:#fff;border:1px solid #dfe2e7;border-radius:4px;white-space:pre-wrap;word-break:break-all;font:12px/1.45 ui-monospace,monospace}
.note{color:#6b7385;font-size:12px;margin:4px 0}
.err{color:#c0262d}
#empty{padding:24px;color:#6b7385}
</style>
</head>
<body>
<header>
<h1>vexlin inspector</h1>
<select id="ftunnel" aria-label="filter by tunnel"><option value="">any tunnel</option></select>
<input id="fpath" placeholder="filter path" aria-label="filter by path">
<select id="fmethod" aria-label="filter by method"><option value="">any method</option><option>GET</option><option>POST</option><option>PUT</option><option>PATCH</option><option>DELETE</option><option>HEAD</option><option>OPTIONS</option></select>
<select id="fstatus" aria-label="filter by status"><option value="">any status</option><option value="2">2xx</option><option value="3">3xx</option><option value="4">4xx</option><option value="5">5xx</option><option value="0">no status</option></select>
<button id="clear" type="button">Clear</button>
<span id="live" class="off">connecting</span>
</header>
<main>
<div id="list"><table><thead><tr><th>Time</th><th>Tunnel</th><th>Method</th><th>Path</th><th>Status</th><th>Duration</th><th>Request</th><th>Response</th></tr></thead><tbody id="rows"></tbody></table><div id="empty" hidden></div></div>
<section id="detail"><p class="note">Select a request to see it in full.</p></section>
</main>
<script>
"use strict";
const token = document.querySelector('meta[name="vexlin-token"]').content;
const kept = new Map();
let selected = 0;
let pending = false;
// Nothing is drawn in the list, rows or the note that there are none, before the first list has
// come and the events that came meanwhile are applied to it.
let loaded = false;
const tunnels = new Set();  // the names offered by the tunnel filter
const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = String(text);
  return e;
}
function size(n) {
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KiB";
  return (n / 1048576).toFixed(1) + " MiB";
}
function clock(ms) {
  const d = new Date(ms);
  const p = (n, w) => String(n).padStart(w || 2, "0");
  return p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds()) + "." + p(d.getMilliseconds(), 3);
}
function duration(x) {
  if (x.state === "pending") return "…";
  return (x.durationUs / 1000).toFixed(1) + " ms";
}
function matches(x) {
  const path = $("fpath").value, method = $("fmethod").value, status = $("fstatus").value;
  // A tunnel's option holds "=" and its name, so that a tunnel without a name can be chosen too.
  const tunnel = $("ftunnel").value;
  if (tunnel && x.tunnel !== tunnel.slice(1)) return false;
  if (path && !x.path.includes(path)) return false;
  if (method && x.method !== method) return false;
  if (status === "0") return x.status === 0;
  if (status && String(x.status).charAt(0) !== status) return false;
  return true;
}
function statusCell(x) {
  const td = el("td", x.status ? "s" + String(x.status).charAt(0) : "");
  td.appendChild(document.createTextNode(x.status ? String(x.status) : ""));
  if (x.state !== "complete") td.appendChild(el("span", "tag", x.state));
  if (x.replayOf) td.appendChild(el("span", "tag replay", "replay"));
  return td;
}
function row(x) {
  const tr = el("tr");
  tr.dataset.id = x.id;
  if (x.id === selected) tr.className = "sel";
  tr.appendChild(el("td", "num", clock(x.time)));
  tr.appendChild(el("td", "tunnel", x.tunnel || "—"));
  tr.appendChild(el("td", "method", x.method || "—"));
  const path = el("td", "path", x.path || x.error);
  path.title = x.path;
  tr.appendChild(path);
  tr.appendChild(statusCell(x));
  tr.appendChild(el("td", "num", duration(x)));
  tr.appendChild(el("td", "num", size(x.requestSize)));
  tr.appendChild(el("td", "num", size(x.responseSize)));
  tr.addEventListener("click", () => select(x.id));
  return tr;
}
function offerTunnels() {
  const menu = $("ftunnel");
  for (const x of kept.values()) {
    if (tunnels.has(x.tunnel)) continue;
    tunnels.add(x.tunnel);
    const option = el("option", "", x.tunnel || "(no name)");
    option.value = "=" + x.tunnel;
    let at = 1;  // in order of name, after "any tunnel"
    while (at < menu.options.length && menu.options[at].value < option.value) at++;
    menu.add(option, at);
  }
}
// The rows and the note come from the same list, so the note shows exactly when no row does.
function render() {
  pending = false;
  if (!loaded) return;
  offerTunnels();
  const list = [...kept.values()].sort((a, b) => b.id - a.id).filter(matches);
  $("rows").replaceChildren(...list.map(row));
  const empty = $("empty");
  empty.textContent = kept.size ? "No requests match the filters." : "No requests yet. They appear here as they reach the local service.";
  empty.hidden = list.length > 0;
}
function later() {
  if (!pending) { pending = true; requestAnimationFrame(render); setTimeout(render, 250); }
}
// One event of the feed: an exchange's summary, or null when every exchange was forgotten.
function apply(x) {
  if (x === null) { kept.clear(); unselect(); return; }
  kept.set(x.id, x);
  if (kept.size > 500) {
    const ids = [...kept.keys()].sort((a, b) => a - b);
    for (const id of ids.slice(0, kept.size - 500)) kept.delete(id);
  }
}
// Events that come while the list is on its way wait for it and are applied on top of it, so
// that a list made before them does not undo them and nothing is drawn from half of the state.
let loading = null;
function change(x) {
  if (loading) { loading.push(x); return; }
  apply(x);
  later();
  if (x && x.id === selected) showDetail(x.id);
}
async function load() {
  const mine = (loading = []);
  let list = null;
  try {
    const answer = await fetch("/api/exchanges");
    if (answer.ok) list = await answer.json();
  } catch (e) {}
  if (loading !== mine) return;  // a later load is on its way
  if (!list) { setTimeout(load, 1000); return; }
  loading = null;
  kept.clear();
  for (const x of list) kept.set(x.id, x);
  for (const x of mine) apply(x);
  loaded = true;
  render();
  if (selected) showDetail(selected);
}

function header(headers, name) {
  for (const [k, v] of headers) if (k.toLowerCase() === name) return v;
  return "";
}
function hexPreview(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) {
    const part = bytes.slice(i, i + 16);
    const hex = [...part].map((c) => c.charCodeAt(0).toString(16).padStart(2, "0")).join(" ");
    const text = [...part].map((c) => { const b = c.charCodeAt(0); return b >= 32 && b < 127 ? c : "."; }).join("");
    lines.push(i.toString(16).padStart(8, "0") + "  " + hex.padEnd(48) + "  " + text);
  }
  return lines.join("\n");
}
function bodyView(m) {
  const box = el("div");
  if (m.size === 0) { box.appendChild(el("p", "note", "No body.")); return box; }
  let note = size(m.size);
  if (m.cut) note += ", the first " + size(m.body !== undefined ? m.body.length : atob(m.bodyBase64).length) + " kept";
  if (m.chunked) note += ", sent in chunks";
  if (m.body !== undefined) {
    let text = m.body;
    const type = header(m.headers, "content-type");
    if (/json/i.test(type) || /^\s*[\[{]/.test(text)) {
      try { text = JSON.stringify(JSON.parse(text), null, 2); note += ", JSON"; } catch (e) {}
    }
    box.appendChild(el("p", "note", note));
    box.appendChild(el("pre", "body", text));
  } else {
    const bytes = atob(m.bodyBase64);
    note += ", binary" + (bytes.length > 512 ? ", first 512 bytes shown" : "");
    box.appendChild(el("p", "note", note));
    box.appendChild(el("pre", "body hex", hexPreview(bytes.slice(0, 512))));
  }
  return box;
}
function headView(first, headers) {
  return el("pre", "head", [first, ...headers.map(([k, v]) => k + ": " + v)].join("\n"));
}
async function replay(id, button, out) {
  button.disabled = true;
  out.textContent = "";
  const answer = await fetch("/api/exchanges/" + id + "/replay", { method: "POST", headers: { "X-Vexlin-Token": token } });
  button.disabled = false;
  if (answer.status === 202) {
    const made = await answer.json();
    select(made.id);
  } else {
    out.textContent = await answer.text();
  }
}
// Only the answer to the latest request for a detail is shown, however the answers arrive.
let shown = 0;
async function showDetail(id) {
  const mine = ++shown;
  const answer = await fetch("/api/exchanges/" + id);
  if (mine !== shown) return;
  const pane = $("detail");
  if (!answer.ok) { pane.replaceChildren(el("p", "note", "This request is no longer kept.")); return; }
  const x = await answer.json();
  if (mine !== shown) return;
  const parts = [];
  const title = el("h2", "", (x.method || "not HTTP") + " " + x.path);
  if (x.replayOf) title.appendChild(el("span", "tag replay", "replay of #" + x.replayOf));
  parts.push(title);
  let line = "#" + x.id + " · " + clock(x.time) + " · " + x.state + " · " + duration(x) + " · target " + x.target;
  parts.push(el("p", "note", line));
  if (x.error) parts.push(el("p", "note err", x.error));
  const out = el("span", "note err");
  if (x.method && !x.requestCut) {
    const button = el("button", "", "Replay");
    button.type = "button";
    button.id = "replay";
    button.addEventListener("click", () => replay(x.id, button, out));
    parts.push(button, out);
  }
  const version = x.version === 10 ? "HTTP/1.0" : "HTTP/1.1";
  parts.push(el("h3", "", "Request"));
  if (x.method) parts.push(headView(x.method + " " + x.path + " " + version, x.request.headers));
  parts.push(bodyView(x.request));
  parts.push(el("h3", "", "Response"));
  if (x.status) parts.push(headView(version + " " + x.status + " " + x.reason, x.response.headers));
  else parts.push(el("p", "note", x.state === "pending" ? "Waiting for the answer." : "No answer."));
  if (x.status || x.response.size) parts.push(bodyView(x.response));
  pane.replaceChildren(...parts);
}
function select(id) {
  selected = id;
  if (location.hash !== "#" + id) history.replaceState(null, "", "#" + id);
  render();
  showDetail(id);
}
function unselect() {
  selected = 0;
  ++shown;  // an answer on its way is not shown
  if (location.hash) history.replaceState(null, "", location.pathname);
  $("detail").replaceChildren(el("p", "note", "Select a request to see it in full."));
}

for (const id of ["ftunnel", "fpath", "fmethod", "fstatus"]) $(id).addEventListener("input", render);
$("clear").addEventListener("click", () => fetch("/api/exchanges", { method: "DELETE", headers: { "X-Vexlin-Token": token } }));

// The request named in the address is shown once the list has come.
const first = Number(location.hash.slice(1));
if (first > 0) selected = first;
// The list is loaded whenever the feed has opened: the feed is listening by then, so nothing
// recorded after the list was made is missed, whatever comes first.
const events = new EventSource("/api/events");
events.addEventListener("open", () => { $("live").textContent = "live"; $("live").className = ""; load(); });
events.addEventListener("error", () => { $("live").textContent = "reconnecting"; $("live").className = "off"; });
events.addEventListener("exchange", (e) => change(JSON.parse(e.data)));
events.addEventListener("clear", () => change(null));
</script>
</body>
</html>
)PAGE";

}  // namespace

// Puts the token in as it stands, without HTML escaping, so it must hold nothing that has a
// meaning inside a double-quoted attribute. The 32 hexadecimal digits of makeInspectorToken() meet
// this; a quote would end the attribute early. The result holds the secret, so it relies on
// InspectorApi::handle() having matched the Host header and on the no-store header sent with it.
// Inspector::start() makes a new token each time, so a page left open across a restart on the same
// port gets its list and feed again, but its Replay and Clear are answered with 403 until it is
// reloaded.
std::string inspectorPage(std::string_view token) {
  // kPage is a constant view, so each call works on a copy of its own and the constant keeps its
  // mark for the next call. The string is built with parentheses because std::string converts from
  // a string_view only explicitly; an initialisation with an equals sign would not compile.
  std::string page(kPage);
  // find() gives the offset of the mark, and replace() swaps its 7 characters for the token, so a
  // 32 digit token makes the page 25 characters longer; the lengths need not agree, as the text
  // behind the mark moves along. Were the mark gone from kPage, find() would return npos and
  // replace() would throw std::out_of_range, so the page would fail as a whole and not go out
  // without a token.
  page.replace(page.find(kTokenMark), kTokenMark.size(), token);
  // Goes out as the body for "/" under the policy that InspectorApi::route() sets. That policy
  // admits the inline script and style, images from data: addresses and requests to the same
  // origin. A script file, style sheet or font linked from kPage would be blocked by the browser,
  // even if this server delivered it, until the policy is changed along with the page.
  return page;
}

}  // namespace vexlin
