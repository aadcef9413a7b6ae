// The page of `gaugehost serve`: every control posts one action, and every answer carries
// the gauge's state and the calls of each frame the action ran.
"use strict";

const $ = (id) => document.getElementById(id);
const gauge = $("gauge");
const LOG_ENTRIES = 200; // frames the side panel keeps
let state = null;
let running = null; // null, "frame" or "fly"
window.gaugeSounds = 0; // sounds the page has fetched and started

function hexArgs(args) {
  return args.join(", ");
}

function describe(entry) {
  const lines = [];
  let head = `frame ${entry.frame} ${entry.op}`;
  if (entry.at) head += ` at ${entry.at[0]},${entry.at[1]} area ${entry.area ?? "none"}`;
  lines.push([head, ""]);
  for (const c of entry.services) lines.push([`  service ${c.service}(${hexArgs(c.args)})`, ""]);
  for (const c of entry.sound) {
    lines.push([`  sound ${c.object}.${c.method}(${hexArgs(c.args)}) = ${c.result}`, "sound"]);
  }
  for (const v of entry.violations) lines.push([`  VIOLATION ${v}`, "violation"]);
  return lines;
}

// Each entry is one block, its frame line first; the newest block goes on top.
function addLog(entries) {
  const log = $("log");
  for (const entry of entries) {
    const block = document.createElement("div");
    for (const [line, kind] of describe(entry)) {
      const div = document.createElement("div");
      div.textContent = line;
      if (kind) div.className = kind;
      block.append(div);
    }
    log.prepend(block);
  }
  while (log.childNodes.length > LOG_ENTRIES) log.lastChild.remove();
}

function show(next) {
  const first = state === null;
  state = next;
  $("name").textContent = state.gauge;
  document.title = `${state.gauge} - gaugehost`;
  $("where").textContent = `frame ${state.frame}`;
  if (state.stopped) {
    $("status").textContent = "stopped";
    $("status").className = "stopped";
    $("stopped").style.display = "block";
    $("stopped").textContent = state.broke_contract
      ? `The gauge broke its contract and has stopped: ${state.stopped}`
      : `The gauge has stopped: ${state.stopped}`;
    stopRunning();
    for (const b of ["set", "set-var", "step", "run", "fly"]) $(b).disabled = true;
  } else {
    $("status").textContent = running ? (running === "fly" ? "flying" : "running") : "ready";
  }
  for (const [field, id] of [["lat_deg", "lat"], ["lon_deg", "lon"], ["heading", "heading"]]) {
    if (document.activeElement !== $(id) && (first || running)) {
      const v = state.aircraft[field];
      $(id).value = typeof v === "number" ? +v.toFixed(6) : "";
    }
  }
  showAreas();
  record(state);
  if (String(state.picture) !== gauge.dataset.picture) {
    const picture = state.picture;
    gauge.onload = () => { gauge.dataset.picture = String(picture); };
    gauge.src = `/frame.png?v=${picture}`;
  }
}

