/*
 * Holds the node's control page, with its markup, style and script, as one string. On load, and
 * every three seconds while no action runs, the script's refresh() asks for the node, tables,
 * ranges and log in turn and redraws each part from its reply. Requests go through api(), which
 * adds the bearer token and throws "refused" on status 401. The buttons call act(), which posts a
 * reload or sync, shows the outcome and then refreshes. Both paths share `state`: the token, the
 * last log sequence seen and the busy flag that keeps a second action from starting.
 */
#include "apps/qvmdb-host/web_page.h"

// A raw string: backslashes reach the browser as written, so the "\n" in drawLog() is read by the
// script, and the page must not contain the closing delimiter. A token given as #token= moves to
// the session storage and leaves the address bar. The log is fetched from `state.after` on and
// keeps its last 200 entries; a new token sets `after` to 0 and empties the log, or entries would
// appear twice. Values are set through textContent, so "a<b" shows as it is. The "refused" error
// is passed over in the catch blocks so that api()'s own message stays visible.
const char kWebPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>qvmdb node</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; }
  h1 { font-size: 1.3em; margin: 0 0 .2em 0; }
  h2 { font-size: 1.05em; margin: 1.4em 0 .4em 0; }
  table { border-collapse: collapse; }
  th, td { padding: .25em .7em; border-bottom: 1px solid #ddd; text-align: left; font-size: .92em; }
  td.num { text-align: right; font-variant-numeric: tabular-nums; }
  .ok { color: #176b2c; } .bad { color: #a31515; font-weight: 600; }
  button { margin-right: .3em; }
  #message { min-height: 1.3em; margin: .6em 0; }
  #log { font-family: ui-monospace, monospace; font-size: .8em; white-space: pre-wrap;
         background: #f6f6f6; padding: .6em; max-height: 22em; overflow: auto; }
  #token-form { margin: .8em 0; }
  .muted { color: #777; font-size: .85em; }
</style>
</head>
<body>
<h1>qvmdb node <span id="node"></span></h1>
<div class="muted">Refreshes every 3 seconds. <span id="refreshed"></span></div>
<form id="token-form">
  <label>Token <input id="token" type="password" size="40" autocomplete="off"
    placeholder="the text of the node's token file"></label>
  <button id="token-save" type="submit">Use</button>
</form>
<div id="message"></div>
<h2>Cached tables <button id="reload-all">Reload all</button><button id="sync-all">Sync all</button></h2>
<table id="tables"><thead><tr><th>table</th><th>status</th><th>rows</th><th>policy</th>
<th>source</th><th></th></tr></thead><tbody></tbody></table>
<div id="summary" class="muted"></div>
<h2 id="ranges-title">Update ranges</h2>
<table id="ranges"><thead></thead><tbody></tbody></table>
<p id="link"></p>
<div id="capture"></div>
<h2>Last log entries</h2>
<div id="log"></div>
<script>
"use strict";
const state = { token: sessionStorage.getItem("qvmdb-token") || "", after: 0, busy: false };
if (location.hash.startsWith("#token=")) {
  state.token = decodeURIComponent(location.hash.slice(7));
  sessionStorage.setItem("qvmdb-token", state.token);
  history.replaceState(null, "", location.pathname);
}
const $ = (id) => document.getElementById(id);
function say(text, bad) {
  $("message").textContent = text;
  $("message").className = bad ? "bad" : "ok";
}
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}
function shown(reply, index, field) {
  const text = reply.rows[index][field];
  const english = reply.english && reply.english[index] && reply.english[index][field];
  return english ? text + " (" + english + ")" : text;
}
async function api(path, options) {
  options = options || {};
  const headers = { "Authorization": "Bearer " + state.token };
  if (options.body) headers["Content-Type"] = "application/json";
  const response = await fetch(path, Object.assign({}, options, { headers: headers }));
  if (response.status === 401) {
    document.body.dataset.auth = "refused";
    $("token-form").style.display = "";
    say("Token refused: enter the token from the node's token file.", true);
    throw new Error("refused");
  }
  document.body.dataset.auth = "accepted";
  return response.json();
}
function outcome(reply) {
  if (reply.status) {
    const s = reply.status;
    const text = s.error_info + (s.english ? " (" + s.english + ")" : "");
    say((s.error_no === 0 ? "Done: " : "Error " + s.error_no + ": ") + text +
        " (" + reply.ms.toFixed(1) + " ms)", s.error_no !== 0);
  } else {
    say(reply.function + " answered in " + reply.ms.toFixed(1) + " ms", false);
  }
}
async function act(path, body) {
  if (state.busy) return;
  state.busy = true;
  say("Working...", false);
  try {
    outcome(await api(path, { method: "POST", body: JSON.stringify(body) }));
    await refresh();
  } catch (e) {
    if (e.message !== "refused") say("Request failed: " + e.message, true);
  } finally {
    state.busy = false;
  }
}
function drawTables(reply) {
  const body = $("tables").tBodies[0];
  body.textContent = "";
  let failed = 0;
  reply.rows.forEach((row, i) => {
    const tr = document.createElement("tr");
    tr.dataset.table = row.table_name;
    cell(tr, row.table_name);
    const usable = row.table_status === "0";
    if (!usable) failed++;
    cell(tr, usable ? "local copy" : "back-end (copy not usable)", usable ? "ok" : "bad");
    cell(tr, Number(row.recored_count).toLocaleString("en"), "num");
    cell(tr, shown(reply, i, "cache_policy"));
    cell(tr, row.data_source + ": " + row.original_table_name);
    const actions = cell(tr, "");
    for (const kind of ["reload", "sync"]) {
      const button = document.createElement("button");
      button.textContent = kind === "reload" ? "Reload" : "Sync";
      button.className = kind;
      button.onclick = () => act("/api/" + kind, { table_name: row.table_name, where: "" });
      actions.appendChild(button);
    }
    body.appendChild(tr);
  });
  $("summary").textContent = reply.rows.length + " tables" +
    (failed ? "; " + failed + " of " + reply.rows.length + " failed and are served from the back-end" : "");
}
function drawRanges(reply) {
  const worker = reply.columns.length > 0 && reply.columns[0] === "status";
  $("ranges-title").textContent = worker ? "Sync worker" : "Update ranges";
  const head = $("ranges").tHead, body = $("ranges").tBodies[0];
  head.textContent = ""; body.textContent = "";
  const tr = document.createElement("tr");
  reply.columns.forEach((c) => { const th = document.createElement("th"); th.textContent = c; tr.appendChild(th); });
  head.appendChild(tr);
  reply.rows.forEach((row, i) => {
    const line = document.createElement("tr");
    reply.columns.forEach((c) => cell(line, shown(reply, i, c)));
    body.appendChild(line);
  });
  const n = reply.notices || {}, nats = reply.nats;
  $("link").textContent =
    (nats ? "NATS " + (nats.connected ? "connected" : "NOT connected") + " (" + nats.servers + ")" +
       (!nats.connected && nats.last_error ? ": " + nats.last_error : "") + ". " : "") +
    "Notices: " + n.sent + " sent, " + n.received + " received, " + n.failed + " not sent" +
    (n.outbox > 0 ? "; " + n.outbox + " of those sent wait for a server" : "") + ".";
  $("link").className = nats && !nats.connected ? "bad" : "";
  const capture = $("capture");
  capture.textContent = "";
  for (const source of reply.capture || []) {
    const line = document.createElement("p");
    line.textContent = source.text;
    line.dataset.source = source.source;
    if (source.retained_over_warning) line.className = "bad";
    capture.appendChild(line);
  }
}
function drawLog(reply) {
  const log = $("log");
  for (const line of reply.lines) {
    const div = document.createElement("div");
    div.textContent = line.text + (line.english ? "\n  en: " + line.english : "");
    log.appendChild(div);
    state.after = Math.max(state.after, line.sequence);
  }
  while (log.childNodes.length > 200) log.removeChild(log.firstChild);
  log.scrollTop = log.scrollHeight;
}
async function refresh() {
  if (!state.token) {
    $("token-form").style.display = "";
    say("Enter the token from the node's token file.", false);
    return;
  }
  try {
    const node = await api("/api/node");
    $("node").textContent = node.node;
    $("token-form").style.display = "none";
    drawTables(await api("/api/tables"));
    drawRanges(await api("/api/ranges"));
    drawLog(await api("/api/log?after=" + state.after));
    $("refreshed").textContent = "Last refreshed " + new Date().toLocaleTimeString();
    document.body.dataset.loaded = "yes";
  } catch (e) {
    if (e.message !== "refused") say("The node does not answer: " + e.message, true);
  }
}
$("token-form").onsubmit = (event) => {
  event.preventDefault();
  state.token = $("token").value.trim();
  sessionStorage.setItem("qvmdb-token", state.token);
  $("token").value = "";
  state.after = 0;
  $("log").textContent = "";
  say("", false);
  refresh();
};
$("reload-all").onclick = () => act("/api/reload", {});
$("sync-all").onclick = () => act("/api/sync", {});
refresh();
setInterval(() => { if (!state.busy) refresh(); }, 3000);
</script>
</body>
</html>
)PAGE";
