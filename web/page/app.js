// The panel page: one event stream brings every update; writes are PUTs of JSON.
// The panel's cookie (set when the page was opened with its token) goes with
// every request; without it the API answers 401 and the page says so.
'use strict';

const WINDOW_S = 60;       // the charts' time span
const MAX_ROWS = 200;      // rows in the frame table, of the frames that pass the filter
const FRAMES_KEPT = 2000;  // frames the page keeps to filter
const CHART_REDRAW_MS = 500;  // all three charts at once, so that the time axes agree
// Longer from one request to the next is polling switched off, not a cycle:
// the period's line breaks there instead of squashing the chart.
const POLL_GAP_MS = 1000;
const MAX_BINS = 300;      // the histogram's bins widen to keep to this many
const AXIS_WIDTH = 72;     // both charts' value axes, so that their time axes line up (65,535 fits)
const COUNT_NAMES = [
  ['requests', 'requests'], ['valid', 'valid replies'], ['timeouts', 'time-outs'],
  ['bad_crc', 'bad CRC'], ['exceptions', 'exceptions'], ['wrong_slave', 'wrong slave'],
  ['wrong_function', 'wrong function or byte count'], ['truncated', 'truncated'],
  ['late', 'late'], ['stale', 'stale'], ['noise', 'noise'], ['loss_pct', 'loss %'],
];
const BAD_KINDS = ['bad_crc', 'exception', 'wrong_slave', 'wrong_function', 'wrong_byte_count',
                   'truncated'];
// What a frame can be filtered by, and how a frame that is not valid is
// marked on the timing chart: its kind, or late or stale for a frame the
// driver took too late or for another request.
const OUTCOMES = [
  {key: 'timeout', label: 'time-out', color: '#d97706'},
  {key: 'bad_crc', label: 'bad CRC', color: '#dc2626'},
  {key: 'exception', label: 'exception', color: '#db2777'},
  {key: 'noise', label: 'noise', color: '#7c3aed'},
  {key: 'late', label: 'late', color: '#92400e'},
  {key: 'stale', label: 'stale', color: '#0891b2'},
  {key: 'wrong_slave', label: 'wrong slave', color: '#991b1b'},
  {key: 'wrong_function', label: 'wrong function', color: '#be123c'},
  {key: 'wrong_byte_count', label: 'wrong byte count', color: '#9d174d'},
  {key: 'truncated', label: 'truncated', color: '#475569'},
];
const FRAME_FILTERS = [
  {key: '', label: 'all'}, {key: 'request', label: 'request'}, {key: 'valid', label: 'valid'},
  {key: 'not_valid', label: 'not valid (all below)'}, ...OUTCOMES,
];

const $ = (id) => document.getElementById(id);
let limits = {readable: 10000, writable: 9000};
let source = null;
let chart = null;
let timingChart = null;
let histogramChart = null;
let lastRedraw = 0;
let lineInfo = {timeout_ms: null, character_ms: null};
let timing = [];          // the last minute of frames, or of their times and outcomes
let frames = [];          // the newest FRAMES_KEPT frames, oldest first
let frameNumber = 0;      // of the newest frame the page has had
let paused = false;
let pausedAt = 0;         // frameNumber when the table stopped
let heldBack = 0;         // frames come since the table was paused
let framesLost = 0;       // frames this page's stream did not get
let monitorDropped = 0;   // frames the monitor's outputs dropped
let watchList = loadWatch();
let lastSim = null;
let planDirty = false;  // the fault form holds edits not applied yet

// ---- writes ------------------------------------------------------------------

function toast(text, bad) {
  const t = $('toast');
  t.textContent = text;
  t.className = bad ? 'bad' : '';
  t.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { t.hidden = true; }, bad ? 5000 : 1500);
}

// The page without its token: nothing of the host's is shown.
function showLocked(text) {
  if (source) source.close();
  source = null;
  setText('locked-text', text || 'The panel refused this page.');
  $('locked').hidden = false;
  $('main').hidden = true;
  const c = $('connection');
  c.textContent = 'no token';
  c.className = 'badge off';
}