async function post(action, body) {
  const response = await fetch(`/${action}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok) {
    $("error").textContent = (await response.text()).trim();
    return false;
  }
  $("error").textContent = "";
  const next = await response.json();
  addLog(next.log);
  if (next.new_sound) playSound(next.sound);
  show(next);
  return true;
}

function playSound(id) {
  const audio = new Audio(`/sound.wav?n=${id}`);
  audio.addEventListener("canplaythrough", () => { window.gaugeSounds += 1; }, { once: true });
  audio.play().catch(() => {}); // a browser may refuse to play before the first click
}

function numberOf(id) {
  const text = $(id).value.trim();
  return text === "" ? undefined : Number(text);
}

gauge.addEventListener("click", (event) => {
  if (!state) return;
  // The picture is the gauge enlarged by the scale, shown at whatever size the page gives it.
  const ratio = gauge.naturalWidth / gauge.clientWidth;
  const x = Math.floor((event.offsetX * ratio) / state.scale);
  const y = Math.floor((event.offsetY * ratio) / state.scale);
  act("click", { x, y });
});

// A click or a setting, as the script step of its name, which runs no frame; then, where the
// page is asked to, one frame to show what it did (both are in the saved script).
async function act(action, body) {
  if (await post(action, body) && $("frame-after").checked && !running) {
    await post("frame", { count: 1 });
  }
}

$("set").addEventListener("click", () => {
  const body = {};
  for (const [field, id] of [["lat_deg", "lat"], ["lon_deg", "lon"], ["heading", "heading"]]) {
    const v = numberOf(id);
    if (v !== undefined) body[field] = v;
  }
  act("set", body);
});

$("set-var").addEventListener("click", () => {
  act("var", { id: $("var-id").value.trim(), value: numberOf("var-value") ?? 0 });
});

$("step").addEventListener("click", () => post("frame", { count: 1 }));

// Runs frames at the host's rate until paused: each request waits for the last answer.
async function runLoop(kind) {
  const period = 1000 / (state ? state.frames_per_second : 18);
  let due = performance.now();
  while (running === kind) {
    const ok = kind === "fly"
      ? await post("fly", { knots: numberOf("knots") ?? 0, turn: numberOf("turn") ?? 0, frames: 1 })
      : await post("frame", { count: 1 });
    if (!ok) { stopRunning(); break; }
    due += period;
    const wait = due - performance.now();
    if (wait < -period) due = performance.now(); // fell behind: do not race to catch up
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, wait)));
  }
}

function startRunning(kind) {
  if (running) return;
  running = kind;
  $("run").disabled = true;
  $("fly").disabled = true;
  $("pause").disabled = false;
  runLoop(kind);
}

function stopRunning() {
  running = null;
  $("run").disabled = !!(state && state.stopped);
  $("fly").disabled = !!(state && state.stopped);
  $("pause").disabled = true;
}

$("run").addEventListener("click", () => startRunning("frame"));
$("fly").addEventListener("click", () => startRunning("fly"));
$("pause").addEventListener("click", () => { stopRunning(); if (state) show(state); });

// The mouse areas over the picture: each child box outlined and numbered, and above the
// calls a list of them in the same colours, each with its cursor and events named (the raw
// numbers on hover).
const AREA_COLOURS = ["#ff4040", "#40dc40", "#50a0ff", "#ffc800", "#ff40ff", "#00e6e6"];

function showAreas() {
  const svg = $("areas");
  const on = $("show-areas").checked && state && state.width > 0;
  svg.style.display = on ? "block" : "none";
  $("area-panel").style.display = on ? "block" : "none";
  if (!on) return;
  const w = state.width / state.scale, h = state.height / state.scale;
  svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
  svg.replaceChildren();
  const list = [];
  state.areas.forEach((a, i) => {
    const colour = AREA_COLOURS[i % AREA_COLOURS.length];
    const [x, y, bw, bh] = a.box;
    const rect = document.createElementNS("http://www.w3.org/2000/svg", "rect");
    for (const [k, v] of [["x", x + 0.25], ["y", y + 0.25], ["width", Math.max(bw - 0.5, 0)],
      ["height", Math.max(bh - 0.5, 0)], ["fill", "none"], ["stroke", colour],
      ["stroke-width", 0.5]]) rect.setAttribute(k, v);
    const label = document.createElementNS("http://www.w3.org/2000/svg", "text");
    label.setAttribute("x", x + 1);
    label.setAttribute("y", y + 4.5);
    label.setAttribute("fill", colour);
    label.textContent = `#${a.record}`;
    svg.append(rect, label);
    const line = document.createElement("div");
    line.style.color = colour;
    line.textContent = `#${a.record}  box ${x},${y} ${bw}x${bh}  ${a.said}`;
    line.title = `cursor ${a.cursor}, mouse_flags ${a.mouse_flags}`;
    list.push(line);
  });
  if (list.length === 0) list.push("no mouse areas");
  $("area-list").replaceChildren(...list);
}

$("show-areas").addEventListener("change", showAreas);

