// gaugehost serve in headless Chromium: the page's picture is the one `gaugehost render`
// draws for the same state, a click on it is a click on the gauge, the click's sound reaches
// the browser, what is done in the page replays as a script, and malformed requests are
// answered with a reason.
//
//   node serve_browser.mjs GAUGEHOST GAU_DIR [SCREENSHOT.png]
// Exits 77 (skipped) only where Chromium is not installed.
import { spawn, execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const [gaugehost, gauDir, screenshot] = process.argv.slice(2);
const CHROMIUM = "/usr/bin/chromium";
const SCALE = 3;
if (!existsSync(CHROMIUM)) {
  console.log(`SKIPPED: ${CHROMIUM} is not installed (tools/install-deps installs chromium)`);
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.error("playwright-core is missing: run `npm ci` in tests/browser (./test does)");
  process.exit(1);
}

const failures = [];
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures.push(what);
}

// Starts `gaugehost serve` on a free port and resolves with its address.
function serve(gauge, options = [], file = join(gauDir, `${gauge}.gau`)) {
  const child = spawn(gaugehost, ["serve", file, "--port", "0", "--scale", String(SCALE), ...options],
    { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const m = line.match(/at (http:\/\/\S+\/)$/);
      if (m) resolve({ url: m[1], child });
    });
    child.on("exit", (code) => reject(new Error(`gaugehost serve ${gauge} exited with ${code}`)));
  });
}

const work = mkdtempSync(join(tmpdir(), "gaugehost-browser-"));
let renders = 0;
function render(gauge, args) {
  const out = join(work, `render-${++renders}.png`);
  execFileSync(gaugehost, ["render", join(gauDir, `${gauge}.gau`), "--scale", String(SCALE),
    ...args, "--out", out]);
  return readFileSync(out).toString("base64");
}

// ostrel's next waypoint, the aircraft set, and a flight at 900 knots for a while.
async function nextWaypointAndFly(page, { lat, lon, heading, turn }, milliseconds) {
  await page.click("#gauge", { position: { x: 90 * SCALE + 1, y: 160 * SCALE + 1 } });
  await page.fill("#lat", lat);
  await page.fill("#lon", lon);
  await page.fill("#heading", heading);
  await page.click("#set");
  await page.fill("#knots", "900");
  await page.fill("#turn", turn);
  await page.click("#fly");
  await page.waitForTimeout(milliseconds);
  await page.click("#pause");
}

// Pixels of the page's gauge picture that differ from a PNG's (-1: not the same size).
function differingPixels(page, pngBase64) {
  return page.evaluate(async (b64) => {
    const expected = new Image();
    expected.src = `data:image/png;base64,${b64}`;
    await expected.decode();
    const grab = (img) => {
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext("2d");
      context.drawImage(img, 0, 0);
      return context.getImageData(0, 0, canvas.width, canvas.height).data;
    };
    const a = grab(document.getElementById("gauge"));
    const b = grab(expected);
    if (a.length !== b.length) return -1;
    let n = 0;
    for (let i = 0; i < a.length; i += 4) {
      if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) n++;
    }
    return n;
  }, pngBase64);
}

async function pictureAfter(page, picture) {
  await page.waitForSelector(`#gauge[data-picture="${picture}"]`, { timeout: 10000 });
}