// Resolves {ok, answer} or {ok: false, error}; a refusal is also toasted.
async function put(path, body) {
  try {
    const res = await fetch(path, {
      method: 'PUT',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
    });
    const answer = await res.json().catch(() => ({}));
    if (res.status === 401) showLocked(answer.error);
    if (!res.ok) {
      const error = answer.error || `${path}: ${res.status}`;
      toast(error, true);
      return {ok: false, error};
    }
    return {ok: true, answer};
  } catch (e) {
    const error = `${path}: ${e.message}`;
    toast(error, true);
    return {ok: false, error};
  }
}

// Whether the panel takes this page's cookie; shows the notice when not.
async function checkAccess() {
  try {
    const res = await fetch('/api/state');
    if (res.status !== 401) return true;
    const answer = await res.json().catch(() => ({}));
    showLocked(answer.error);
    return false;
  } catch (e) {
    return true;  // the host is away; the stream keeps trying
  }
}

// ---- addresses -----------------------------------------------------------------

function parseAddress(text) {
  const m = /^\s*L([BW])(\d+)\s*$/i.exec(text);
  if (!m) return null;
  const number = parseInt(m[2], 10);
  return {kind: m[1].toUpperCase() === 'W' ? 'LW' : 'LB', number, name: `L${m[1].toUpperCase()}${number}`};
}

function apiPath(a) { return `/api/${a.kind.toLowerCase()}/${a.number}`; }

function loadWatch() {
  try {
    const list = JSON.parse(localStorage.getItem('watch') || '[]');
    return Array.isArray(list) ? list.filter((n) => parseAddress(n)) : [];
  } catch (e) {
    return [];
  }
}

function saveWatch() {
  try { localStorage.setItem('watch', JSON.stringify(watchList)); } catch (e) { /* private mode */ }
}

// ---- the stream ------------------------------------------------------------------

function connect() {
  if (source) source.close();
  const query = watchList.length ? `?watch=${encodeURIComponent(watchList.join(','))}` : '';
  source = new EventSource(`/api/events${query}`);
  source.onopen = () => setConnection(true);
  source.onerror = () => {
    setConnection(false);
    // A refused stream (too many open, or a token gone with its host) is not
    // retried by the browser itself.
    if (source.readyState === EventSource.CLOSED) {
      checkAccess().then((ok) => { if (ok) setTimeout(connect, 2000); });
    }
  };
  source.onmessage = (event) => update(JSON.parse(event.data));
}

function setConnection(live) {
  const c = $('connection');
  c.textContent = live ? 'live' : 'reconnecting';
  c.className = `badge ${live ? 'live' : 'off'}`;
}

function setLamp(id, on) { $(id).classList.toggle('on', on === 1); }

function setText(id, text) {
  const e = $(id);
  if (e.textContent !== text) e.textContent = text;
}

function update(msg) {
  if (msg.info) showInfo(msg.info);
  if (msg.history) showHistory(msg.history);
  if (msg.timing) timing = msg.timing;
  const m = msg.memory;
  $('memory-error').hidden = !!m;
  if (m) {
    const lb0 = $('lb0');
    lb0.classList.toggle('on', m.lb0 === 1);
    lb0.setAttribute('aria-checked', m.lb0 === 1 ? 'true' : 'false');
    setLamp('lb1', m.lb1);
    setLamp('lw4_bit5', m.lw4_bit5);
    setText('lw0', String(m.lw0));
    setText('lw1', String(m.lw1));
    setText('lw3', String(m.lw3));
    addPoint(msg.t_ms / 1000, m.lw0, m.lw1);
  } else {
    setText('memory-error', msg.memory_error || 'the panel memory is unavailable');
  }
  setText('cycles', msg.cycles === null || msg.cycles === undefined ? '–' : String(msg.cycles));
  showCounts(msg.line);
  if (msg.frames && (msg.frames.length || msg.timing)) addFrames(msg.frames, !!msg.timing);
  if (typeof msg.frames_lost === 'number') framesLost = msg.frames_lost;
  monitorDropped = msg.line && typeof msg.line.dropped === 'number' ? msg.line.dropped : 0;
  showDropped();
  if (msg.watch) showWatchValues(msg.watch);
  if (msg.sim) showSim(msg.sim);
  redrawCharts(msg.t_ms / 1000);
}