// The live plot: every reading that is a number (a callback's result, or a readout whose
// text reads as one), one panel each for those that changed, against the frame's time.
const PLOT_FRAMES = 1000;
const history = []; // {t, values: {name: number}}

function readings(elements) {
  const values = {};
  for (const e of elements) {
    for (const [k, v] of Object.entries(e)) {
      if (["element", "kind", "hidden", "text"].includes(k)) continue;
      if (typeof v === "number") values[`#${e.element} ${e.kind} ${k}`] = v;
    }
    if (typeof e.text === "string") {
      const n = parseFloat(e.text);
      if (Number.isFinite(n)) values[`#${e.element} ${e.kind} text`] = n;
    }
  }
  return values;
}

function record(s) {
  if (!s.elements || s.elements.length === 0) return;
  const t = s.frame / s.frames_per_second;
  if (history.length > 0 && history[history.length - 1].t === t) return;
  history.push({ t, values: readings(s.elements) });
  if (history.length > PLOT_FRAMES) history.shift();
  drawPlot();
}

// The canvas is as large as the page makes it, drawn at the screen's own pixels.
function drawPlot() {
  const canvas = $("plot");
  const g = canvas.getContext("2d");
  const dpr = window.devicePixelRatio || 1;
  const width = canvas.clientWidth, height = canvas.clientHeight;
  if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
  }
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, width, height);
  const names = [...new Set(history.flatMap((h) => Object.keys(h.values)))].filter((n) => {
    const vs = history.map((h) => h.values[n]).filter((v) => v !== undefined);
    return vs.length > 1 && Math.min(...vs) < Math.max(...vs);
  }).slice(0, 5);
  window.gaugePlotted = names;
  if (names.length === 0) return;
  const t0 = history[0].t, t1 = Math.max(history[history.length - 1].t, t0 + 1 / 18);
  const panel = (height - 14) / names.length, left = 44, right = width - 6;
  g.font = "11px ui-monospace, monospace";
  names.forEach((name, p) => {
    const vs = history.map((h) => h.values[name]).filter((v) => v !== undefined);
    const lo = Math.min(...vs), hi = Math.max(...vs);
    const top = p * panel + 14, bottom = (p + 1) * panel - 4;
    const y = (v) => bottom - ((v - lo) / (hi - lo)) * (bottom - top);
    const x = (t) => left + ((t - t0) / (t1 - t0)) * (right - left);
    g.fillStyle = "#aaa";
    g.fillText(`${name}`, left, top - 3);
    g.fillText(String(+hi.toFixed(2)), 2, top + 8);
    g.fillText(String(+lo.toFixed(2)), 2, bottom);
    g.strokeStyle = "#444";
    g.strokeRect(left, top, right - left, bottom - top);
    g.strokeStyle = AREA_COLOURS[(p + 2) % AREA_COLOURS.length];
    g.beginPath();
    let drawing = false;
    for (const h of history) {
      const v = h.values[name];
      if (v === undefined) { drawing = false; continue; }
      if (drawing) g.lineTo(x(h.t), y(v)); else g.moveTo(x(h.t), y(v));
      drawing = true;
    }
    g.stroke();
  });
  g.fillStyle = "#aaa";
  g.fillText(`time ${t0.toFixed(1)} to ${t1.toFixed(1)} s`, left, height - 1);
}

new ResizeObserver(drawPlot).observe($("plot"));

// With --watch the page asks for the state every moment, and so hears of a rebuilt module:
// a new load shows its picture, its log and what the load said.
let loads = 1;
async function watchModule() {
  try {
    const now = await (await fetch("/state")).json();
    if (now.loads !== loads) {
      loads = now.loads;
      addLog(now.log);
      $("error").textContent = now.load_note ?? "";
    }
    show(now);
  } catch {
    // the server is gone: the page keeps what it showed
  }
  setTimeout(watchModule, 250);
}

fetch("/state").then((r) => r.json()).then((first) => {
  $("save").download = `${first.gauge}.recorded.json`;
  loads = first.loads;
  if (first.watching) setTimeout(watchModule, 250);
  addLog(first.log);
  show(first);
});
