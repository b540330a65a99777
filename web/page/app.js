// The panel page: one event stream brings every update; writes are PUTs of JSON.
// The panel's cookie (set when the page was opened with its token) goes with
// every request; without it the API answers 401 and the page says so.
'use strict';

const WINDOW_S = 60;      // the chart's time span
const MAX_FRAMES = 200;   // rows kept in the frame list
const CHART_REDRAW_MS = 250;
const COUNT_NAMES = [
  ['requests', 'requests'], ['valid', 'valid replies'], ['timeouts', 'time-outs'],
  ['bad_crc', 'bad CRC'], ['exceptions', 'exceptions'], ['wrong_slave', 'wrong slave'],
  ['wrong_function', 'wrong function or byte count'], ['truncated', 'truncated'],
  ['late', 'late'], ['stale', 'stale'], ['noise', 'noise'], ['loss_pct', 'loss %'],
];
const BAD_KINDS = ['bad_crc', 'exception', 'wrong_slave', 'wrong_function', 'wrong_byte_count',
                   'truncated'];

const $ = (id) => document.getElementById(id);
let limits = {readable: 10000, writable: 9000};
let source = null;
let chart = null;
let lastRedraw = 0;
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
  if (msg.frames && msg.frames.length) addFrames(msg.frames);
  if (msg.watch) showWatchValues(msg.watch);
  if (msg.sim) showSim(msg.sim);
}

function showInfo(info) {
  const changed = info.limits && (info.limits.readable !== limits.readable ||
                                  info.limits.writable !== limits.writable);
  limits = info.limits || limits;
  setText('line', info.line || '');
  $('no-monitor').hidden = !!info.monitor;
  $('sim').hidden = !info.simulate;
  $('reset-counts').hidden = !info.reset;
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

// ---- the chart ---------------------------------------------------------------------

function makeChart() {
  if (typeof Chart === 'undefined') return null;
  return new Chart($('chart'), {
    type: 'line',
    data: {datasets: [
      {label: 'LW0', data: [], borderColor: '#2563eb', backgroundColor: '#2563eb'},
      {label: 'LW1', data: [], borderColor: '#d97706', backgroundColor: '#d97706'},
    ]},
    options: {
      animation: false,
      parsing: false,
      normalized: true,
      maintainAspectRatio: false,
      elements: {point: {radius: 0}, line: {borderWidth: 2}},
      scales: {
        x: {type: 'linear', title: {display: true, text: 's since start'}},
        y: {title: {display: true, text: 'value'}},
      },
      plugins: {legend: {position: 'top'}, tooltip: {enabled: false}},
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
  const now = performance.now();
  if (now - lastRedraw >= CHART_REDRAW_MS) {
    lastRedraw = now;
    chart.options.scales.x.min = Math.max(0, t - WINDOW_S);
    chart.options.scales.x.max = Math.max(t, WINDOW_S);
    chart.update('none');
  }
}

// ---- frames ----------------------------------------------------------------------------

function frameClass(kind) {
  if (kind === 'request') return 'request';
  if (kind === 'valid') return 'valid';
  if (kind === 'timeout') return 'timeout';
  if (kind === 'noise') return 'noise';
  return BAD_KINDS.includes(kind) ? 'bad' : '';
}

function addFrames(frames) {
  const body = $('frames').tBodies[0];
  for (const f of frames) {
    const row = document.createElement('tr');
    row.className = frameClass(f.kind);
    row.dataset.kind = f.kind;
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
    body.prepend(row);
  }
  while (body.rows.length > MAX_FRAMES) body.deleteRow(-1);
  setText('frame-count', `(last ${body.rows.length})`);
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

// ---- start ---------------------------------------------------------------------------

document.addEventListener('DOMContentLoaded', () => {
  chart = makeChart();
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