function showInfo(info) {
  const changed = info.limits && (info.limits.readable !== limits.readable ||
                                  info.limits.writable !== limits.writable);
  limits = info.limits || limits;
  setText('line', info.line || '');
  $('no-monitor').hidden = !!info.monitor;
  $('sim').hidden = !info.simulate;
  $('reset-counts').hidden = !info.reset;
  $('captures').hidden = !info.capture;
  lineInfo = {timeout_ms: info.timeout_ms, character_ms: info.character_ms};
  setText('timing-timeout', typeof info.timeout_ms === 'number'
    ? `the driver's time-out ${info.timeout_ms.toFixed(1)} ms` : '');
  $('watch-hint').textContent =
    `readable LB/LW 0..${limits.readable - 1}, writable 0..${limits.writable - 1}`;
  // The limits decide which rows can be changed; a stream that merely
  // reconnects leaves the rows, and what is being typed in them, alone.
  if (changed) renderWatch();
}

function showCounts(line) {
  const body = $('counts').tBodies[0];
  if (!line) {
    body.replaceChildren();
    return;
  }
  if (!body.rows.length) {
    for (let i = 0; i < COUNT_NAMES.length; i += 2) {
      const row = body.insertRow();
      for (const [key, label] of COUNT_NAMES.slice(i, i + 2)) {
        row.insertCell().textContent = label;
        row.insertCell().dataset.key = key;
      }
    }
  }
  for (const cell of body.querySelectorAll('td[data-key]')) {
    const v = line[cell.dataset.key];
    const text = v === undefined ? '–' : String(v);
    if (cell.textContent !== text) cell.textContent = text;
  }
}

// ---- the charts --------------------------------------------------------------------

// Both time charts run over the same minute with value axes of one width, so
// that a moment is at the same place on each.
function timeScale() {
  // The window's own ends are no round numbers: ticks at round ones alone.
  return {type: 'linear', title: {display: true, text: 's since start'}, ticks: {includeBounds: false}};
}

function valueScale(text, extra) {
  return Object.assign({
    title: {display: true, text},
    afterFit: (scale) => { scale.width = AXIS_WIDTH; },
  }, extra);
}

function chartOptions(y) {
  return {
    animation: false,
    parsing: false,
    normalized: true,
    maintainAspectRatio: false,
    elements: {point: {radius: 0}, line: {borderWidth: 2}},
    scales: {x: timeScale(), y},
    plugins: {
      // Only what the chart holds now: a line without faults lists none.
      legend: {position: 'top', labels: {boxWidth: 12, usePointStyle: true,
        filter: (item, data) => data.datasets[item.datasetIndex].data.length > 0}},
      tooltip: {enabled: false},
    },
  };
}

function makeChart() {
  if (typeof Chart === 'undefined') return null;
  return new Chart($('chart'), {
    type: 'line',
    data: {datasets: [
      {label: 'LW0', data: [], borderColor: '#2563eb', backgroundColor: '#2563eb', pointStyle: 'line'},
      {label: 'LW1', data: [], borderColor: '#d97706', backgroundColor: '#d97706', pointStyle: 'line'},
    ]},
    options: chartOptions(valueScale('value')),
  });
}

function makeTimingChart() {
  if (typeof Chart === 'undefined') return null;
  const line = (name, label, color, more) => Object.assign(
    {name, label, data: [], borderColor: color, backgroundColor: color, borderWidth: 1.5}, more);
  return new Chart($('timing'), {
    type: 'line',
    data: {datasets: [
      line('turnaround', 'turnaround', '#16a34a', {pointStyle: 'line', borderWidth: 1}),
      line('period', 'cycle period', '#2563eb', {pointStyle: 'line'}),
      line('wait', 'time-out', '#dc2626', {pointStyle: 'line', borderDash: [6, 4]}),
      ...OUTCOMES.map((o) => line(o.key, o.label, o.color,
                                  {showLine: false, pointStyle: 'triangle', pointRadius: 5})),
    ]},
    options: chartOptions(valueScale('ms', {beginAtZero: true})),
  });
}

