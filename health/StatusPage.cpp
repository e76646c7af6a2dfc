/*
 * Assembles the status page from string constants and derives the policy it is served with from
 * the same constants. The markup is cut exactly at the style and script tags, so each inline
 * element holds one constant and nothing else, and its SHA-256 hash matches what the browser
 * computes. An edit to the style or script therefore needs no change to the policy, as both are
 * built together. In the browser the script fetches the JSON document, redraws the whole page from
 * it and then schedules the next fetch.
 */
#include "health/StatusPage.h"

#include <openssl/evp.h>

#include <string_view>
#include <vector>

namespace {

// The line break after the opening delimiter belongs to the text and so to the hash. The header
// classes ok, warn and bad are set by the script's draw: ok without problems, warn when the relay
// runs with some, bad when it is stopped or cannot be reached.
constexpr std::string_view kStyle = R"css(
:root { color-scheme: light dark; --ok: #1f7a3a; --bad: #b3261e; --warn: #8a5a00; --line: #8884; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, sans-serif; }
header { padding: 12px 16px; color: #fff; background: #555; }
header.ok { background: var(--ok); }
header.bad { background: var(--bad); }
header.warn { background: var(--warn); }
h1 { margin: 0; font-size: 1.4em; }
header p { margin: 4px 0 0; overflow-wrap: anywhere; }
main { padding: 0 16px 16px; max-width: 1100px; }
h2 { font-size: 1.05em; margin: 18px 0 6px; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; min-width: 100%; }
th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid var(--line); white-space: nowrap; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 2px 12px; margin: 0; }
dt { font-weight: 600; }
dd { margin: 0; overflow-wrap: anywhere; }
svg { width: 100%; max-width: 720px; height: 120px; display: block; border: 1px solid var(--line); }
svg rect { fill: #2a6db0; }
pre { margin: 0; padding: 8px; max-height: 24em; overflow: auto; font-size: 12px; border: 1px solid var(--line);
  white-space: pre-wrap; overflow-wrap: anywhere; }
.muted { opacity: .7; }
@media (max-width: 600px) { body { font-size: 14px; } main { padding: 0 8px 8px; } th, td { padding: 3px 4px; } }
)css";

// problems() lists findings in order of weight for the reader: the first becomes the heading, the
// rest go to the detail line. Values enter the page as textContent, so a name or log line with "<"
// in it shows as written. refresh() sets its timer in the finally block, after the answer was
// handled, so fetches do not overlap and a failed one does not end the polling. The log follows
// new lines only if the reader was within 4 pixels of its end. The text must not contain a closing
// script tag, which would end the element early.
constexpr std::string_view kScript = R"js(
"use strict";
const $ = (id) => document.getElementById(id);
const SVG = "http://www.w3.org/2000/svg";
const when = (s) => s ? new Date(s * 1000).toLocaleString() : "never";
function cell(row, text, numeric) {
  const td = row.insertCell();
  td.textContent = String(text);
  if (numeric) td.className = "n";
}
function fill(tbody, items, columns) {
  tbody.replaceChildren();
  for (const item of items) {
    const row = tbody.insertRow();
    for (const [get, numeric] of columns) cell(row, get(item), numeric);
  }
}
function pairs(dl, list) {
  dl.replaceChildren();
  for (const [name, value] of list) {
    const dt = document.createElement("dt");
    dt.textContent = name;
    const dd = document.createElement("dd");
    dd.textContent = String(value);
    dl.append(dt, dd);
  }
}
function problems(s) {
  const found = [];
  if (s.run.state !== "running") {
    found.push("stopped" + (s.run.retryInSeconds ? ", Run tried again in " + s.run.retryInSeconds + " s" : ""));
  }
  const err = s.database.lastError;
  if (err && err.ongoing) found.push("database error: " + err.text);
  const closed = s.ports.filter((p) => p.routed && !p.open).map((p) => p.port);
  if (closed.length) found.push("ports " + closed.join(" ") + " not open");
  if (s.run.state === "running" && s.run.problem) found.push(s.run.problem);
  if (s.mqtt.publishing && !s.mqtt.connected) found.push("MQTT broker " + s.mqtt.broker + " not connected");
  return found;
}
function chart(counts) {
  const svg = $("chart");
  const width = 600, height = 100, bar = width / counts.length;
  const top = Math.max(1, ...counts);
  const total = counts.reduce((a, b) => a + b, 0);
  svg.replaceChildren();
  counts.forEach((n, i) => {
    const h = n ? Math.max(1, (n / top) * height) : 0;
    const r = document.createElementNS(SVG, "rect");
    r.setAttribute("x", (i * bar + 0.5).toFixed(1));
    r.setAttribute("y", (height - h + 10).toFixed(1));
    r.setAttribute("width", Math.max(1, bar - 1).toFixed(1));
    r.setAttribute("height", h.toFixed(1));
    const tip = document.createElementNS(SVG, "title");
    tip.textContent = n + " rows, " + (counts.length - 1 - i) + " min ago";
    r.append(tip);
    svg.append(r);
  });
  svg.setAttribute("aria-label", total + " rows in the last hour");
  svg.dataset.total = String(total);
  $("rowsNote").textContent = total + " rows in the last hour, " + counts[counts.length - 1] +
    " in this minute; the tallest bar is " + top + " rows. Oldest minute left, this one right.";
}
function draw(s) {
  const found = problems(s);
  const head = $("head");
  head.className = found.length ? (s.run.state === "running" ? "warn" : "bad") : "ok";
  $("state").textContent = found.length ? found[0] : "running";
  $("detail").textContent = (found.length > 1 ? found.slice(1).join("; ") + ". " : "") +
    (s.run.state === "running" ? "Running" : "Stopped") + " since " + when(s.run.since) + ", Relayvane " + s.version;
  const db = s.database;
  const err = db.lastError;
  pairs($("db"), [
    ["Kind", db.kind || "none"], ["Name", db.name || "none"],
    ["Last row", db.lastRow ? db.lastRow.id + " at " + when(db.lastRow.at) : "none yet"],
    ["Rows read", db.rowsRead],
    ["Last error", err ? when(err.at) + (err.ongoing ? " (ongoing): " : ": ") + err.text : "none"]]);
  chart(s.rowsPerMinute);
  fill($("ports").tBodies[0], s.ports.filter((p) => p.routed), [
    [(p) => p.port, true], [(p) => p.bind.join(", ")], [(p) => p.tls ? "TLS" : "clear"],
    [(p) => p.open ? "open" : "not open"], [(p) => p.clients, true], [(p) => p.lines, true],
    [(p) => p.bytes, true], [(p) => p.dropped, true], [(p) => p.refused, true]]);
  fill($("clients").tBodies[0], s.clients, [
    [(c) => c.address], [(c) => c.peerPort, true], [(c) => c.port, true], [(c) => when(c.connectedSince)],
    [(c) => c.bytesSent, true], [(c) => c.bytesWaiting, true]]);
  $("clientCount").textContent = String(s.ports.reduce((a, p) => a + p.clients, 0));
  $("clientsNote").textContent = s.clientsComplete || s.clientsAgeMs === null ? "" :
    "The relay was busy delivering: this list is " + (s.clientsAgeMs / 1000).toFixed(1) + " s old.";
  const m = s.mqtt;
  $("mqtt").textContent = m.publishing ? (m.connected ? "connected to " : "not connected to ") + m.broker +
    ", " + m.queued + " queued, " + m.dropped + " dropped" : "not publishing";
  const log = $("log");
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.textContent = s.log.join("\n");
  if (atEnd) log.scrollTop = log.scrollHeight;
  $("updated").textContent = "updated " + new Date().toLocaleTimeString();
}
async function refresh() {
  try {
    const answer = await fetch("status.json", { cache: "no-store" });
    if (!answer.ok) throw new Error("status.json answered " + answer.status);
    draw(await answer.json());
  } catch (e) {
    $("head").className = "bad";
    $("state").textContent = "relay not reachable";
    $("detail").textContent = String(e.message || e);
  } finally {
    setTimeout(refresh, 2000);
  }
}
refresh();
)js";

// Ends right at the style tag: a space or line break after it would become part of the element's
// text, and the hash would no longer match.
constexpr std::string_view kBodyTop = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Relayvane status</title>
<style>)html";

