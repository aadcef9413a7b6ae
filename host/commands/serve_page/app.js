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
  post("click", { x, y });
});

$("set").addEventListener("click", () => {
  const body = {};
  for (const [field, id] of [["lat_deg", "lat"], ["lon_deg", "lon"], ["heading", "heading"]]) {
    const v = numberOf(id);
    if (v !== undefined) body[field] = v;
  }
  post("set", body);
});

$("set-var").addEventListener("click", () => {
  post("var", { id: $("var-id").value.trim(), value: numberOf("var-value") ?? 0 });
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

fetch("/state").then((r) => r.json()).then((first) => {
  addLog(first.log);
  show(first);
});