function makeHistogram() {
  if (typeof Chart === 'undefined') return null;
  return new Chart($('histogram'), {
    type: 'bar',
    data: {labels: [], datasets: [{label: 'replies', data: [], backgroundColor: [],
                                   barPercentage: 1, categoryPercentage: 1}]},
    options: {
      animation: false,
      maintainAspectRatio: false,
      scales: {
        x: {title: {display: true, text: 'turnaround, ms (bin start)'},
            ticks: {maxRotation: 0, autoSkip: true}},
        y: {beginAtZero: true, title: {display: true, text: 'replies'}, ticks: {precision: 0}},
      },
      plugins: {legend: {display: false}, tooltip: {enabled: false}},
    },
  });
}

// A stream's first message brings the last minute; a reconnect starts afresh.
function showHistory(history) {
  if (!chart) return;
  const [a, b] = chart.data.datasets;
  a.data = history.map(([t, lw0]) => ({x: t / 1000, y: lw0}));
  b.data = history.map(([t, , lw1]) => ({x: t / 1000, y: lw1}));
  lastRedraw = 0;
}

function addPoint(t, lw0, lw1) {
  if (!chart) return;
  const [a, b] = chart.data.datasets;
  a.data.push({x: t, y: lw0});
  b.data.push({x: t, y: lw1});
  while (a.data.length && a.data[0].x < t - WINDOW_S) {
    a.data.shift();
    b.data.shift();
  }
}

// t: the sample's time, s. The charts are drawn a few times a second at most.
function redrawCharts(t) {
  const now = performance.now();
  if (now - lastRedraw < CHART_REDRAW_MS) return;
  lastRedraw = now;
  const min = Math.max(0, t - WINDOW_S);
  const max = Math.max(t, WINDOW_S);
  for (const c of [chart, timingChart]) {
    if (!c) continue;
    c.options.scales.x.min = min;
    c.options.scales.x.max = max;
  }
  if (chart) chart.update('none');
  showTiming(min, max);
  showHistogram();
}

// The frame's outcome when it is not a request or a valid reply taken in
// time, else null.
function outcomeOf(f) {
  if (f.late) return 'late';
  if (f.stale) return 'stale';
  if (f.kind === 'request' || f.kind === 'valid') return null;
  return OUTCOMES.some((o) => o.key === f.kind) ? f.kind : 'noise';
}

function showTiming(min, max) {
  if (!timingChart) return;
  const series = {turnaround: [], period: [], wait: []};
  for (const o of OUTCOMES) series[o.key] = [];
  const timeout = lineInfo.timeout_ms;
  let lastRequest = null;
  for (const f of timing) {
    const x = f.t_ms / 1000;
    if (f.dir === 'tx' && f.kind === 'request') {
      if (lastRequest !== null) {
        const period = f.t_ms - lastRequest;
        series.period.push({x, y: period <= POLL_GAP_MS ? period : null});
      }
      lastRequest = f.t_ms;
    }
    const turnaround = typeof f.turnaround_ms === 'number' ? f.turnaround_ms : null;
    if (turnaround !== null) series.turnaround.push({x, y: turnaround});
    const outcome = outcomeOf(f);
    if (outcome) {
      // A time-out on the line of the wait that ran out; a frame without a
      // turnaround (noise) along the bottom.
      const wait = typeof f.timeout_ms === 'number' ? f.timeout_ms : timeout;
      const y = turnaround !== null ? turnaround : f.kind === 'timeout' && wait ? wait : 0;
      series[outcome].push({x, y});
    }
  }
  if (typeof timeout === 'number') series.wait = [{x: min, y: timeout}, {x: max, y: timeout}];
  for (const d of timingChart.data.datasets) {
    d.data = series[d.name];
    if (d.name === 'wait' && typeof timeout === 'number') d.label = `time-out ${timeout.toFixed(1)} ms`;
  }
  timingChart.update('none');
}