// The ids are what the script looks up; if one is missing, draw throws and the page reports the
// relay as not reachable. Table headings have to keep the order of the column lists in draw. The
// chart's viewBox fits the script's arithmetic: 60 counts over a width of 600 give steps of 10
// with bars 9 wide, and heights scale to 100 with an offset of 10. With a top of 50, a count of 25
// is 50 high and starts at y 60, ending at the common base of 110.
constexpr std::string_view kBodyMiddle = R"html(</style>
</head>
<body>
<header id="head"><h1 id="state">loading</h1><p id="detail"></p></header>
<main>
<h2>Rows per minute, last hour</h2>
<svg id="chart" viewBox="0 0 600 112" preserveAspectRatio="none" role="img" aria-label="no rows yet"></svg>
<p id="rowsNote" class="muted"></p>
<h2>Database</h2>
<dl id="db"></dl>
<h2>Ports</h2>
<div class="scroll"><table id="ports"><thead><tr><th class="n">Port</th><th>Bind</th><th>Kind</th><th>State</th>
<th class="n">Clients</th><th class="n">Lines</th><th class="n">Bytes</th><th class="n">Dropped</th>
<th class="n">Refused</th></tr></thead><tbody></tbody></table></div>
<h2>Clients (<span id="clientCount">0</span>)</h2>
<p id="clientsNote" class="muted"></p>
<div class="scroll"><table id="clients"><thead><tr><th>Address</th><th class="n">From port</th>
<th class="n">Port</th><th>Connected since</th><th class="n">Bytes sent</th><th class="n">Bytes waiting</th>
</tr></thead><tbody></tbody></table></div>
<h2>MQTT</h2>
<p id="mqtt"></p>
<h2>Recent log</h2>
<pre id="log"></pre>
<p id="updated" class="muted"></p>
</main>
<script>)html";

