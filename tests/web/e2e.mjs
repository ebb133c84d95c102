// Browser test of the page against the real board, the real Firebase Auth
// emulator and Debian's Chromium (headless, every name but loopback left
// unresolvable). Screenshots go to $VX_WEB_ARTIFACTS (default build/web-artifacts).
//   node tests/web/e2e.mjs   (VEXMOOR_BIN picks the program; default build/vexmoor)
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import assert from "node:assert/strict";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const { default: puppeteer } = await import(join(root, "web/node_modules/puppeteer-core/lib/esm/puppeteer/puppeteer-core.js"));
const { startEmulator, freePort } = await import(join(root, "web/tools/emulator.mjs"));

const bin = process.env.VEXMOOR_BIN || join(root, "build", "vexmoor");
const artifacts = process.env.VX_WEB_ARTIFACTS || join(root, "build", "web-artifacts");
mkdirSync(artifacts, { recursive: true });
const chromium = process.env.VX_CHROMIUM || "/usr/bin/chromium";

const cleanups = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failed = false;

async function step(name, f) {
  const t0 = Date.now();
  try {
    await f();
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failed = true;
    console.log(`FAIL ${name}: ${e?.stack ?? e}`);
  }
}

function pageWeight() {
  const dist = join(root, "web", "dist");
  let own = 0,
    sdk = 0;
  const walk = (d) => {
    for (const f of readdirSync(d)) {
      const p = join(d, f);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.(js|css|html)$/.test(f)) {
        const z = gzipSync(readFileSync(p), { level: 9 }).length;
        if (f.startsWith("firebase-")) sdk += z;
        else own += z;
      }
    }
  };
  walk(dist);
  return { own, sdk };
}