// Turnarounds in bins of 1 ms, or of one character time where a character
// takes longer: replies arrive a character at a time, and finer bins would
// leave empty ones between the full.
function showHistogram() {
  const values = timing.filter((f) => typeof f.turnaround_ms === 'number')
    .map((f) => f.turnaround_ms).sort((a, b) => a - b);
  const n = values.length;
  // The nearest rank, a value that some reply took; in whole percent, so
  // that no rounding moves it to the next.
  const rank = (percent) => values[Math.max(0, Math.ceil((percent * n) / 100) - 1)];
  const ms = (v) => (n ? `${v.toFixed(1)} ms` : '–');
  setText('turnaround-p50', ms(rank(50)));
  setText('turnaround-p99', ms(rank(99)));
  setText('turnaround-max', ms(values[n - 1]));
  setText('turnaround-count', String(n));
  const character = lineInfo.character_ms;
  const base = typeof character === 'number' && character > 1 ? character : 1;
  let width = base;
  if (n) width *= Math.max(1, Math.ceil((values[n - 1] - values[0]) / base / MAX_BINS));
  setText('histogram-bins', base === 1 ? `bins of ${width} ms`
    : `bins of ${width === base ? 'a character time' : `${width / base} character times`}, ` +
      `${width.toFixed(2)} ms`);
  if (!histogramChart) return;
  const labels = [];
  const counts = [];
  const colors = [];
  if (n) {
    const first = Math.floor(values[0] / width);
    for (let k = first; k <= Math.floor(values[n - 1] / width); ++k) {
      labels.push((k * width).toFixed(width < 10 ? 1 : 0));
      counts.push(0);
      // Past the driver's time-out: a reply it no longer waited for.
      const late = typeof lineInfo.timeout_ms === 'number' && k * width >= lineInfo.timeout_ms;
      colors.push(late ? '#d97706' : '#16a34a');
    }
    for (const v of values) ++counts[Math.floor(v / width) - first];
  }
  histogramChart.data.labels = labels;
  histogramChart.data.datasets[0].data = counts;
  histogramChart.data.datasets[0].backgroundColor = colors;
  histogramChart.update('none');
}

// ---- frames ----------------------------------------------------------------------------

function frameClass(kind) {
  if (kind === 'request') return 'request';
  if (kind === 'valid') return 'valid';
  if (kind === 'timeout') return 'timeout';
  if (kind === 'noise') return 'noise';
  return BAD_KINDS.includes(kind) ? 'bad' : '';
}

function passesFilter(f) {
  const dir = $('frame-dir').value;
  const kind = $('frame-kind').value;
  if (dir && f.dir !== dir) return false;
  if (!kind) return true;
  if (kind === 'late') return !!f.late;
  if (kind === 'stale') return !!f.stale;
  if (kind === 'not_valid') return outcomeOf(f) !== null;
  return f.kind === kind;
}

function frameRow(f) {
  const row = document.createElement('tr');
  row.className = frameClass(f.kind);
  row.dataset.kind = f.kind;
  row.dataset.dir = f.dir;
  row.insertCell().textContent = typeof f.t_ms === 'number' ? f.t_ms.toFixed(1) : '';
  row.insertCell().textContent = f.dir || '';
  row.insertCell().textContent = f.hex || '';
  const kind = row.insertCell();
  kind.textContent = f.kind || '';
  for (const flag of ['late', 'stale']) {
    if (f[flag]) {
      const s = document.createElement('span');
      s.className = 'flag';
      s.textContent = flag;
      kind.append(s);
    }
  }
  let text = f.text || '';
  if (typeof f.turnaround_ms === 'number') text += ` (turnaround ${f.turnaround_ms.toFixed(1)} ms)`;
  row.insertCell().textContent = text;
  return row;
}