const servers = [];
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--autoplay-policy=no-user-gesture-required"],
});
try {
  const page = await browser.newPage();
  // What the page itself asks for is always there, and nothing goes wrong in its console.
  const pageErrors = [];
  page.on("console", (m) => { if (m.type() === "error") pageErrors.push(m.text()); });
  page.on("response", (r) => { if (r.status() >= 400) pageErrors.push(`${r.status()} ${r.url()}`); });

  // ranvel: PWR, then a heading, each compared with render's picture of the same state.
  const ranvel = await serve("ranvel");
  servers.push(ranvel.child);
  await page.goto(ranvel.url);
  await pictureAfter(page, 1);
  check(await differingPixels(page, render("ranvel", [])) === 0, "ranvel as loaded is render's picture");
  await page.click("#gauge", { position: { x: 10 * SCALE + 1, y: 85 * SCALE + 1 } });
  await pictureAfter(page, 2);
  check(await differingPixels(page, render("ranvel", ["--click", "10,85"])) === 0,
    "ranvel after a click on PWR is render's picture with --click 10,85");
  await page.fill("#heading", "123");
  await page.click("#set");
  await pictureAfter(page, 3);
  check(await differingPixels(page, render("ranvel", ["--click", "10,85", "--heading", "123"])) === 0,
    "ranvel at heading 123 is render's picture with --heading 123");
  // The mouse areas over the picture, and the plot of what the frames changed.
  await page.check("#show-areas");
  check(await page.locator("#areas rect").count() === 5 &&
    (await page.textContent("#area-list")).includes("#2  box 3,80 24x19  hand cursor, left click"),
    "the overlay outlines ranvel's five mouse areas and lists them");
  check((await page.evaluate(() => window.gaugePlotted)).some((n) => n.includes("rotation_callback")),
    "the plot follows the pointer, which the heading turned");
  await page.uncheck("#show-areas");
  const log = await page.textContent("#log");
  check(log.includes("event_trigger") && log.includes("element_list_update"),
    "the side panel lists the click's and the frames' service calls");

  // Malformed requests, sent as any program on this machine could.
  const answers = [
    ["bad JSON", "click", { body: "{\"x\":", type: "application/json" }, 400],
    ["a form post", "click", { body: "x=1&y=2", type: "application/x-www-form-urlencoded" }, 415],
    ["an oversized body", "click", { body: `{"x":1,"y":2,"pad":"${"p".repeat(100000)}"}`, type: "application/json" }, 413],
    ["an unknown action", "shutdown", { body: "{}", type: "application/json" }, 404],
    ["a coordinate past 32 bits", "click", { body: "{\"x\":1e12,\"y\":0}", type: "application/json" }, 400],
    ["a frame count past the limit", "frame", { body: "{\"count\":100000}", type: "application/json" }, 400],
  ];
  for (const [what, action, { body, type }, status] of answers) {
    const r = await fetch(`${ranvel.url}${action}`, { method: "POST", body, headers: { "Content-Type": type } });
    const text = await r.text();
    check(r.status === status && text.trim() !== "" && text.trim().split("\n").length === 1,
      `${what} gets ${status} and one line (got ${r.status}: ${text.trim().slice(0, 80)})`);
  }
  const missing = await fetch(`${ranvel.url}../../etc/passwd`);
  check(missing.status === 404, "a path outside the page gets 404");
  const state = await (await fetch(`${ranvel.url}state`)).json();
  check(state.stopped === null && state.frame === 3, "the gauge runs on, untouched by them");

  // ostrel: a click on PWR plays the click, and the browser fetches it as WAV.
  const ostrel = await serve("ostrel");
  servers.push(ostrel.child);
  await page.goto(ostrel.url);
  await pictureAfter(page, 1);
  const sound = page.waitForResponse((r) => r.url().includes("/sound.wav"));
  await page.click("#gauge", { position: { x: 10 * SCALE + 1, y: 160 * SCALE + 1 } });
  const wav = await (await sound).body();
  check(wav.subarray(0, 4).toString() === "RIFF" && wav.subarray(8, 12).toString() === "WAVE" &&
    wav.length > 44, `the click's sound reached the browser as WAV (${wav.length} bytes)`);
  await page.waitForFunction(() => window.gaugeSounds >= 1, null, { timeout: 10000 });
  check(true, "the page loaded the sound for playing");

  if (screenshot) {
    // The page flying ostrel towards Bannu, for the README.
    await nextWaypointAndFly(page, { lat: "32.93", lon: "70.40", heading: "60", turn: "1" }, 2500);
    await page.check("#show-areas");
    await page.waitForTimeout(300);
    await page.setViewportSize({ width: 1100, height: 860 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: screenshot });
  }

  // What was done in the page, saved as a script, replays in `gaugehost run` to the picture
  // the page shows and the same readings.
  await nextWaypointAndFly(page, { lat: "33.0", lon: "70.4", heading: "20", turn: "3" }, 700);
  await page.waitForFunction(() => document.querySelector("#status").textContent === "ready");
  const shown = await (await fetch(`${ostrel.url}state`)).json();
  await pictureAfter(page, shown.picture);
  const saving = page.waitForEvent("download");
  await page.click("#save");
  const saved = await saving;
  const recorded = join(work, saved.suggestedFilename());
  await saved.saveAs(recorded);
  const steps = join(work, "replayed");
  const lines = execFileSync(gaugehost, ["run", join(gauDir, "ostrel.gau"), "--script", recorded,
    "--png-dir", steps, "--scale", String(SCALE)]).toString().trim().split("\n").map((l) => JSON.parse(l));
  const last = readdirSync(steps).sort().pop();
  check(saved.suggestedFilename() === "ostrel.recorded.json" &&
    await differingPixels(page, readFileSync(join(steps, last)).toString("base64")) === 0,
    `the page's actions saved as a script replay in run to the picture the page shows (${shown.frame} frames)`);
  const replayed = lines.filter((l) => l.elements).pop().elements;
  check(JSON.stringify(replayed) === JSON.stringify(shown.elements),
    "and to the same readings");

  // The dial at scale 3 is 906 pixels tall: the page still shows all of it and its controls.
  const dial = await serve("quarn.dial1");
  servers.push(dial.child);
  const viewport = { width: 1280, height: 720 };
  await page.setViewportSize(viewport);
  await page.goto(dial.url);
  await pictureAfter(page, 1);
  const inView = async (selector) => {
    const box = await page.locator(selector).boundingBox();
    return box.y >= 0 && box.y + box.height <= viewport.height && box.x + box.width <= viewport.width;
  };
  check(await inView("#gauge") && await inView("#step") && await inView("#fly"),
    `the dial at scale 3 and its controls fit a ${viewport.width} x ${viewport.height} window`);
  await page.fill("#var-value", "34000");
  await page.click("#set-var");
  await pictureAfter(page, 2);
  check(await differingPixels(page, render("quarn.dial1", ["--var", "0x98=34000"])) === 0,
    "the dial, shrunk to the window, is still render's picture");

  // With --watch the page hears of a rewritten module by itself: here one that cannot load,
  // which leaves the gauge before it running.
  const watchedFile = join(work, "quarn.dial1.gau");
  copyFileSync(join(gauDir, "quarn.dial1.gau"), watchedFile);
  const watched = await serve("quarn.dial1", ["--watch"], watchedFile);
  servers.push(watched.child);
  await page.goto(watched.url);
  await pictureAfter(page, 1);
  writeFileSync(`${watchedFile}.new`, "not a module");
  renameSync(`${watchedFile}.new`, watchedFile);
  await page.waitForFunction(() => document.querySelector("#error").textContent.includes("failed"),
    null, { timeout: 5000 });
  check((await page.textContent("#error")).includes("the gauge before runs on"),
    "a watching page says, by itself, that the rewritten module did not load");
  check(pageErrors.length === 0, `the page's own requests and console had no error (${pageErrors.join("; ")})`);
} finally {
  // The servers end whatever became of the browser: one that cannot close must not leave
  // them running.
  for (const child of servers) child.kill("SIGTERM");
  await browser.close().catch((e) => console.error(`the browser did not close: ${e.message}`));
}
console.log(failures.length === 0 ? "browser test passed" : `${failures.length} checks failed`);
process.exit(failures.length === 0 ? 0 : 1);