try {
  const emu = await startEmulator({});
  cleanups.push(() => emu.stop());
  const port = await freePort();
  const data = mkdtempSync(join(tmpdir(), "vx-web-e2e-"));
  cleanups.push(() => rmSync(data, { recursive: true, force: true }));
  const board = spawn(bin, ["--port", String(port), "--no-window"], {
    env: { ...process.env, FIREBASE_AUTH_EMULATOR_HOST: emu.host, FIREBASE_PROJECT_ID: "demo-vexmoor", VEXMOOR_DATA_DIR: data, VEXMOOR_BILLING: "off" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let boardLog = "";
  board.stderr.on("data", (d) => (boardLog = (boardLog + d).slice(-20000)));
  cleanups.push(() => board.kill("SIGTERM"));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/web-config.json`)).ok) break;
    } catch {}
    if (i > 200 || board.exitCode !== null) throw new Error(`the board did not start:\n${boardLog}`);
    await sleep(100);
  }

  // A CPU hog with a name of its own.
  // (The board may see its own process ids, so the test looks for the name.)
  const hog = spawn(process.execPath, ["-e", "process.title = 'vxhog'; for (;;) {}"], { stdio: "ignore" });
  cleanups.push(() => hog.kill("SIGKILL"));

  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--no-sandbox", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--window-size=1280,900"],
    defaultViewport: { width: 1280, height: 900 },
  });
  cleanups.push(() => browser.close());
  const page = await browser.newPage();
  const outside = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (!["127.0.0.1", "localhost"].includes(u.hostname) && u.protocol.startsWith("http")) outside.push(r.url());
  });
  page.on("pageerror", (e) => console.log("page error:", e.message));

  const { own, sdk } = pageWeight();
  console.log(`page weight: ${(own / 1024).toFixed(1)} KB gzip without the Firebase SDK (SDK ${(sdk / 1024).toFixed(1)} KB)`);

  await step("signs in through the emulator", async () => {
    await page.goto(base + "/");
    await page.waitForSelector("form[aria-label='Local sign-in'] button[type=submit]");
    await page.$eval("input[name=email]", (e) => (e.value = ""));
    await page.type("input[name=email]", "ada@example.com");
    await page.click("form[aria-label='Local sign-in'] button[type=submit]");
    await page.waitForSelector("[data-testid=board]", { timeout: 15000 });
    const ms = await page.waitForFunction(() => window.__vxFirstRenderMs, { timeout: 5000 }).then((h) => h.jsonValue());
    console.log(`first render of the board after sign-in: ${ms.toFixed(0)} ms`);
    // The board itself refuses the same route without the page's token.
    const status = await page.evaluate(async () => (await fetch("/api/health-board")).status);
    assert.equal(status, 401);
    assert.match(await page.$eval("[data-testid=board-color]", (e) => e.dataset.color), /^(green|yellow|red)$/);
  });

  await step("gauges change every second and the live feed is up", async () => {
    await page.waitForFunction(() => document.querySelector("[data-testid=live-state]")?.textContent === "Live", { timeout: 10000 });
    const read = () =>
      page.$$eval("[data-testid^=gauge-] .gauge-value", (els) => els.map((e) => e.getAttribute("data-value")).join("|"));
    const seen = new Set();
    for (let i = 0; i < 6; i++) {
      seen.add(await read());
      await sleep(1000);
    }
    assert.ok(seen.size >= 3, `gauges changed only ${seen.size - 1} times in 6 s: ${[...seen].join(" / ")}`);
    const points = await page.$eval("polyline.l-cpu", (e) => e.getAttribute("points").split(" ").length);
    assert.ok(points >= 4, `chart has ${points} points`);
    const labels = await page.$$eval("[data-testid^=gauge-] .gauge-label", (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels, ["CPU", "RAM", "Disk space", "Disk busy"]);
  });

  await step("a CPU hog appears among the top processes", async () => {
    await page.waitForFunction(
      () => [...document.querySelectorAll("[data-testid=procs] tbody tr")].some((tr) => tr.children[0]?.textContent === "vxhog" && parseFloat(tr.children[2]?.textContent) >= 50),
      { timeout: 20000 },
    );
  });

  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => localStorage.setItem("vx-theme", t), theme);
    await page.goto(base + "/#/");
    await page.reload();
    await page.waitForSelector("[data-testid=procs] tbody tr");
    await sleep(4000);
    await page.screenshot({ path: join(artifacts, `board-${theme}.png`) });
  }

  await step("settings out of range show the board's refusal", async () => {
    await page.goto(base + "/#/settings");
    await page.waitForSelector("input[name=heartbeat_seconds]");
    await page.$eval("input[name=heartbeat_seconds]", (e) => (e.value = ""));
    await page.type("input[name=heartbeat_seconds]", "5");
    await page.click(".settings form button[type=submit]");
    await page.waitForSelector("[data-testid=settings-error]", { timeout: 5000 });
    const text = await page.$eval("[data-testid=settings-error]", (e) => e.textContent);
    // The API's field error, not a generic failure.
    assert.match(text, /heartbeat_seconds/);
    assert.doesNotMatch(text, /Request failed/);
    await page.screenshot({ path: join(artifacts, "settings-refusal-light.png") });
  });

  await step("what's wrong opens its card with the card's controls", async () => {
    await page.goto(base + "/#/");
    await page.waitForSelector("[data-testid=whats-wrong]");
    await page.click("[data-testid=whats-wrong]");
    await page.waitForSelector("[data-testid=card]", { timeout: 60000 });
    assert.match(await page.evaluate(() => location.hash), /^#\/cards\/.+/);
    const buttons = await page.$$eval("[data-testid=card] button", (els) => els.map((e) => e.textContent.trim()));
    for (const label of ["That's fine", "I'm busy", "Discuss the fix", "Run the fix"]) assert.ok(buttons.includes(label), `no "${label}" in ${buttons}`);
    // The card list holds the new card too.
    assert.ok((await page.$$(".card-list a")).length >= 1);
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      await page.screenshot({ path: join(artifacts, `card-${theme}.png`) });
    }
  });

  await step("the workstation lock signs the page out", async () => {
    await page.goto(base + "/#/");
    await page.waitForSelector("[data-testid=board]");
    await page.evaluate(() => window.__vxSessionLock && window.__vxSessionLock());
    await page.waitForSelector("form[aria-label='Local sign-in']", { timeout: 10000 });
  });

  await step("nothing was fetched from outside this machine", async () => {
    assert.deepEqual(outside, []);
  });
} catch (e) {
  failed = true;
  console.log(`FAIL setup: ${e?.stack ?? e}`);
} finally {
  for (const c of cleanups.reverse()) {
    try {
      await c();
    } catch {}
  }
}
console.log(failed ? "web e2e: FAILED" : "web e2e: passed");
process.exit(failed ? 1 : 0);