// first: the stream's first message, whose frames are the host's kept ones
// and whose timing holds them already.
function addFrames(list, first) {
  if (first) frames = [];
  for (const f of list) {
    frames.push({n: ++frameNumber, f});
    if (!first) timing.push(f);
  }
  if (frames.length > FRAMES_KEPT) frames.splice(0, frames.length - FRAMES_KEPT);
  const newest = timing.length ? timing[timing.length - 1].t_ms : 0;
  let old = 0;
  while (old < timing.length && timing[old].t_ms < newest - WINDOW_S * 1000) ++old;
  if (old) timing.splice(0, old);
  if (paused) {
    heldBack += list.length;
    showPaused();
    return;
  }
  if (first) {
    renderFrames();
    return;
  }
  const body = $('frames').tBodies[0];
  for (const f of list) if (passesFilter(f)) body.prepend(frameRow(f));
  while (body.rows.length > MAX_ROWS) body.deleteRow(-1);
  showFrameCount();
}

// The newest MAX_ROWS frames that pass the filter; while paused, of those
// that had come when the table stopped.
function renderFrames() {
  const rows = [];
  for (let i = frames.length - 1; i >= 0 && rows.length < MAX_ROWS; --i) {
    const {n, f} = frames[i];
    if ((!paused || n <= pausedAt) && passesFilter(f)) rows.push(frameRow(f));
  }
  $('frames').tBodies[0].replaceChildren(...rows);
  showFrameCount();
}

function showFrameCount() {
  const shown = $('frames').tBodies[0].rows.length;
  const filtered = $('frame-kind').value || $('frame-dir').value;
  setText('frame-count', `(${shown}${filtered ? ' that pass the filter' : ''}, newest first)`);
}

function showPaused() {
  const p = $('frame-paused');
  p.hidden = !paused;
  if (paused) setText('frame-paused', `${heldBack} new ${heldBack === 1 ? 'frame' : 'frames'} held back`);
}

function setPaused(on) {
  paused = on;
  pausedAt = frameNumber;
  heldBack = 0;
  const b = $('frame-pause');
  b.textContent = on ? 'resume' : 'pause';
  b.setAttribute('aria-pressed', on ? 'true' : 'false');
  showPaused();
  if (!on) renderFrames();
}

function showDropped() {
  const parts = [];
  if (monitorDropped > 0) parts.push(`${monitorDropped} dropped by the monitor's outputs`);
  if (framesLost > 0) parts.push(`${framesLost} missed by this page`);
  const d = $('frame-dropped');
  d.hidden = parts.length === 0;
  if (parts.length) setText('frame-dropped', `frames: ${parts.join(', ')}`);
}

// ---- the watch table ---------------------------------------------------------------------

// A value field with its "set" button. The text goes to the host as typed,
// which reads it as panelctl does (1234, 0x4D2, -1); send(text) resolves as
// put() does. A taken value clears the field; a refused one stays, marked,
// with the host's reason beside it.
function setForm(send) {
  const form = document.createElement('form');
  form.className = 'set-form';
  const input = document.createElement('input');
  input.type = 'text';
  input.autocomplete = 'off';
  input.spellcheck = false;
  input.placeholder = '1234 or 0x4D2';
  input.setAttribute('aria-label', 'new value');
  input.required = true;
  const set = document.createElement('button');
  set.textContent = 'set';
  const refusal = document.createElement('span');
  refusal.className = 'refusal';
  refusal.hidden = true;
  form.append(input, set, refusal);
  input.oninput = () => {
    input.classList.remove('refused');
    input.removeAttribute('aria-invalid');
    refusal.hidden = true;
  };
  form.onsubmit = (e) => {
    e.preventDefault();
    send(input.value.trim()).then((r) => {
      if (r.ok) {
        input.value = '';
        return;
      }
      input.classList.add('refused');
      input.setAttribute('aria-invalid', 'true');
      refusal.textContent = r.error;
      refusal.hidden = false;
    });
  };
  return form;
}

