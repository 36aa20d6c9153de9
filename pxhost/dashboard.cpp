// pxhost's live page: one HTML page, its style and script, the bundled
// charting library and the feed they draw, all served from loopback. The
// script asks /feed.json each second; nothing it loads comes from elsewhere.
#include "host.h"

namespace pxhost {

// The charting script as raw bytes, declared here and read with the length that follows. Nothing
// looks for a terminating zero, so the length must come from the same build as the bytes.
extern const unsigned char CHART_JS[];
// Zero means a build without the charting library. DashboardFile then serves a one-line script in
// its place, makeChart in SCRIPT finds no Chart and returns null, and setSeries skips each null
// chart.
extern const size_t CHART_JS_SIZE;

namespace {

// The ids here are a contract with SCRIPT, which looks every element up by id. With one missing,
// the lookup gives null, the assignment throws, and poll shows the error in the #error span
// instead of a finished update. chart.js loads in the head and dashboard.js comes last in the
// body, so Chart and all the elements exist before the first poll. data-updates counts the
// completed draws, since update() sets it as its last act. The raw string ends at the first
// closing parenthesis followed by a double quote, so the markup must not hold that pair.
const char PAGE[] = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>pxhost: the proxy at a glance</title>
<link rel="stylesheet" href="dashboard.css"><script src="chart.js"></script></head>
<body data-updates="0">
<header><h1>pxhost</h1><span id="state" class="state">waiting</span>
<span>proxy pid <b id="pid">-</b></span><span id="error"></span></header>
<section class="figures">
<div><b id="requests">0</b><span>requests served</span></div>
<div><b id="rate">0</b><span>requests/s now</span></div>
<div><b id="hit-ratio">-</b><span>cache hit ratio</span></div>
<div><b id="bytes-saved">-</b><span>bytes saved on the link</span></div>
<div><b id="cache">-</b><span>cache use of its limit</span></div>
<div><b id="restarts">0</b><span>restarts</span></div>
<div><b id="restarts-window">0</b><span id="restarts-window-label">restarts in the window</span></div>
<div><b id="status-ms">-</b><span>control round trip</span></div>
</section>
<h2>State over the last <span id="span">five minutes</span></h2>
<div id="timeline"></div>
<div class="legend"><i data-state="up"></i>up <i data-state="restarting"></i>restarting <i data-state="down"></i>down
<i class="mark" data-kind="fault"></i>fault event <i class="mark" data-kind="recovery"></i>recovery event</div>
<section class="charts">
<figure><figcaption>Requests per second by result</figcaption><canvas id="chart-rates"></canvas></figure>
<figure><figcaption>Cache hit ratio (since pxhost started)</figcaption><canvas id="chart-hits"></canvas></figure>
<figure><figcaption>Saved on the link (library statistics)</figcaption><canvas id="chart-saved"></canvas></figure>
<figure><figcaption>Cache use against its limit (MB)</figcaption><canvas id="chart-cache"></canvas></figure>
<figure><figcaption>Restarts in the window against the limit</figcaption><canvas id="chart-restarts"></canvas></figure>
<figure><figcaption>Control request round trip (ms)</figcaption><canvas id="chart-latency"></canvas></figure>
</section>
<h2>Monitor events</h2><ol id="events"></ol>
<script src="dashboard.js"></script></body></html>
)";

// State colours hang on the data-state attribute, which SCRIPT copies from the feed: up,
// restarting or down. The state label stays grey until then, and for any other value. #timeline is
// position: relative because SCRIPT places segments and marks inside it by percentages of its
// width. A mark is 34 px high from -4 px in a bar of 26 px, so it sticks out 4 px on both sides.
// Legend marks share the class .mark, and the more specific .legend i rule puts them back into the
// text flow with position: static.
const char STYLE[] = R"(body { font: 14px sans-serif; margin: 12px 18px; background: #fafafa; color: #222; }
header { display: flex; gap: 18px; align-items: baseline; }
h1 { font-size: 20px; margin: 0; } h2 { font-size: 15px; margin: 14px 0 6px; }
.state { padding: 2px 10px; border-radius: 10px; color: #fff; background: #888; font-weight: bold; }
.state[data-state=up] { background: #2a8a3a; } .state[data-state=restarting] { background: #d98a00; }
.state[data-state=down] { background: #c0392b; }
#error { color: #c0392b; }
.figures { display: grid; grid-template-columns: repeat(8, 1fr); gap: 8px; margin-top: 10px; }
.figures div { background: #fff; border: 1px solid #ddd; border-radius: 4px; padding: 6px 8px; }
.figures b { display: block; font-size: 18px; } .figures span { color: #666; font-size: 12px; }
#timeline { position: relative; height: 26px; background: #eee; border: 1px solid #ccc; }
#timeline .seg { position: absolute; top: 0; bottom: 0; }
[data-state=up] { background: #2a8a3a; } [data-state=restarting] { background: #d98a00; }
[data-state=down] { background: #c0392b; }
.mark { position: absolute; top: -4px; width: 2px; height: 34px; }
.mark[data-kind=fault] { background: #000; } .mark[data-kind=recovery] { background: #1565c0; }
.legend { color: #555; font-size: 12px; margin-top: 8px; }
.legend i { display: inline-block; position: static; width: 12px; height: 10px; margin: 0 3px 0 10px; }
.charts { display: grid; grid-template-columns: repeat(3, 1fr); gap: 10px; }
figure { margin: 0; background: #fff; border: 1px solid #ddd; border-radius: 4px; padding: 6px; height: 190px; }
figcaption { font-size: 12px; color: #444; } canvas { max-height: 165px; }
#events { font-size: 12px; max-height: 140px; overflow: auto; }
)";

// Each poll is set one second after the last one has ended, well or badly, so requests never
// overlap and a failed one does not stop the page. Times count back from feed.now, not from the
// browser's clock. The span is held between 30 and 300 seconds: a host 12 s old gets 30, one 400 s
// old gets 300. Totals of 100 and then 130 taken 2 s apart give 15 requests/s; the first sample
// gives no rate, and a pair with no time between them is left out to avoid dividing by zero. Null
// values are left out, not drawn as zero.
const char SCRIPT[] = R"('use strict';
// Draws /feed.json once a second. The feed's totals only grow; rates come
// from two samples in a row.
const SPAN = 300;  // seconds shown at most; less while pxhost is younger
const RESULTS = [['hit', '#2a8a3a', 'hit'], ['forwarded', '#1565c0', 'forwarded'],
                 ['bad_requests', '#c0392b', 'bad request'], ['control_refused', '#8e44ad', 'refused (control)'],
                 ['loops_refused', '#d98a00', 'refused (loop)']];
const $ = (id) => document.getElementById(id);
let charts = null, updates = 0, span = SPAN;

function makeChart(id, series, yOptions) {
  if (typeof Chart === 'undefined') return null;  // built without the charting library
  return new Chart($(id), {
    type: 'line',
    data: { datasets: series.map(([label, colour]) => ({ label, data: [], borderColor: colour,
      backgroundColor: colour, borderWidth: 1.5, pointRadius: 0, stepped: false })) },
    options: { animation: false, parsing: false, responsive: true, maintainAspectRatio: false,
      scales: { x: { type: 'linear', min: -span, max: 0, title: { display: true, text: 'seconds ago' } },
                y: Object.assign({ beginAtZero: true }, yOptions || {}) },
      plugins: { legend: { labels: { boxWidth: 10, font: { size: 10 } } } } } });
}

function setSeries(chart, lists) {
  if (!chart) return;
  lists.forEach((points, i) => { chart.data.datasets[i].data = points; });
  chart.options.scales.x.min = -span;
  chart.update('none');
}

function megabytes(bytes) { return (bytes / 1048576).toFixed(bytes < 10485760 ? 2 : 1); }
function percent(ratio) { return ratio === null || ratio === undefined ? '-' : (100 * ratio).toFixed(1) + ' %'; }

function drawTimeline(feed) {
  const line = $('timeline');
  line.textContent = '';
  const from = feed.now - span * 1000;
  const at = (t) => Math.max(0, Math.min(100, 100 * (t - from) / (span * 1000)));
  const states = feed.marks.filter((m) => m.kind === 'state');
  states.forEach((m, i) => {
    const end = i + 1 < states.length ? states[i + 1].t : feed.now;
    if (end < from) return;
    const seg = document.createElement('div');
    seg.className = 'seg';
    seg.dataset.state = m.what;
    seg.dataset.t = m.t;
    const left = at(m.t);
    // A restart of a few hundred ms still shows.
    seg.style.left = left + '%';
    seg.style.width = Math.max(1, at(end) - left) + '%';
    seg.title = m.what + ' from ' + new Date(m.t).toLocaleTimeString();
    line.appendChild(seg);
  });
  const list = $('events');
  list.textContent = '';
  feed.marks.filter((m) => m.kind !== 'state').forEach((m) => {
    if (m.t >= from) {
      const mark = document.createElement('div');
      mark.className = 'mark';
      mark.dataset.event = m.what;
      mark.dataset.kind = m.kind;
      mark.style.left = at(m.t) + '%';
      mark.title = m.what + ' at ' + new Date(m.t).toLocaleTimeString();
      line.appendChild(mark);
    }
    const item = document.createElement('li');
    item.dataset.event = m.what;
    item.textContent = new Date(m.t).toLocaleTimeString() + '  ' + m.what + ' (' + m.kind + ')';
    list.insertBefore(item, list.firstChild);
  });
}

function update(feed) {
  const index = (key) => feed.counters.indexOf(key);
  const HIT = index('cache_hits'), FWD = index('forwarded');
  // A hit is counted apart from the requests the proxy forwards.
  const value = (s, key) => key === 'hit' ? s.totals[HIT] : key === 'forwarded' ? s.totals[FWD] : s.totals[index(key)];
  const ago = (s) => (s.t - feed.now) / 1000;
  const samples = feed.samples;
  span = Math.min(SPAN, Math.max(30, Math.ceil((feed.now - feed.host_started) / 1000)));
  $('span').textContent = span < SPAN ? span + ' seconds' : 'five minutes';
  const last = samples[samples.length - 1];
  $('state').textContent = feed.state;
  $('state').dataset.state = feed.state;
  $('pid').textContent = feed.pid || '-';
  $('restarts').textContent = feed.restarts;
  $('restarts-window').textContent = feed.restarts_in_window + ' of ' + feed.restart_limit;
  $('restarts-window-label').textContent = 'monitor restarts in ' + feed.restart_window + ' s';
  $('bytes-saved').textContent = percent(feed.stats.bytes_saved);
  const rates = RESULTS.map(() => []), hits = [], saved = [[], []], cache = [[], []], latency = [], restarts = [[], []];
  const restartTimes = feed.marks.filter((m) => m.what === 'PROXY_RESTARTED').map((m) => m.t);
  for (let i = 0; i < samples.length; ++i) {
    const s = samples[i], x = ago(s);
    if (i > 0) {
      const dt = (s.t - samples[i - 1].t) / 1000;
      if (dt > 0) RESULTS.forEach(([key], k) => rates[k].push({ x, y: (value(s, key) - value(samples[i - 1], key)) / dt }));
    }
    const served = s.totals[FWD] + s.totals[HIT];
    if (served > 0) hits.push({ x, y: s.totals[HIT] / served });
    if (s.bytes_saved !== null) saved[0].push({ x, y: s.bytes_saved });
    if (s.compression_savings !== null) saved[1].push({ x, y: s.compression_savings });
    if (s.cache_limit >= 0) {
      cache[0].push({ x, y: s.cache_used / 1048576 });
      cache[1].push({ x, y: s.cache_limit / 1048576 });
    }
    if (s.status_seconds !== null) latency.push({ x, y: 1000 * s.status_seconds });
    restarts[0].push({ x, y: restartTimes.filter((t) => t <= s.t && t > s.t - feed.restart_window * 1000).length });
    restarts[1].push({ x, y: feed.restart_limit });
  }
  if (last) {
    $('requests').textContent = last.totals[FWD] + last.totals[HIT];
    const now = rates.reduce((sum, list) => sum + (list.length ? list[list.length - 1].y : 0), 0);
    $('rate').textContent = now.toFixed(1);
    $('hit-ratio').textContent = hits.length ? percent(hits[hits.length - 1].y) : '-';
    $('cache').textContent = last.cache_limit >= 0 ? megabytes(last.cache_used) + ' / ' + megabytes(last.cache_limit) + ' MB' : '-';
    $('status-ms').textContent = last.status_seconds === null ? '-' : (1000 * last.status_seconds).toFixed(2) + ' ms';
  }
  drawTimeline(feed);
  if (!charts) {
    charts = {
      rates: makeChart('chart-rates', RESULTS.map(([, colour, label]) => [label, colour])),
      hits: makeChart('chart-hits', [['hit ratio', '#2a8a3a']], { max: 1 }),
      saved: makeChart('chart-saved', [['bytes saved', '#1565c0'], ['compression savings', '#8e44ad']], { max: 1 }),
      cache: makeChart('chart-cache', [['used', '#1565c0'], ['limit', '#c0392b']]),
      restarts: makeChart('chart-restarts', [['restarts in window', '#d98a00'], ['limit', '#c0392b']]),
      latency: makeChart('chart-latency', [['status request', '#2a8a3a']]),
    };
  }
  setSeries(charts.rates, rates);
  setSeries(charts.hits, [hits]);
  setSeries(charts.saved, saved);
  setSeries(charts.cache, cache);
  setSeries(charts.restarts, restarts);
  setSeries(charts.latency, [latency]);
  document.body.dataset.updates = ++updates;
}

function poll() {
  fetch('feed.json', { cache: 'no-store' })
    .then((answer) => answer.json())
    .then((feed) => { $('error').textContent = ''; update(feed); })
    .catch((why) => { $('error').textContent = 'pxhost does not answer: ' + why; })
    .finally(() => setTimeout(poll, 1000));
}
poll();
)";

}  // namespace

// Answers one request of the page from memory: a status, a content type and a body. The path is
// compared whole and with its case, and no file is opened by name, so a path can reach nothing but
// the entries listed here. A new resource of the page needs its own line here, under the relative
// name that PAGE or SCRIPT uses for it.
HttpAnswer DashboardFile(const std::string &path)
{
    // Both names give the same page. Its links are relative and both names sit at the root, so
    // dashboard.css, chart.js, dashboard.js and feed.json resolve to the paths below in either
    // case.
    if (path == "/" || path == "/index.html") return {200, "text/html; charset=utf-8", PAGE};
    if (path == "/dashboard.css") return {200, "text/css; charset=utf-8", STYLE};
    // The script names its feed and element ids as plain text, so the compiler checks neither. A
    // changed path or id shows up in the browser alone, as text in the #error span.
    if (path == "/dashboard.js") return {200, "application/javascript; charset=utf-8", SCRIPT};
    // Unlike the constant texts around it, the feed is built anew for each request. SCRIPT finds a
    // counter by its place in the feed's counters list and reads the same place in each sample's
    // totals: with cache_hits at place 3, hits are totals[3]. The order may therefore change as
    // long as both lists change together, but a renamed counter is no longer found.
    if (path == "/feed.json") return {200, "application/json", FeedJson()};
    // A build without the library still answers 200 with a valid script, a lone comment, so the
    // browser reports no failed load and runs dashboard.js as usual.
    if (path == "/chart.js") {
        // Without the library the page still shows its figures and timeline.
        if (CHART_JS_SIZE == 0) return {200, "application/javascript", "// no charting library in this build\n"};
        // The length is passed because the bytes are not a C string: without it the copy would end
        // at the first zero byte or run past the array. The cast changes the pointer's type from
        // unsigned char to char and leaves the bytes as they are.
        return {200, "application/javascript; charset=utf-8",
                std::string(reinterpret_cast<const char *>(CHART_JS), CHART_JS_SIZE)};
    }
    // Everything else ends here, including the icon that browsers tend to ask for unprompted. The
    // content type is left empty.
    return {404, "", "Not Found\n"};
}

}  // namespace pxhost