// The closing tag comes first, with no line break before it, so the script element holds exactly
// kScript.
constexpr std::string_view kBodyEnd = "</script>\n</body>\n</html>\n";

// 'sha256-...' of an inline element's text, as a policy names it.
std::string HashSource(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    EVP_Digest(text.data(), text.size(), digest, &nDigest, EVP_sha256(), nullptr);
    // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // zero. For the 32 bytes of SHA-256 that is 4 * 11 + 1 = 45.
    std::vector<unsigned char> base64(4 * ((nDigest + 2) / 3) + 1);
    const int nBase64 = EVP_EncodeBlock(base64.data(), digest, static_cast<int>(nDigest));
    // The returned length leaves out the terminating zero, so 44 characters are copied. The single
    // quotes are part of the policy's syntax; without them the browser would not read the entry as
    // a hash.
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(nBase64)) +
           "'";
}

StatusPage BuildPage()
{
    StatusPage page;
    page.html.append(kBodyTop).append(kStyle).append(kBodyMiddle).append(kScript).append(kBodyEnd);
    // default-src 'none' refuses each kind of resource that has no directive of its own here, so
    // adding an image or a font to the page also means adding its directive. connect-src 'self' is
    // what lets the script fetch status.json. Since styles and scripts are admitted by hash, a
    // style attribute or an onclick handler in the markup would not take effect.
    page.policy = "default-src 'none'; style-src " + HashSource(kStyle) + "; script-src " + HashSource(kScript) +
                  "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return page;
}

} // namespace

const StatusPage& TheStatusPage()
{
    // A local static is initialised under the language's own guard: concurrent first calls wait
    // for one BuildPage, and later calls return the same object without hashing again.
    static const StatusPage page = BuildPage();
    return page;
}