function renderWatch() {
  const body = $('watch').tBodies[0];
  body.replaceChildren();
  for (const name of watchList) {
    const a = parseAddress(name);
    const row = body.insertRow();
    row.dataset.address = a.name;
    row.insertCell().textContent = a.name;
    const value = row.insertCell();
    value.className = 'value-cell';
    value.textContent = '–';
    const change = row.insertCell();
    if (a.number >= limits.writable) {
      change.textContent = 'read-only';
      change.className = 'muted';
    } else if (a.kind === 'LB') {
      const b = document.createElement('button');
      b.textContent = 'toggle';
      b.onclick = () => put(apiPath(a), {value: value.textContent === '1' ? 0 : 1});
      change.append(b);
    } else {
      change.append(setForm((text) => put(apiPath(a), {value: text})));
    }
    const remove = document.createElement('button');
    remove.textContent = '×';
    remove.title = 'stop watching';
    remove.onclick = () => {
      watchList = watchList.filter((n) => n !== a.name);
      saveWatch();
      renderWatch();
      connect();
    };
    row.insertCell().append(remove);
  }
}

function showWatchValues(values) {
  for (const row of $('watch').tBodies[0].rows) {
    const v = values[row.dataset.address];
    if (v !== undefined) row.querySelector('.value-cell').textContent = String(v);
  }
}

function addWatch(e) {
  e.preventDefault();
  const input = $('watch-address');
  const a = parseAddress(input.value);
  if (!a) {
    toast(`'${input.value}' is not an address: LB or LW and a number, as LB12 or LW100`, true);
    return;
  }
  if (a.number >= limits.readable) {
    toast(`${a.name} is out of range (${a.kind}0..${a.kind}${limits.readable - 1})`, true);
    return;
  }
  if (!watchList.includes(a.name)) watchList.push(a.name);
  input.value = '';
  saveWatch();
  renderWatch();
  connect();
}

// ---- the simulator ---------------------------------------------------------------------

// The fault form in the simulator's own words: "bad-crc every 5 for 10
// requests", "delay 250"; the host checks it as panelctl sim does.
function planText() {
  const fault = $('sim-fault').value;
  const words = [fault];
  const ms = $('sim-delay').value.trim();
  if (fault === 'delay' && ms) words.push(ms);
  const every = $('sim-every').value.trim();
  if (every) words.push('every', every);
  const count = $('sim-for').value.trim();
  if (count) words.push('for', count, 'requests');
  return words.join(' ');
}

function applyPlan(e) {
  if (e) e.preventDefault();
  put('/api/sim', {fault: planText()}).then((r) => {
    const refusal = $('sim-refusal');
    refusal.hidden = r.ok;
    if (!r.ok) {
      refusal.textContent = r.error;
      return;
    }
    planDirty = false;
    toast(`fault ${r.answer.fault_text || r.answer.fault}`);
  });
}

function showDelayField() { $('sim-delay-box').hidden = $('sim-fault').value !== 'delay'; }

function showSim(sim) {
  const select = $('sim-fault');
  const faults = sim.faults || [];
  if (select.options.length !== faults.length) {
    select.replaceChildren(...faults.map((f) => new Option(f, f)));
  }
  // The plan in force, unless the form holds edits not applied yet.
  if (!planDirty) {
    if (select.value !== sim.fault) select.value = sim.fault;
    const fields = {
      'sim-every': sim.every > 1 ? String(sim.every) : '',
      'sim-for': sim.for_requests === null || sim.for_requests === undefined ? '' : String(sim.for_requests),
      'sim-delay': sim.delay_ms === null || sim.delay_ms === undefined ? '' : String(sim.delay_ms),
    };
    for (const [id, text] of Object.entries(fields)) if ($(id).value !== text) $(id).value = text;
    showDelayField();
  }
  const parts = [];
  if (sim.fault_text) parts.push(sim.fault_text);
  if (sim.pattern) parts.push(`pattern ${sim.pattern}`);
  if (sim.requests !== undefined) parts.push(`requests ${sim.requests}`);
  if (sim.answered !== undefined) parts.push(`answered ${sim.answered}`);
  setText('sim-info', parts.join(', '));
  showReplay(sim.replay);
  $('sim-scenario-box').hidden = sim.scenario === undefined;
  if (sim.scenario !== undefined) {
    setText('sim-scenario', typeof sim.scenario === 'string' ? sim.scenario : JSON.stringify(sim.scenario));
    const scenarios = $('sim-scenarios');
    scenarios.hidden = !Array.isArray(sim.scenarios);
    if (Array.isArray(sim.scenarios) && scenarios.options.length !== sim.scenarios.length) {
      scenarios.replaceChildren(...sim.scenarios.map((s) => new Option(s, s)));
    }
  }
  const registers = sim.registers || [];
  const body = $('sim-registers').tBodies[0];
  if (!lastSim || (lastSim.registers || []).length !== registers.length) {
    body.replaceChildren();
    registers.forEach((_, k) => {
      const row = body.insertRow();
      row.insertCell().textContent = `HR${k}`;
      row.insertCell().className = 'value-cell';
      row.insertCell().append(setForm((text) => put('/api/sim', {registers: {[k]: text}})));
    });
  }
  registers.forEach((v, k) => {
    const cell = body.rows[k].cells[1];
    if (cell.textContent !== String(v)) cell.textContent = String(v);
  });
  lastSim = sim;
}

// A replay of a capture: where it stands in the recording and how often the
// driver did not do what the recording did. Nothing while there is none.
function showReplay(replay) {
  const box = $('sim-replay');
  box.hidden = !replay || typeof replay !== 'object';
  if (box.hidden) return;
  const parts = [];
  const known = ['exchange', 'of', 'recorded_ms', 'divergences', 'pass', 'state'];
  if (replay.exchange !== undefined) {
    parts.push(`replay: exchange ${replay.exchange}` +
               (replay.of !== undefined ? ` of ${replay.of}` : ''));
  } else {
    parts.push('replay');
  }
  if (typeof replay.recorded_ms === 'number') parts.push(`recorded at ${replay.recorded_ms.toFixed(1)} ms`);
  const divergences = replay.divergences;
  if (divergences !== undefined) {
    parts.push(`${divergences} ${divergences === 1 ? 'divergence' : 'divergences'}`);
  }
  if (typeof replay.pass === 'number' && replay.pass > 1) parts.push(`pass ${replay.pass}`);
  if (replay.state) parts.push(String(replay.state));
  for (const [key, value] of Object.entries(replay)) {
    if (!known.includes(key)) parts.push(`${key} ${typeof value === 'object' ? JSON.stringify(value) : value}`);
  }
  setText('sim-replay-text', parts.join(', '));
  box.classList.toggle('diverged', typeof divergences === 'number' && divergences > 0);
  const progress = $('sim-replay-progress');
  progress.hidden = !(replay.of > 0);
  if (replay.of > 0) {
    progress.max = replay.of;
    progress.value = Math.min(replay.exchange || 0, replay.of);
  }
}

// ---- start ---------------------------------------------------------------------------

document.addEventListener('DOMContentLoaded', () => {
  chart = makeChart();
  timingChart = makeTimingChart();
  histogramChart = makeHistogram();
  $('frame-kind').replaceChildren(...FRAME_FILTERS.map((k) => new Option(k.label, k.key)));
  $('frame-filter').onsubmit = (e) => e.preventDefault();
  $('frame-kind').onchange = renderFrames;
  $('frame-dir').onchange = renderFrames;
  $('frame-pause').onclick = () => setPaused(!paused);
  $('lb0').onclick = () => {
    const on = $('lb0').classList.contains('on');
    put('/api/lb/0', {value: on ? 0 : 1});
  };
  $('watch-add').onsubmit = addWatch;
  $('sim-plan').onsubmit = applyPlan;
  $('sim-plan').oninput = () => { planDirty = true; };
  $('sim-fault').onchange = () => {
    showDelayField();
    applyPlan();
  };
  $('reset-counts').onclick = () => {
    put('/api/line', {reset: true}).then((r) => { if (r.ok) toast('line counts reset'); });
  };
  $('sim-scenarios').onchange = (e) => put('/api/sim', {scenario: e.target.value});
  renderWatch();
  checkAccess().then((ok) => { if (ok) connect(); });
});
