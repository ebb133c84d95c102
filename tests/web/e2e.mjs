// Browser test of the page against the real board, the real Firebase Auth
// emulator, a loopback cloud service whose model proxy is a scripted
// OpenAI-compatible model (tests/web/fake_cloud.mjs, fake_model.mjs), a
// model server of the user's own on loopback (found through
// VEXMOOR_LOCAL_MODEL_PORTS, which replaces the usual ports), and
// Debian's Chromium (headless, every name but loopback left unresolvable).
// Screenshots go to $VX_WEB_ARTIFACTS (default build/web-artifacts).
//   node tests/web/e2e.mjs   (VEXMOOR_BIN picks the program; default build/vexmoor)
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { cpus, tmpdir, totalmem } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import assert from "node:assert/strict";
import { chatCompletions, startOwnServer } from "./fake_model.mjs";
import { startFakeCloud } from "./fake_cloud.mjs";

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
const started = Date.now();
// Set once the board runs: what a failed step prints to explain itself.
let diagnose = async () => "";

async function step(name, f) {
  const t0 = Date.now();
  try {
    await f();
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failed = true;
    console.log(`FAIL ${name}: ${e?.stack ?? e}`);
    try {
      console.log(await diagnose());
    } catch {}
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

// Field 19 of /proc/<pid>/stat, counted after the parenthesised name.
function niceOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19 - 3]);
}

// What the scripted model says. Investigations read the top processes and
// blame the hog with a priority fix; the desk streams one answer slowly,
// asks for a host command that needs the approval card, and sums up after
// the hidden follow-up turn.
const HOG = "vxhog";
const STREAM_ASK = "Why is the fan so loud?";
const STREAM_REPLY =
  "The fan is loud because vxhog keeps one core busy all the time. Lowering its priority gives the rest of the machine room to breathe.";
const mark = `vx-approved-${process.pid}`;
const DEEP_ASK = `Please run the command echo ${mark} for me.`;
const DEEP_WAIT = "That command is on the approval card. Press Looks Good to run it.";
const FOLLOW_UP = "The command ran and printed its line. Nothing else is needed.";
const BROKE_ASK = "Summarise the last hour for me.";
let hogPid = 0;
// The process investigations blame (a step swaps in one of its own).
let blame = HOG;
const script = (req) => {
  if (req.human === null) {
    const top = req.toolResult("get_top_processes");
    if (!top) return { calls: [{ name: "get_top_processes", args: {} }] };
    const p = (Array.isArray(top) ? top : []).find((x) => x.name === blame) ?? { pid: hogPid, name: blame };
    return {
      output: {
        reply: `${blame} is pegging one core; lowering its priority helps.`,
        diagnosis: {
          summary: `${blame} is keeping a CPU core busy`,
          severity: "yellow",
          root_cause: `${blame} (pid ${p.pid}) runs a busy loop`,
          proposed_actions: [{ action_id: "set_priority", args: { pid: p.pid, name: p.name }, reason: "It hogs the CPU.", risk: "soft" }],
          primary_process: p.name,
          primary_pid: p.pid,
        },
      },
    };
  }
  if (req.human.startsWith("Continue.")) return { output: { reply: FOLLOW_UP } };
  if (req.human === BROKE_ASK) return { status: 402, body: { error: { message: "no credits left" } } };
  if (req.human === DEEP_ASK) {
    if (!req.toolResult("execute_action")) return { calls: [{ name: "execute_action", args: { action_id: "run_command", command: `echo ${mark}` } }] };
    return { output: { reply: DEEP_WAIT } };
  }
  if (req.human === STREAM_ASK) return { output: { reply: STREAM_REPLY }, piece: 10, pauseMs: 200 };
  return { output: { reply: "Nothing to add." } };
};

// The user's own server: the Test button's two requests (a plain answer,
// then a tool call when a tool is offered) and an investigation that reads
// the top processes.
const OWN_KEY = `sk-own-${process.pid}-3f9a`;
const OWN_MODELS = ["e2e-local-small", "e2e-local-tools"];
const OWN_SUMMARY = `${HOG} keeps a core busy (seen by the server of my own)`;
const ownScript = (req) => {
  const tools = (req.body.tools ?? []).map((t) => t.function?.name);
  if (tools.length === 0) return { text: "OK" };
  if (tools.includes("get_time")) return { calls: [{ name: "get_time", args: {} }] };
  if (req.human !== null) return { output: { reply: "Nothing to add." } };
  if (!req.toolResult("get_top_processes")) return { calls: [{ name: "get_top_processes", args: {} }] };
  return { output: { reply: `${HOG} is busy.`, diagnosis: { summary: OWN_SUMMARY, severity: "yellow", root_cause: `${HOG} spins`, proposed_actions: [] } } };
};

try {
  const model = chatCompletions(script);
  const ownModel = chatCompletions(ownScript);
  const ownServer = await startOwnServer({ model: ownModel, models: OWN_MODELS, key: OWN_KEY });
  cleanups.push(() => ownServer.stop());
  const WALLET = 4217;
  const cloud = await startFakeCloud({ model, wallet: { balance: WALLET, held: 1 } });
  cleanups.push(() => cloud.stop());
  const emu = await startEmulator({});
  cleanups.push(() => emu.stop());
  const port = await freePort();
  const data = mkdtempSync(join(tmpdir(), "vx-web-e2e-"));
  cleanups.push(() => rmSync(data, { recursive: true, force: true }));
  // The board makes its own access key, as on a first run: no
  // VEXMOOR_ACCESS_KEY from the test's environment.
  const { VEXMOOR_ACCESS_KEY: _unused, ...inherited } = process.env;
  const board = spawn(bin, ["--port", String(port), "--no-window"], {
    env: {
      ...inherited,
      FIREBASE_AUTH_EMULATOR_HOST: emu.host,
      FIREBASE_PROJECT_ID: "demo-vexmoor",
      VEXMOOR_DATA_DIR: data,
      // Billing, the activity mirror and the model all go through the cloud.
      VEXMOOR_CLOUD_URL: cloud.url,
      OPENROUTER_API_KEY: "",
      ZORBEL_BILLING_API_KEY: "",
      VEXMOOR_BILLING: "",
      // The page finds the user's own server there.
      VEXMOOR_LOCAL_MODEL_PORTS: String(ownServer.port),
      // The stand-ins are reached directly, never through a proxy.
      NO_PROXY: "127.0.0.1,localhost",
      no_proxy: "127.0.0.1,localhost",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let boardLog = "";
  let boardOut = "";
  board.stderr.on("data", (d) => (boardLog = (boardLog + d).slice(-20000)));
  board.stdout.on("data", (d) => (boardOut = (boardOut + d).slice(-200000)));
  cleanups.push(() => board.kill("SIGTERM"));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/web-config.json`)).ok) break;
    } catch {}
    if (i > 200 || board.exitCode !== null) throw new Error(`the board did not start:\n${boardLog}`);
    await sleep(100);
  }
  // The address the board printed, with its key.
  let printed = null;
  for (let i = 0; !printed; i++) {
    printed = /serving on (http:\/\/127\.0\.0\.1:\d+\/\?key=[A-Za-z0-9_-]{43})"/.exec(boardOut)?.[1] ?? null;
    if (!printed && i > 100) throw new Error(`the board printed no address with a key:\n${boardOut.slice(-2000)}`);
    if (!printed) await sleep(100);
  }
  const accessKey = new URL(printed).searchParams.get("key");

  // A CPU hog with a name of its own.
  // (The board may see its own process ids, so the test looks for the name.)
  const hog = spawn(process.execPath, ["-e", `process.title = '${HOG}'; for (;;) {}`], { stdio: "ignore" });
  hogPid = hog.pid;
  cleanups.push(() => hog.kill("SIGKILL"));

  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--no-sandbox", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--window-size=1280,900"],
    defaultViewport: { width: 1280, height: 900 },
  });
  cleanups.push(() => browser.close());
  const page = await browser.newPage();
  // Keeps the page's sockets reachable, so a live message can be handed to
  // the page's own handler (the Linux board never sends "session_lock").
  await page.evaluateOnNewDocument(() => {
    const Native = window.WebSocket;
    window.__vxTestSockets = [];
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__vxTestSockets.push(this);
        // Every kind of live message the page was sent, for the type check.
        this.addEventListener("message", (e) => window.__vxRecordLive?.(e.data));
      }
    };
  });
  const outside = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (!["127.0.0.1", "localhost"].includes(u.hostname) && u.protocol.startsWith("http")) outside.push(r.url());
  });
  page.on("pageerror", (e) => console.log("page error:", e.message));
  // The board's JSON answers the page read, by method and route (the last of
  // each kind), for the type check at the end.
  const answers = new Map();
  const liveSeen = {};
  await page.exposeFunction("__vxRecordLive", (text) => {
    try {
      const m = JSON.parse(text);
      liveSeen[m.type] ??= m;
    } catch {}
  });
  page.on("response", async (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith("/api/") || r.status() < 200 || r.status() >= 300) return;
    if (!(r.headers()["content-type"] ?? "").includes("application/json")) return;
    try {
      answers.set(`${r.request().method()} ${u.pathname}`, await r.json());
    } catch {}
  });

  diagnose = async () => {
    const asked = model.requests.map((r) => `  model <- ${r.human === null ? "investigation" : JSON.stringify(r.human)}${r.stream ? " (stream)" : ""}`);
    const chat = await page.$$eval(".msg", (els) => els.map((e) => `  ${e.className}: ${e.textContent.slice(0, 160)}`)).catch(() => []);
    return [`page at ${page.url()}`, ...asked, ...chat, "board log (tail):", boardLog.slice(-3000)].join("\n");
  };

  // The page's own source: no import loop, no `any` (the build checks it too).
  console.log(execFileSync(process.execPath, [join(root, "web/tools/check_source.mjs")], { encoding: "utf8" }).trim());

  const { own, sdk } = pageWeight();
  // The budgets are printed beside their measures (timings vary with the
  // machine's load, so only the page's weight fails the run).
  const budget = (ok) => (ok ? "within budget" : "OVER BUDGET");
  console.log(`page weight: ${(own / 1024).toFixed(1)} KB gzip without the Firebase SDK (SDK ${(sdk / 1024).toFixed(1)} KB); budget 45 KB: ${budget(own <= 45 * 1024)}`);
  assert.ok(own <= 45 * 1024, "the page's own JavaScript is over 45 KB gzip");

  const signIn = async (email) => {
    await page.waitForSelector("form[aria-label='Local sign-in'] button[type=submit]");
    await page.$eval("input[name=email]", (e) => (e.value = ""));
    await page.type("input[name=email]", email);
    await page.click("form[aria-label='Local sign-in'] button[type=submit]");
    await page.waitForSelector("[data-testid=board]", { timeout: 15000 });
  };
  const screenshots = async (name, fullPage = false) => {
    // Through the page's own theme switch, as a user flips it.
    for (const theme of ["dark", "light"]) {
      if ((await page.evaluate(() => document.documentElement.dataset.theme)) !== theme) await page.click(`button[aria-label='Switch to ${theme} theme']`);
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, {}, theme);
      await page.screenshot({ path: join(artifacts, `${name}-${theme}.png`), fullPage });
    }
  };

  await step("the plain address says where to find the access key", async () => {
    await page.goto(base + "/");
    await page.waitForSelector("[data-testid=needs-key]", { timeout: 10000 });
    const text = await page.$eval("[data-testid=needs-key]", (e) => e.textContent);
    assert.ok(text.includes("This board needs its access key: open the address the board printed."), text);
    assert.ok(text.includes("board.key"), text);
    const refused = await page.evaluate(async () => {
      const r = await fetch("/api/health-board");
      return [r.status, (await r.json()).detail];
    });
    assert.deepEqual(refused, [401, "This board needs its access key: open the address the board printed."]);
    await page.screenshot({ path: join(artifacts, "needs-key.png") });
  });

  await step("signs in through the emulator", async () => {
    // The printed address: the page trades the key for the board's cookie
    // and drops it from the address bar.
    await page.goto(printed);
    await signIn("ada@example.com");
    assert.ok(!page.url().includes("key="), page.url());
    assert.ok(!(await page.evaluate(() => document.cookie)).includes(accessKey), "the key cookie is readable by script");
    const cookies = await page.cookies();
    const kept = cookies.find((c) => c.name === `vexmoor_key_${port}`);
    assert.ok(kept && kept.value === accessKey && kept.httpOnly && kept.sameSite === "Strict", JSON.stringify(cookies));
    const ms = await page.waitForFunction(() => window.__vxFirstRenderMs, { timeout: 5000 }).then((h) => h.jsonValue());
    console.log(`first render of the board after sign-in: ${ms.toFixed(0)} ms; budget 100 ms: ${budget(ms <= 100)}`);
    // The board itself refuses the same route without the page's token.
    const status = await page.evaluate(async () => (await fetch("/api/health-board")).status);
    assert.equal(status, 401);
    assert.match(await page.$eval("[data-testid=board-color]", (e) => e.dataset.color), /^(green|yellow|red)$/);
  });

  await step("gauges change every second and the live feed is up", async () => {
    await page.waitForFunction(() => document.querySelector("[data-testid=live-state]")?.textContent === "Live", { timeout: 10000 });
    const read = () =>
      page.$$eval("[data-testid^=gauge-] .gauge-value", (els) => els.map((e) => e.getAttribute("data-value")).join("|"));
    // Three changes within 8 s: a sample about every second, with room for a
    // loaded machine.
    const seen = new Set([await read()]);
    const t0 = Date.now();
    while (seen.size < 4 && Date.now() - t0 < 8000) {
      await sleep(200);
      seen.add(await read());
    }
    assert.ok(seen.size >= 4, `gauges changed only ${seen.size - 1} times in 8 s: ${[...seen].join(" / ")}`);
    const points = await page.$eval("path.l-cpu", (e) => (e.getAttribute("d").match(/[ML]/g) ?? []).length);
    // One point per sample since the page loaded; the first reading shown
    // may have come from the board's answer instead.
    assert.ok(points >= seen.size - 1, `chart has ${points} points for ${seen.size - 1} changes`);
    const labels = await page.$$eval("[data-testid^=gauge-] .gauge-label", (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels, ["CPU", "RAM", "Disk space", "Disk busy"]);
  });

  await step("gauges are coloured by the board's levels and give absolute figures", async () => {
    const gauges = await page.$$eval("[data-testid^=gauge-]", (els) =>
      els.map((e) => ({ id: e.dataset.testid.slice(6), level: e.dataset.level, value: Number(e.querySelector(".gauge-value").dataset.value), detail: e.querySelector(".gauge-detail").textContent })),
    );
    for (const g of gauges) {
      const [high, alert] = g.id === "disk" ? [90, 92] : [45, 85];
      const want = g.value >= alert ? "red" : g.value >= high ? "yellow" : "green";
      assert.equal(g.level, want, `${g.id} at ${g.value}%`);
    }
    const fill = await page.$eval("[data-testid=gauge-cpu] .fill", (e) => getComputedStyle(e).backgroundColor);
    const css = await page.evaluate((l) => getComputedStyle(document.documentElement).getPropertyValue(`--${l}`).trim(), gauges[0].level);
    const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;
    assert.equal(fill, rgb(css), "the CPU bar is not in its level's colour");
    const by = Object.fromEntries(gauges.map((g) => [g.id, g.detail]));
    const ram = by.ram.match(/^([\d.]+) GB of ([\d.]+) GB used$/);
    assert.ok(ram, by.ram);
    assert.ok(Math.abs(Number(ram[2]) - totalmem() / 1024 ** 3) < 0.2, `RAM total ${ram[2]} GB`);
    assert.match(by.disk, /^[\d.]+ GB free of [\d.]+ GB$/);
    assert.match(by.disk_busy, /^read [\d.]+ MB\/s · write [\d.]+ MB\/s$/);
    assert.match(by.cpu, new RegExp(`^${cpus().length} cores · load [\\d.]+ [\\d.]+ [\\d.]+$`));
    assert.match(await page.$eval("[data-testid=uptime]", (e) => e.textContent), /^Up \d+ (d|h|min)/);
  });

  await step("the board follows the live samples without a request; one update's script time from a trace", async () => {
    // A trace of a few seconds of the board: each task that handled a
    // message of the live socket (the handler, the state and the render that
    // follow in the same task), its script time taken from the trace.
    const asked = [];
    const count = (r) => new URL(r.url()).pathname.startsWith("/api/") && asked.push(new URL(r.url()).pathname);
    page.on("request", count);
    await page.tracing.start({ categories: ["devtools.timeline", "v8.execute"] });
    await sleep(6000);
    const raw = await page.tracing.stop();
    writeFileSync(join(artifacts, "live-trace.json"), raw);
    const trace = JSON.parse(raw.toString()).traceEvents;
    page.off("request", count);
    // The board view follows the live messages alone: no request per sample.
    assert.deepEqual(asked, []);
    // The socket's handler (live.ts: ws.onmessage) and the page's thread.
    const messages = trace.filter((e) => e.ph === "X" && e.name === "FunctionCall" && /onmessage$/.test(e.args?.data?.functionName ?? ""));
    assert.ok(messages.length, "no live message handler in the trace");
    // Each handler call and the microtasks right after it in the same task
    // (Preact renders there), in milliseconds.
    const micro = trace.filter((e) => e.ph === "X" && e.name === "RunMicrotasks" && e.pid === messages[0].pid && e.tid === messages[0].tid);
    const costs = messages
      .map((m) => {
        const end = m.ts + m.dur;
        const after = micro.find((x) => x.ts >= end && x.ts - end < 300);
        return (m.dur + (after?.dur ?? 0)) / 1000;
      })
      .sort((a, b) => a - b);
    assert.ok(costs.length >= 3, `only ${costs.length} live messages in the trace`);
    const median = costs[Math.floor(costs.length / 2)];
    console.log(`live sample update: median ${median.toFixed(2)} ms of script over ${costs.length} messages (max ${costs.at(-1).toFixed(2)} ms); budget 2 ms: ${budget(median <= 2)}`);
  });

  await step("a CPU hog appears among the top processes", async () => {
    await page.waitForFunction(
      (name) => [...document.querySelectorAll("[data-testid=procs] tbody tr")].some((tr) => tr.querySelector(".c-name")?.textContent === name && parseFloat(tr.querySelector(".c-cpu")?.textContent) >= 50),
      { timeout: 20000 },
      HOG,
    );
    await screenshots("board");
    // Process figures are per core (a busy process can pass 100 %): the header says so.
    assert.match(await page.$eval("[data-testid=procs] button[data-sort=cpu]", (b) => b.textContent.trim()), /^CPU, % of one core( [▼▲])?$/);
    // Each column sorts the table, down then up, and says so.
    const column = (cls) => page.$$eval("[data-testid=procs] tbody tr", (trs, cls) => trs.map((tr) => tr.querySelector(`.${cls}`).textContent), cls);
    for (const [key, i, read] of [["rss", "c-mem", parseFloat], ["pid", "c-pid", Number], ["user", "c-user", String], ["name", "c-name", String]]) {
      await page.click(`[data-testid=procs] button[data-sort=${key}]`);
      const first = await page.$eval(`[data-testid=procs] button[data-sort=${key}]`, (b) => b.parentElement.getAttribute("aria-sort"));
      const values = (await column(i)).map(read);
      const sorted = [...values].sort((a, b) => (typeof a === "string" ? a.localeCompare(b) : a - b));
      if (first === "descending") sorted.reverse();
      assert.deepEqual(values, sorted, `${key} ${first}`);
      await page.click(`[data-testid=procs] button[data-sort=${key}]`);
      const second = await page.$eval(`[data-testid=procs] button[data-sort=${key}]`, (b) => b.parentElement.getAttribute("aria-sort"));
      assert.notEqual(second, first);
    }
    await page.click("[data-testid=procs] button[data-sort=cpu]");
    assert.equal(await page.$eval("[data-testid=procs] button[data-sort=cpu]", (b) => b.parentElement.getAttribute("aria-sort")), "descending");
  });

  await step("the line says what the board watches; the process table keeps its columns and says its age", async () => {
    await page.goto(base + "/#/");
    // The hog holds one core: a hold is filling before any card opens.
    const watchText = () => page.$eval("[data-testid=board-watching]", (e) => e.textContent);
    await page.waitForSelector("[data-testid=board-watching]", { timeout: 15000 });
    const shape = /^(CPU|RAM|Disk busy) \d+ %|^.+ at \d+ % of one core|^.+ holding [\d.]+ GB/;
    const first = await watchText();
    assert.match(first, new RegExp(`(${shape.source}) for \\d+ s — watching$`), first);
    // It counts up with the samples while the same hold fills (the first
    // shown may change when another hold comes nearer a card).
    const readWatch = () =>
      page.evaluate(() => {
        const e = document.querySelector("[data-testid=board-watching]");
        const m = /for (\d+) s — watching$/.exec(e?.textContent ?? "");
        return e && m ? { kind: e.dataset.kind, held: Number(m[1]), text: e.textContent, title: e.title } : null;
      });
    const seenWatch = [];
    const counted = () => seenWatch.some((a, i) => seenWatch.slice(i + 1).some((b) => b.kind === a.kind && b.held >= a.held + 2));
    for (const t0 = Date.now(); !counted() && Date.now() - t0 < 15000; await sleep(250)) {
      const w = await readWatch();
      if (w && (seenWatch.length === 0 || seenWatch.at(-1).text !== w.text)) seenWatch.push(w);
    }
    assert.ok(counted(), `no hold counted up: ${seenWatch.map((w) => w.text).join(" / ")}`);
    for (const w of seenWatch) assert.match(w.title, /^A card opens when this holds for \d+ s$/);
    // The colour stays the cards' own: no card, no warning colour.
    const color = await page.$eval("[data-testid=board-color]", (e) => e.dataset.color);
    if ((await page.$eval("[data-testid=board-line]", (e) => e.textContent)) === "All quiet.") assert.equal(color, "green");
    await screenshots("board-watching");
    // The columns keep their widths while the rows change under them.
    const widths = () => page.$$eval("[data-testid=procs] thead th", (ths) => ths.map((th) => th.getBoundingClientRect().width.toFixed(1)).join(" "));
    const rows = () => page.$$eval("[data-testid=procs] tbody tr", (trs) => trs.map((tr) => tr.textContent).join("|"));
    const w0 = await widths();
    const seenRows = new Set();
    for (let i = 0; i < 12; i++) {
      seenRows.add(await rows());
      assert.equal(await widths(), w0, "a column changed its width on a refresh");
      await sleep(500);
    }
    assert.ok(seenRows.size >= 2, "the process table never refreshed in 6 s");
    // Glances reads the process list every 4 s, the gauges every second:
    // the table then says how old it is; the native sampler reads both
    // together and the table says nothing.
    if (/collector: Glances/.test(boardOut)) {
      await page.waitForSelector("[data-testid=procs-age]", { timeout: 10000 });
      assert.match(await page.$eval("[data-testid=procs-age]", (e) => e.textContent.trim()), /^processes as of \d+ s ago$/);
      await page.screenshot({ path: join(artifacts, "procs-age.png") });
    } else {
      for (let i = 0; i < 10; i++) {
        assert.equal(await page.$("[data-testid=procs-age]"), null);
        await sleep(300);
      }
    }
  });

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
    await page.screenshot({ path: join(artifacts, "settings-refusal.png") });
  });

  await step("desktop notifications turn off in Settings and stay off", async () => {
    const box = "input[name=desktop_notifications]";
    // Clicks the switch and waits for the board's answer to its save. The
    // click goes to the element itself: the model section above it may still
    // be growing, which moves the switch under a click aimed at a point.
    const toggle = async () => {
      const [answer] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "PUT"),
        page.$eval(box, (e) => e.click()),
      ]);
      assert.equal(answer.status(), 200);
      return (await answer.json()).desktop_notifications;
    };
    await page.goto(base + "/#/settings");
    await page.waitForSelector(box);
    assert.equal(await page.$eval(box, (e) => e.checked), true);
    const label = await page.$eval(box, (e) => e.parentElement.textContent.trim());
    assert.equal(label, "Show a desktop notification when the board opens a yellow or red card");
    assert.equal(await toggle(), false);
    await page.waitForFunction(() => [...document.querySelectorAll(".settings [role=status]")].some((e) => e.textContent === "Saved."));
    await page.screenshot({ path: join(artifacts, "settings-notifications-off.png") });
    await page.reload();
    await page.waitForSelector(box);
    assert.equal(await page.$eval(box, (e) => e.checked), false);
    assert.equal(await toggle(), true);
    assert.equal(await page.$eval(box, (e) => e.checked), true);
  });

  await step("what's wrong opens a card and running its fix lowers the hog's priority", async () => {
    const niceBefore = niceOf(hog.pid);
    assert.ok(niceBefore < 10, `the hog starts at nice ${niceBefore}: run the test without nice`);
    await page.goto(base + "/#/");
    await page.waitForSelector("[data-testid=whats-wrong]");
    await page.click("[data-testid=whats-wrong]");
    await page.waitForSelector("[data-testid=card]", { timeout: 30000 });
    assert.match(await page.evaluate(() => location.hash), /^#\/cards\/.+/);
    // The model's diagnosis, through the cloud's model proxy.
    const card = await page.$eval("[data-testid=card]", (e) => e.textContent);
    assert.match(card, new RegExp(`${HOG} is keeping a CPU core busy`));
    await page.waitForFunction((h) => document.querySelector("[data-testid=card] .actions")?.textContent.includes(`Lower process priority — ${h} (PID`), { timeout: 5000 }, HOG);
    const buttons = await page.$$eval("[data-testid=card] button", (els) => els.map((e) => e.textContent.trim()));
    for (const label of ["That's fine", "I'm busy", "Discuss the fix", "Run the fix"]) assert.ok(buttons.includes(label), `no "${label}" in ${buttons}`);
    assert.ok((await page.$$(".card-list a")).length >= 1);
    // The board's count of open cards agrees in number.
    const cardHash = await page.evaluate(() => location.hash);
    await page.goto(base + "/#/");
    const link = await page.waitForSelector("xpath/.//a[contains(., 'open card')]", { timeout: 10000 });
    const [n, said] = await link.evaluate((e) => [e.textContent.split(" ")[0], e.textContent]);
    assert.equal(said, Number(n) === 1 ? "1 open card" : `${n} open cards`);
    await page.goto(base + "/" + cardHash);
    await page.waitForSelector("[data-testid=run-fix]", { timeout: 10000 });
    await screenshots("card");
    await page.click("[data-testid=run-fix]");
    await page.waitForFunction(() => /to nice 10\./.test(document.querySelector("[data-testid=card-note]")?.textContent ?? ""), { timeout: 15000 });
    const nice = niceOf(hog.pid);
    assert.ok(nice >= 10 && nice > niceBefore, `the hog's nice value went from ${niceBefore} to ${nice}`);
    const proxied = model.requests.filter((r) => r.human === null);
    assert.ok(proxied.length >= 2, "the investigation asked the model");
    assert.ok(proxied.every((r) => /^Bearer ./.test(r.headers.authorization ?? "")), "model calls carry the user's token");
    await page.waitForFunction(() => /fixed/.test(document.querySelector("[data-testid=card] header small")?.textContent ?? ""), { timeout: 5000 });
    // A green card blames no process.
    await page.waitForSelector("[data-testid=card] header .dot-green", { timeout: 5000 });
    assert.doesNotMatch(await page.$eval("[data-testid=card]", (e) => e.textContent), /Process:/);
    // The fix ran: nothing is left to run or answer.
    const after = await page.$$eval("[data-testid=card] button", (els) => els.map((e) => e.textContent.trim()));
    for (const label of ["Run the fix", "Discuss the fix", "That's fine", "I'm busy"]) assert.ok(!after.includes(label), `"${label}" still shows on a fixed card: ${after}`);
    await page.screenshot({ path: join(artifacts, "card-fixed.png") });
  });

  await step("the line opens its card, and a card whose process has exited says so on the line and on the card", async () => {
    const GONE = "vxgone";
    const gone = spawn(process.execPath, ["-e", `process.title = '${GONE}'; for (;;) {}`], { stdio: "ignore" });
    cleanups.push(() => gone.kill("SIGKILL"));
    try {
      await page.goto(base + "/#/");
      await page.waitForFunction((n) => [...document.querySelectorAll("[data-testid=procs] tbody tr")].some((tr) => tr.children[0]?.textContent === n), { timeout: 20000 }, GONE);
      blame = GONE;
      await page.click("[data-testid=whats-wrong]");
      await page.waitForSelector("[data-testid=card]", { timeout: 30000 });
      const cardHash = await page.evaluate(() => location.hash);
      await page.waitForFunction((n) => document.querySelector("[data-testid=card] h2")?.textContent === `${n} is keeping a CPU core busy`, { timeout: 10000 }, GONE);
      // Back on the board the line is this card's, and leads to it by keyboard.
      await page.goto(base + "/#/");
      await page.waitForFunction((n) => document.querySelector("a[data-testid=board-line]")?.textContent === `${n} is keeping a CPU core busy`, { timeout: 10000 }, GONE);
      await page.focus("a[data-testid=board-line]");
      await page.keyboard.press("Enter");
      await page.waitForFunction((h) => location.hash === h, { timeout: 5000 }, cardHash);
      await page.waitForSelector("[data-testid=card]");
      assert.equal(await page.$("[data-testid=card-exited]"), null);
      assert.ok(await page.$("[data-testid=run-fix]"), "the card offers no fix for its running process");
      // The process ends: the line and the card both say so.
      gone.kill("SIGKILL");
      await page.goto(base + "/#/");
      await page.waitForFunction((n) => document.querySelector("[data-testid=line-exited]")?.textContent === `${n} has exited`, { timeout: 10000 }, GONE);
      await screenshots("board-exited");
      await page.click("a[data-testid=board-line]");
      await page.waitForFunction((h) => location.hash === h, { timeout: 5000 }, cardHash);
      await page.waitForFunction((n) => document.querySelector("[data-testid=card-exited]")?.textContent === `${n} has exited`, { timeout: 10000 }, GONE);
      // Its fix aimed at that process: nothing is left to run.
      assert.equal(await page.$("[data-testid=run-fix]"), null, "Run the fix still shows for a process that has exited");
      await page.screenshot({ path: join(artifacts, "card-exited.png") });
    } finally {
      blame = HOG;
      gone.kill("SIGKILL");
    }
  });

  await step("a process row shows its user and command line, lowers its priority and quits it after its approval card; a protected row says why", async () => {
    // A busy child of the test's own (the table lists the busiest), and one
    // named like a process of the system's that no fix may touch.
    const spin = (title) => spawn(process.execPath, ["-e", `process.title = '${title}'; for (;;) {}`, "--", "vx-row-arg"], { stdio: "ignore" });
    const ROW = "vxrow";
    const row = spin(ROW);
    const guarded = spin("explorer");
    const exited = new Promise((r) => row.on("exit", r));
    cleanups.push(() => row.kill("SIGKILL"), () => guarded.kill("SIGKILL"));
    try {
      await page.goto(base + "/#/");
      const rowSel = `[data-testid=procs] tbody tr[data-pid="${row.pid}"]`;
      const guardedSel = `[data-testid=procs] tbody tr[data-pid="${guarded.pid}"]`;
      await page.waitForSelector(rowSel, { timeout: 20000 });
      await page.waitForSelector(guardedSel, { timeout: 20000 });
      const user = execFileSync("id", ["-un"], { encoding: "utf8" }).trim();
      const cells = await page.$eval(rowSel, (tr) => ({
        name: tr.querySelector(".c-name").textContent,
        user: tr.querySelector(".c-user").textContent,
        command: tr.querySelector(".c-cmd .cmd")?.getAttribute("title"),
        shown: tr.querySelector(".c-cmd .cmd")?.textContent,
        buttons: [...tr.querySelectorAll("button")].map((b) => b.textContent.trim()),
      }));
      assert.equal(cells.name, ROW);
      assert.equal(cells.user, user);
      // The whole command line: node's title replaces its arguments' text.
      assert.ok(cells.command && cells.command === cells.shown && cells.command.startsWith(ROW), JSON.stringify(cells));
      assert.deepEqual(cells.buttons, ["Lower priority", "Quit…"]);
      // Cut to its column, whole while focused.
      const cmd = `${rowSel} .c-cmd .cmd`;
      const cut = await page.$eval(cmd, (e) => getComputedStyle(e).whiteSpace);
      assert.equal(cut, "nowrap");
      await page.focus(cmd);
      assert.equal(await page.$eval(cmd, (e) => getComputedStyle(e).whiteSpace), "pre-wrap");
      // The protected one: no actions, and why.
      const said = await page.$eval(guardedSel, (tr) => [tr.querySelectorAll("button").length, tr.querySelector("[data-testid=protected]")?.textContent]);
      assert.deepEqual(said, [0, "explorer is on the deny list."]);
      await screenshots("procs-rows", true);
      guarded.kill("SIGKILL");

      // Lower priority runs at once; the system says so.
      const niceBefore = niceOf(row.pid);
      await page.click(`${rowSel} button[aria-label^='Lower priority']`);
      await page.waitForFunction(() => /to nice 10\./.test(document.querySelector("[data-testid=procs-note]")?.textContent ?? ""), { timeout: 10000 });
      const nice = niceOf(row.pid);
      assert.ok(nice >= 10 && nice > niceBefore, `the row's nice value went from ${niceBefore} to ${nice}`);
      // Quit… waits on its approval card; the process lives until approved.
      await page.click(`${rowSel} button[aria-label^='Quit']`);
      await page.waitForSelector("[data-testid=board] [data-testid=approval]", { timeout: 10000 });
      // The card names the process it would end.
      assert.match(await page.$eval("[data-testid=board] [data-testid=approval]", (e) => e.textContent), new RegExp(`^Quit one process — ${ROW} \\(PID ${row.pid}\\) Needs your approval\\.`));
      assert.equal(row.exitCode, null);
      assert.equal(row.signalCode, null);
      await screenshots("procs-approval", true);
      await page.click("[data-testid=board] [data-testid=approval] button.primary");
      const how = await Promise.race([exited.then(() => row.signalCode), sleep(10000).then(() => "still running")]);
      assert.equal(how, "SIGTERM");
      await page.waitForFunction((pid) => (document.querySelector("[data-testid=procs-note]")?.textContent ?? "").includes(`(pid ${pid})`) && !document.querySelector("[data-testid=board] [data-testid=approval]"), { timeout: 10000 }, row.pid);
      // The action log has the approval's wait and the quit.
      await page.goto(base + "/#/log");
      await page.waitForSelector("[data-testid=action-log] tbody tr");
      const logged = await page.$$eval("[data-testid=action-log] tbody tr", (trs) => trs.slice(0, 3).map((tr) => [...tr.children].slice(1, 4).map((td) => td.textContent).join(" | ")));
      assert.deepEqual(logged, [`quit_process | Done | Quit ${ROW} (pid ${row.pid}).`, "quit_process | Waiting for your approval | Waiting for your approval", `set_priority | Done | Lowered ${ROW} (pid ${row.pid}) to nice 10.`]);
    } finally {
      row.kill("SIGKILL");
      guarded.kill("SIGKILL");
    }
  });

  await step("a card's answers say what they did and undo; Rules reads as sentences with a delete for each", async () => {
    const ask = async () => {
      await page.goto(base + "/#/");
      await page.waitForSelector("[data-testid=whats-wrong]");
      const before = await page.evaluate(() => location.hash);
      await page.click("[data-testid=whats-wrong]");
      await page.waitForFunction((b) => location.hash !== b && /^#\/cards\/.+/.test(location.hash), { timeout: 30000 }, before);
      await page.waitForSelector("[data-testid=card] [data-testid=busy]", { timeout: 30000 });
      return page.evaluate(() => location.hash);
    };
    const answered = () => page.$eval("[data-testid=card-answered]", (e) => e.textContent).catch(() => null);
    const status = () => page.$eval("[data-testid=card] header small", (e) => e.textContent);
    await ask();
    // I'm busy: says what it muted, offers the undo, and the card's answers go.
    await page.click("[data-testid=busy]");
    await page.waitForFunction((h) => document.querySelector("[data-testid=card-answered]")?.textContent === `Muted ${h} for 2 hours — undo`, { timeout: 10000 }, HOG);
    assert.match(await status(), /^busy/);
    for (const sel of ["busy", "fine", "run-fix"]) assert.equal(await page.$(`[data-testid=card] [data-testid=${sel}]`), null, `${sel} still shows on a muted card`);
    await screenshots("card-answered");
    await page.click("[data-testid=undo]");
    await page.waitForSelector("[data-testid=card] [data-testid=busy]", { timeout: 10000 });
    assert.match(await status(), /^open/);
    assert.equal(await answered(), null);
    assert.equal(await page.$eval("[data-testid=card-note]", (e) => e.textContent), "Undone. The card is open again.");
    // Busy again, then That's fine on a second card: Rules reads both as sentences.
    await page.click("[data-testid=busy]");
    await page.waitForSelector("[data-testid=card-answered]", { timeout: 10000 });
    await ask();
    await page.click("[data-testid=fine]");
    await page.waitForFunction(() => document.querySelector("[data-testid=card-answered]")?.textContent === "Marked fine. The fix is not run — undo", { timeout: 10000 });
    assert.match(await status(), /^fine/);
    await page.goto(base + "/#/rules");
    await page.waitForSelector("[data-testid=rules] li button", { timeout: 10000 });
    await page.waitForSelector("[data-testid=mutes] li button", { timeout: 10000 });
    const rule = await page.$eval("[data-testid=rules] li span", (e) => e.textContent);
    assert.equal(rule, `You said \u201CLower process priority\u201D was not needed for \u201C${HOG} is keeping a CPU core busy\u201D.`);
    const mute = await page.$eval("[data-testid=mutes] li span", (e) => e.textContent);
    assert.match(mute, new RegExp(`^No card opens for anything about \u201C${HOG}\u201D until .+: you said you're busy\\.$`));
    const shown = await page.$eval("section[aria-label=Rules]", (e) => e.textContent);
    assert.doesNotMatch(shown, /[a-z_]+:[a-z0-9]|set_priority|manual/, "Rules shows a raw pattern");
    await screenshots("rules");
    // Every rule and every mute has its delete.
    for (const list of ["rules", "mutes"]) {
      await page.click(`[data-testid=${list}] li button`);
      await page.waitForFunction((l) => document.querySelector(`[data-testid=${l}] li.muted`), { timeout: 10000 }, list);
    }
    await page.reload();
    await page.waitForSelector("[data-testid=mutes] li.muted", { timeout: 10000 });
    assert.ok(await page.$("[data-testid=rules] li.muted"), "a deleted rule came back");
  });

  await step("the chart shows 14 days of history with the usual band, values on hover and keys, hideable series and card marks", async () => {
    // Two weeks of minute rollups in the signed-in user's own file, CPU
    // following the hour of the day, as the board writes them.
    const users = join(data, "users");
    const dir = readdirSync(users).find((d) => existsSync(join(users, d, "app.db")));
    assert.ok(dir, "no user file");
    const seed = `
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=10)
now = time.time()
rows = [(now - 90 - 60 * i, 10 + 2 * (int((now - 90 - 60 * i) // 3600) % 24) + (i % 7), 40 + (i % 11), 4e9, 60, 1e5, 2e5, 3 + (i % 5))
        for i in range(14 * 1440 - 5)]
db.executemany("INSERT INTO samples (ts, cpu, ram_percent, ram_used, disk_percent, disk_read_bps, disk_write_bps, disk_util, top_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '[]')", rows)
db.commit()
`;
    execFileSync("python3", ["-c", seed, join(users, dir, "app.db")]);
    await page.goto(base + "/#/");
    await page.waitForSelector("[data-testid=chart]");
    // Full on load: the board's answer brings the ring's seconds so far (the
    // board has been sampling for longer than the page has been open).
    await page.waitForFunction(() => Number(document.querySelector("[data-testid=chart]")?.dataset.fetched) >= 5, { timeout: 10000 });
    // The card opened above is marked at its time.
    assert.ok((await page.$$("[data-testid=chart-mark]")).length >= 1, "no card mark on the five-minute chart");
    await page.click("[data-testid=chart] button[data-range='14d']");
    await page.waitForFunction(() => {
      const c = document.querySelector("[data-testid=chart]");
      return c?.dataset.range === "14d" && Number(c.dataset.points) > 1500;
    }, { timeout: 10000 });
    const info = await page.$eval("[data-testid=chart]", (c) => ({
      points: Number(c.dataset.points),
      baseline: Number(c.dataset.baseline),
      bands: [...c.querySelectorAll("path.band")].map((p) => (p.getAttribute("d") ?? "").length),
      axis: [...c.querySelectorAll(".grid text")].map((t) => t.textContent),
      marks: c.querySelectorAll("[data-testid=chart-mark]").length,
    }));
    assert.ok(info.points <= 2000, `${info.points} points`);
    assert.ok(info.baseline >= 600, `baseline of ${info.baseline} points`);
    assert.equal(info.bands.length, 3);
    assert.ok(info.bands.every((n) => n > 100), "a usual band is missing");
    for (const label of ["0%", "50%", "100%"]) assert.ok(info.axis.includes(label), `no ${label} on the axis: ${info.axis}`);
    assert.ok(info.axis.length >= 8, `few time labels: ${info.axis}`);
    assert.ok(info.marks >= 1, "no card mark on the 14-day chart");
    const drawn = await page.evaluate(() => window.__vxChartDrawMs?.["14d"]);
    console.log(`14-day chart (${info.points} points, ${info.baseline} baseline points) drawn in ${drawn.toFixed(1)} ms; budget 50 ms: ${budget(drawn <= 50)}`);
    // Values on hover...
    const svg = await page.$("[data-testid=chart] svg");
    const box = await svg.boundingBox();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
    await page.waitForFunction(() => /CPU \d+% \(usual \d+%\)/.test(document.querySelector("[data-testid=chart-readout]")?.textContent ?? ""), { timeout: 3000 });
    await page.screenshot({ path: join(artifacts, "chart-hover.png") });
    await screenshots("chart-14d");
    await page.mouse.move(0, 0);
    // ...and on keyboard focus: the newest point, then one step back.
    // Reached with the Tab key, after the series keys.
    const tabToChart = async () => {
      await page.focus("[data-testid=chart] button[data-series=disk_busy]");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.tagName), "svg");
    };
    await tabToChart();
    const readout = () => page.$eval("[data-testid=chart-readout]", (e) => e.textContent);
    const newest = await readout();
    assert.match(newest, /CPU \d+%.*RAM \d+%.*Disk busy \d+%/);
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction((t) => document.querySelector("[data-testid=chart-readout]")?.textContent !== t, { timeout: 3000 }, newest);
    // A series hidden from its key is gone from the chart and the readout.
    await page.click("[data-testid=chart] button[data-series=ram]");
    await page.waitForFunction(() => !document.querySelector("[data-testid=chart] path.l-ram"), { timeout: 3000 });
    await tabToChart();
    assert.doesNotMatch(await readout(), /RAM/);
    await page.click("[data-testid=chart] button[data-series=ram]");
    await page.waitForSelector("[data-testid=chart] path.l-ram");
  });

  await step("a desk message streams its reply into the page", async () => {
    await page.goto(base + "/#/desk");
    await page.waitForSelector("[data-testid=desk-chat]");
    // Every text the newest assistant message shows, as it changes.
    await page.evaluate(() => {
      window.__vxSeen = [];
      const chat = document.querySelector("[data-testid=desk-chat]");
      new MutationObserver(() => {
        const all = chat.querySelectorAll(".msg-assistant .text");
        const t = all.length ? all[all.length - 1].textContent : "";
        if (t && window.__vxSeen.at(-1) !== t) window.__vxSeen.push(t);
      }).observe(chat, { subtree: true, childList: true, characterData: true });
      // What a screen reader is given to read: the status line's texts.
      window.__vxAnnounced = [];
      const say = document.querySelector("[data-testid=desk-announce]");
      new MutationObserver(() => {
        if (say.textContent) window.__vxAnnounced.push(say.textContent);
      }).observe(say, { subtree: true, childList: true, characterData: true });
    });
    await page.type("input[placeholder^='Ask or tell']", STREAM_ASK);
    await page.keyboard.press("Enter");
    await page.waitForFunction((full) => window.__vxSeen.includes(full), { timeout: 20000 }, STREAM_REPLY);
    const seen = await page.evaluate(() => window.__vxSeen);
    const partial = seen.slice(0, seen.indexOf(STREAM_REPLY)).filter((t) => t.length < STREAM_REPLY.length && STREAM_REPLY.startsWith(t));
    assert.ok(partial.length >= 2, `no partial reply before the whole one: ${JSON.stringify(seen)}`);
    await page.waitForFunction(() => !document.querySelector(".desk form button[type=submit]")?.disabled, { timeout: 10000 });
    assert.equal(await page.$$eval(".msg-assistant .text", (els) => els.at(-1).textContent), STREAM_REPLY);
    // Announced once, whole; the chat itself is no live region.
    assert.deepEqual(await page.evaluate(() => window.__vxAnnounced), [STREAM_REPLY]);
    assert.equal(await page.$eval("[data-testid=desk-chat]", (e) => e.closest("[aria-live]")), null);
    // The turn reached the model as a stream, keyed by its turn for the proxy's metering.
    const asked = model.requests.filter((r) => r.human === STREAM_ASK);
    assert.ok(asked.length >= 1 && asked.every((r) => r.stream), "the desk turn was not streamed from the model");
    assert.ok(asked.every((r) => /^chat:/.test(r.headers["x-turn-id"] ?? "") && r.headers["idempotency-key"] === r.headers["x-turn-id"]), `turn headers: ${JSON.stringify(asked.map((r) => r.headers))}`);
  });

  await step("a deep order shows an approval card and Looks Good 👍 resolves it", async () => {
    await page.type("input[placeholder^='Ask or tell']", DEEP_ASK);
    await page.keyboard.press("Enter");
    await page.waitForSelector("[data-testid=approval]", { timeout: 20000 });
    await page.waitForFunction(() => !document.querySelector(".desk form button[type=submit]")?.disabled, { timeout: 10000 });
    const approval = await page.$eval("[data-testid=approval]", (e) => e.textContent);
    assert.match(approval, new RegExp(`echo ${mark}`));
    const labels = await page.$$eval("[data-testid=approval] button", (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(labels, ["Looks Good 👍", "Try Again 🔄", "Cancel"]);
    assert.equal(await page.$$eval(".msg-assistant .text", (els) => els.at(-1).textContent), DEEP_WAIT);
    // Nothing ran before the approval.
    const before = await page.$$eval("[data-testid=term]", (els) => els.map((e) => `${e.dataset.status}: ${e.textContent}`));
    assert.ok(!before.some((t) => t.includes(`\n${mark}`)), `the command ran before the approval: ${before}`);
    await screenshots("desk");
    const [looksGood] = await page.$$("xpath/.//*[@data-testid='approval']//button[normalize-space(.)='Looks Good 👍']");
    await looksGood.click();
    // The command's own output, from the real shell, in the terminal pane.
    await page.waitForFunction(
      (m) => [...document.querySelectorAll("[data-testid=term]")].some((e) => e.dataset.status === "ok" && e.textContent.includes(`\n${m}`)),
      { timeout: 15000 },
      mark,
    );
    await page.waitForSelector("[data-testid=approval-result][data-status=resolved]", { timeout: 10000 });
    assert.equal(await page.$("[data-testid=approval]"), null, "the approval card is still open");
    // The hidden follow-up turn's answer arrives on the live socket.
    await page.waitForFunction((t) => [...document.querySelectorAll(".msg-assistant .text")].some((e) => e.textContent === t), { timeout: 20000 }, FOLLOW_UP);
    await page.screenshot({ path: join(artifacts, "desk-resolved.png") });
    await page.goto(base + "/#/log");
    await page.waitForFunction(
      (m) => [...document.querySelectorAll("tbody tr")].some((tr) => tr.children[1]?.textContent === "run_command" && tr.children[2]?.dataset.status === "ok" && tr.children[2]?.textContent === "Done"),
      { timeout: 10000 },
      mark,
    );
    // Statuses in words: the command that waited for its approval says so.
    const cells = await page.$$eval("tbody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.ok(cells.some((c) => c[1] === "run_command" && c[2] === "Waiting for your approval" && c[3] === "Waiting for your approval"), JSON.stringify(cells));
    assert.ok(!cells.flat().some((t) => /need_card|need_deep|Fix this/.test(t)), JSON.stringify(cells));
    await page.screenshot({ path: join(artifacts, "log.png") });
  });

  await step("a turn the cloud refuses keeps its error as its reply, also after a reload", async () => {
    await page.goto(base + "/#/desk");
    await page.waitForSelector("[data-testid=desk-chat]");
    await page.waitForFunction(() => !document.querySelector(".desk form button[type=submit]")?.disabled, { timeout: 10000 });
    await page.type("input[placeholder^='Ask or tell']", BROKE_ASK);
    await page.keyboard.press("Enter");
    const OUT = "Out of credits. Buy more on Profile.";
    await page.waitForFunction((t) => [...document.querySelectorAll(".msg-assistant .text")].at(-1)?.textContent === t, { timeout: 20000 }, OUT);
    await page.waitForFunction(() => !document.querySelector(".desk form button[type=submit]")?.disabled, { timeout: 10000 });
    const blank = () => page.$$eval(".msg-assistant", (els) => els.filter((e) => !e.textContent.trim()).length);
    assert.equal(await blank(), 0, "an empty reply bubble");
    await page.screenshot({ path: join(artifacts, "desk-error.png") });
    await page.reload();
    await page.waitForFunction((t) => [...document.querySelectorAll(".msg-assistant .text")].at(-1)?.textContent === t, { timeout: 10000 }, OUT);
    assert.equal(await blank(), 0, "an empty reply bubble after the reload");
  });

  await step("the profile shows the cloud's wallet", async () => {
    await page.goto(base + "/#/profile");
    await page.waitForFunction((n) => document.querySelector("[data-testid=wallet]")?.textContent === `${n} credits (1 held)`, { timeout: 10000 }, WALLET);
    // Asked of the cloud for the signed-in user.
    assert.ok(cloud.requests.some((r) => r.path === "/v1/wallet" && r.uid), "no wallet call reached the cloud");
    await page.waitForSelector("table[aria-label=Ledger] tbody tr");
    await screenshots("profile");
  });

  await step("the profile records consent and completes a payment return", async () => {
    await page.click("[aria-label=Consent] button");
    await page.waitForFunction(() => !document.querySelector("[aria-label=Consent]"), { timeout: 5000 });
    // Reloaded, the notice stays away: the board kept the consent.
    await page.reload();
    await page.waitForSelector("[data-testid=wallet]");
    await page.waitForFunction(() => document.querySelector(".profile")?.textContent.includes("ada@example.com"), { timeout: 5000 });
    assert.equal(await page.$("[aria-label=Consent]"), null);
    // Checkout's result form, posted to the board as the payment page does;
    // the board sends the page back to its profile with the payment.
    await Promise.all([
      page.waitForNavigation(),
      page.evaluate(() => {
        const f = Object.assign(document.createElement("form"), { method: "POST", action: "/pay/return?sku=credits_100" });
        f.append(Object.assign(document.createElement("input"), { name: "razorpay_payment_id", value: "pay_E2e123" }));
        document.body.append(f);
        f.submit();
      }),
    ]);
    await page.waitForFunction(() => document.querySelector(".profile [role=status]")?.textContent === "Payment received. Thank you!", { timeout: 10000 });
    const verify = cloud.requests.filter((r) => r.path === "/v1/payments/verify");
    assert.equal(verify.length, 1);
    assert.deepEqual(JSON.parse(verify[0].body), { sku: "credits_100", token: "pay_E2e123" });
    assert.equal(await page.evaluate(() => location.hash), "#/profile");
  });

  await step("Buy credits opens only a secure payment page", async () => {
    await page.goto(base + "/#/profile");
    const buy = "xpath/.//h3[text()='Buy credits']/following-sibling::div[1]//button";
    await page.waitForSelector(buy, { timeout: 10000 });
    const before = page.url();
    // A cloud that answers with a script address: the board refuses it.
    cloud.checkout = { url: "javascript:document.title='pwned'" };
    await page.click(buy);
    await page.waitForFunction(() => document.querySelector(".profile [role=alert]")?.textContent.includes("https"), { timeout: 10000 });
    // The same address reaching the page anyway (the board bypassed): the page does not follow it.
    await page.setRequestInterception(true);
    const forged = (r) => {
      if (r.isInterceptResolutionHandled()) return;
      if (new URL(r.url()).pathname === "/api/billing/checkout")
        r.respond({ status: 200, contentType: "application/json", body: JSON.stringify({ url: "javascript:document.title='pwned'" }) });
      else r.continue();
    };
    page.on("request", forged);
    try {
      await page.click(buy);
      await page.waitForFunction(() => document.querySelector(".profile [role=alert]")?.textContent.includes("not opened"), { timeout: 10000 });
    } finally {
      page.off("request", forged);
      await page.setRequestInterception(false);
    }
    assert.notEqual(await page.title(), "pwned");
    assert.equal(page.url(), before);
    cloud.checkout = null;
  });

  const VIEWS = [
    ["#/", "Board", "[data-testid=board]"],
    ["#/cards", "Cards", ".card-list"],
    ["#/desk", "Desk", "[data-testid=desk-chat]"],
    ["#/settings", "Settings", ".settings"],
    ["#/rules", "Rules", ".rules"],
    ["#/log", "Action log", "[data-testid=action-log] tbody tr"],
    ["#/profile", "Profile", "[data-testid=wallet]"],
  ];
  const openView = async (hash, sel) => {
    await page.evaluate((h) => (location.hash = h), hash);
    await page.waitForSelector(sel, { timeout: 10000 });
  };
  const setTheme = async (theme) => {
    if ((await page.evaluate(() => document.documentElement.dataset.theme)) !== theme) await page.click(`button[aria-label='Switch to ${theme} theme']`);
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, {}, theme);
  };

  await step("at phone widths no view scrolls sideways, the menu is compact, chats collapse and log rows stack", async () => {
    await page.goto(base + "/#/");
    await page.waitForSelector("[data-testid=board]");
    try {
      for (const width of [360, 390, 420]) {
        await page.setViewport({ width, height: 800 });
        for (const [hash, , sel] of VIEWS) {
          await openView(hash, sel);
          await sleep(150);
          const over = await page.evaluate(() => {
            const w = document.documentElement.clientWidth;
            const wide = [...document.querySelectorAll("body *")].filter((e) => e.getBoundingClientRect().right > w + 1 && !e.closest(".sr, .skip"));
            return { scroll: document.documentElement.scrollWidth, w, wide: wide.slice(0, 4).map((e) => `${e.tagName}.${e.className}`) };
          });
          assert.ok(over.scroll <= over.w, `${hash} at ${width} px is ${over.scroll} px wide: ${over.wide}`);
        }
      }
      await page.setViewport({ width: 390, height: 844 });
      await openView("#/", "[data-testid=board]");
      // The menu: one button in a header of one line, the links behind it.
      const header = await page.$eval("header.top", (e) => e.getBoundingClientRect().height);
      assert.ok(header <= 60, `the header is ${header} px high`);
      assert.equal(await page.$eval("#main-nav", (e) => getComputedStyle(e).display), "none");
      await screenshots("phone-board");
      // The process table: each row a block of its own lines.
      const procRows = await page.$$eval("[data-testid=procs] tbody tr", (trs) => trs.slice(0, 1).map((tr) => ["c-name", "c-cmd", "c-act"].map((c) => tr.querySelector(`.${c}`).getBoundingClientRect().top)));
      assert.ok(procRows.length && procRows[0][1] > procRows[0][0] && procRows[0][2] > procRows[0][1], `process rows do not stack: ${JSON.stringify(procRows)}`);
      await screenshots("phone-procs", true);
      await page.click(".menu-toggle");
      await page.waitForFunction(() => getComputedStyle(document.querySelector("#main-nav")).display !== "none");
      await page.screenshot({ path: join(artifacts, "phone-menu.png") });
      await page.click("#main-nav a[href='#/desk']");
      await page.waitForSelector("[data-testid=desk-chat]");
      assert.equal(await page.$eval("#main-nav", (e) => getComputedStyle(e).display), "none");
      // The desk's threads fold behind their button.
      assert.equal(await page.$eval("#chat-threads", (e) => getComputedStyle(e).display), "none");
      await screenshots("phone-desk");
      await page.click(".chats-toggle");
      await page.waitForFunction(() => getComputedStyle(document.querySelector("#chat-threads")).display !== "none");
      assert.ok((await page.$$("#chat-threads button")).length >= 1);
      // Log rows: each field on its own line, named.
      await openView("#/log", "[data-testid=action-log] tbody tr");
      const cells = await page.$$eval("[data-testid=action-log] tbody tr:first-child td", (tds) => tds.map((td) => ({ top: td.getBoundingClientRect().top, label: getComputedStyle(td, "::before").content })));
      assert.ok(cells[1].top > cells[0].top, "log cells side by side");
      assert.equal(cells[0].label, '"When: "');
      await screenshots("phone-log");
    } finally {
      await page.setViewport({ width: 1280, height: 900 });
    }
  });

  await step("a view change sets the title and the focus, a skip link leads to the content, reduced motion is honoured", async () => {
    await page.goto(base + "/#/");
    await page.reload();
    await page.waitForSelector("[data-testid=board]");
    await page.waitForFunction(() => document.title === "Board · Vexmoor", { timeout: 3000 });
    for (const [hash, label, sel] of VIEWS.slice(1)) {
      await page.click(`nav a[href='${hash}']`);
      await page.waitForSelector(sel, { timeout: 10000 });
      await page.waitForFunction((l) => document.activeElement?.matches("h1.view-title") && document.activeElement.textContent === l, { timeout: 3000 }, label);
      assert.equal(await page.title(), `${label} · Vexmoor`);
      assert.ok(await page.$eval("main", (m) => m.contains(document.activeElement)));
    }
    // The first Tab reaches the skip link; Enter puts the focus on the content.
    await page.goto(base + "/#/");
    await page.reload();
    await page.waitForSelector("[data-testid=board]");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Skip to content");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "main");
    assert.equal(await page.evaluate(() => location.hash), "#/");
    const transition = () => page.$eval("[data-testid=gauge-cpu] .fill", (e) => getComputedStyle(e).transitionDuration);
    assert.equal(await transition(), "0.4s");
    await page.emulateMediaFeatures([{ name: "prefers-reduced-motion", value: "reduce" }]);
    try {
      assert.equal(await transition(), "0s");
    } finally {
      await page.emulateMediaFeatures([{ name: "prefers-reduced-motion", value: "no-preference" }]);
    }
  });

  await step("axe-core finds no serious or critical violation on any view, in both themes, wide and at phone width", async () => {
    const axePath = join(root, "web/node_modules/axe-core/axe.min.js");
    const found = [];
    let runs = 0;
    try {
      for (const width of [1280, 390]) {
        await page.setViewport({ width, height: width > 600 ? 900 : 844 });
        for (const theme of ["dark", "light"]) {
          await page.goto(base + "/#/");
          await page.waitForSelector("[data-testid=board]");
          await page.addScriptTag({ path: axePath });
          await setTheme(theme);
          for (const [hash, , sel] of VIEWS) {
            await openView(hash, sel);
            await sleep(100);
            const bad = await page.evaluate(async () => {
              const r = await window.axe.run(document, { resultTypes: ["violations"] });
              return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
            });
            runs++;
            for (const b of bad) found.push(`${hash} ${theme} ${width}px: ${b}`);
          }
        }
      }
    } finally {
      await page.setViewport({ width: 1280, height: 900 });
    }
    console.log(`axe-core: ${runs} runs, ${found.length} serious or critical violations`);
    assert.deepEqual(found, []);
  });

  await step("the lock marker signs the page out through the session-lock route", async () => {
    // Linux has no workstation lock the board can see, so the lock's own
    // live message cannot be produced here; its marker file is what a page
    // that missed the message learns the lock from.
    const marker = join(data, "session.invalidate");
    writeFileSync(marker, "1");
    await page.goto(base + "/#/");
    await page.waitForSelector("form[aria-label='Local sign-in']", { timeout: 20000 });
    // The page told the board before dropping its session: the marker is gone.
    for (let i = 0; existsSync(marker) && i < 50; i++) await sleep(100);
    assert.ok(!existsSync(marker), "the marker outlived the sign-out");
  });

  await step("a \"session_lock\" live message signs the page out", async () => {
    await signIn("ada@example.com");
    const live = () => window.__vxTestSockets.filter((w) => w.readyState === 1 && w.url.includes("/ws/live")).pop();
    await page.waitForFunction(`(${live})() !== undefined`, { timeout: 15000 });
    await page.evaluate(`(${live})().dispatchEvent(new MessageEvent("message", { data: JSON.stringify({ type: "session_lock" }) }))`);
    await page.waitForSelector("form[aria-label='Local sign-in']", { timeout: 10000 });
  });

  await step("the window's lock call signs the page out", async () => {
    await signIn("ada@example.com");
    await page.evaluate(() => window.__vxSessionLock && window.__vxSessionLock());
    await page.waitForSelector("form[aria-label='Local sign-in']", { timeout: 10000 });
  });

  await step("a new user without a model sets up a server of their own and its model answers the card", async () => {
    await signIn("nell@example.com");
    await page.goto(base + "/#/settings");
    await page.waitForSelector("[data-testid=model-setup] input[name=model_source][value=none]");
    // Built-in rules only: the board, the cards and the desk say so, quietly.
    await page.click("[data-testid=model-setup] input[name=model_source][value=none]");
    await page.click("[data-testid=model-setup] button[type=submit]");
    await page.waitForFunction(() => document.querySelector("[data-testid=model-setup]")?.textContent.includes("Saved."), { timeout: 5000 });
    // Settings says that no model is set up, and how to set one up.
    assert.equal(
      await page.$eval("[data-testid=model-state]", (e) => e.textContent),
      "No model is set up: answers come from the built-in rules. To set one up, choose where answers come from below, then Save model and Test.",
    );
    assert.doesNotMatch(await page.$eval(".settings", (e) => e.textContent), /claude|anthropic/);
    await screenshots("settings-no-model", true);
    const NO_MODEL = "No model — answers come from the built-in rules. Set one up";
    for (const view of ["#/", "#/cards", "#/desk"]) {
      await page.goto(base + "/" + view);
      await page.waitForFunction((t) => document.querySelector("[data-testid=no-model]")?.textContent === t, { timeout: 10000 }, NO_MODEL);
      if (view === "#/") await screenshots("board-no-model");
    }
    // The found server, its model, the key, and the test.
    await page.goto(base + "/#/settings");
    await page.waitForSelector("[data-testid=model-setup] input[name=model_source][value=server]");
    await page.click("[data-testid=model-setup] input[name=model_source][value=server]");
    await page.waitForSelector("select[name=found_server]", { timeout: 5000 });
    const choice = await page.$$eval("select[name=found_server] option", (els, m) => els.find((e) => e.textContent.startsWith(`${m} at `))?.value, OWN_MODELS[1]);
    assert.ok(choice, "the found server's model is not offered");
    await page.select("select[name=found_server]", choice);
    assert.equal(await page.$eval("input[name=base_url]", (e) => e.value), ownServer.baseUrl);
    await page.type("input[name=api_key]", OWN_KEY);
    await page.click("[data-testid=model-test-button]");
    await page.waitForFunction(() => /^Works: answers in \d+\.\d s and calls tools\.$/.test(document.querySelector("[data-testid=model-test]")?.textContent ?? ""), { timeout: 15000 });
    // The key is shown masked only, never as typed.
    await page.waitForFunction(() => document.querySelector("input[name=api_key]")?.value === "", { timeout: 5000 });
    const placeholder = await page.$eval("input[name=api_key]", (e) => e.placeholder);
    assert.equal(placeholder, `sk-…${OWN_KEY.slice(-4)}`);
    await page.waitForFunction(
      (t) => document.querySelector("[data-testid=model-state]")?.textContent === t,
      { timeout: 5000 },
      `In use: ${OWN_MODELS[1]} through your server at ${ownServer.baseUrl}. Tested: it works.`,
    );
    assert.ok(!(await page.content()).includes(OWN_KEY), "the page shows the key");
    await screenshots("settings-model", true);
    // What's wrong: the card comes from the user's own model.
    const before = ownModel.requests.length;
    await page.goto(base + "/#/");
    await page.waitForSelector("[data-testid=whats-wrong]");
    assert.equal(await page.$("[data-testid=no-model]"), null, "the board still says there is no model");
    await page.click("[data-testid=whats-wrong]");
    await page.waitForFunction((t) => document.querySelector("[data-testid=card]")?.textContent.includes(t), { timeout: 30000 }, OWN_SUMMARY);
    const asked = ownModel.requests.slice(before).filter((r) => r.human === null);
    assert.ok(asked.length >= 2, `the investigation asked the own server ${asked.length} times`);
    assert.ok(asked.every((r) => r.headers.authorization === `Bearer ${OWN_KEY}` && r.body.model === OWN_MODELS[1]), `requests: ${JSON.stringify(asked.map((r) => [r.headers.authorization, r.body.model]))}`);
    await screenshots("card-own-model");
  });

  await step("a board without billing says on Profile what is not set up and links to the model setup", async () => {
    const plainPort = await freePort();
    const plainData = mkdtempSync(join(tmpdir(), "vx-web-e2e-plain-"));
    cleanups.push(() => rmSync(plainData, { recursive: true, force: true }));
    const plain = spawn(bin, ["--port", String(plainPort), "--no-window"], {
      env: {
        ...inherited,
        FIREBASE_AUTH_EMULATOR_HOST: emu.host,
        FIREBASE_PROJECT_ID: "demo-vexmoor",
        VEXMOOR_DATA_DIR: plainData,
        // The README's first run: no cloud, no billing service, no model.
        VEXMOOR_CLOUD_URL: "",
        OPENROUTER_API_KEY: "",
        ZORBEL_BILLING_API_KEY: "",
        VEXMOOR_BILLING: "",
        VEXMOOR_LOCAL_MODEL_PORTS: String(await freePort()),
        NO_PROXY: "127.0.0.1,localhost",
        no_proxy: "127.0.0.1,localhost",
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let plainOut = "";
    plain.stdout.on("data", (d) => (plainOut = (plainOut + d).slice(-200000)));
    plain.stderr.on("data", () => {});
    cleanups.push(() => plain.kill("SIGTERM"));
    let address = null;
    for (let i = 0; !address; i++) {
      address = /serving on (http:\/\/127\.0\.0\.1:\d+\/\?key=[A-Za-z0-9_-]{43})"/.exec(plainOut)?.[1] ?? null;
      if (!address && (i > 200 || plain.exitCode !== null)) throw new Error(`the second board did not start:\n${plainOut.slice(-2000)}`);
      if (!address) await sleep(100);
    }
    await page.goto(address);
    await signIn("pia@example.com");
    await page.goto(`http://127.0.0.1:${plainPort}/#/profile`);
    await page.waitForFunction(() => document.querySelector("[data-testid=wallet]")?.textContent.startsWith("No billing service is set up"), { timeout: 10000 });
    assert.equal(
      await page.$eval("[data-testid=wallet]", (e) => e.textContent),
      "No billing service is set up on this board, so there is no wallet and no credits to buy. Model runs through a server of your own or OpenRouter with your key need none: set up a model in Settings.",
    );
    assert.equal(await page.$eval("[data-testid=no-catalog]", (e) => e.textContent), "Nothing to buy: this board has no billing service.");
    assert.doesNotMatch(await page.$eval(".profile", (e) => e.textContent), /Wallet unavailable/);
    await screenshots("profile-no-billing", true);
    // The link leads to the model setup, which says no model is set up.
    await page.click("[data-testid=wallet] a[href='#/settings']");
    await page.waitForFunction(() => document.querySelector("[data-testid=model-state]")?.textContent.startsWith("No model is set up:"), { timeout: 10000 });
  });

  await step("the page's types match the board's answers", async () => {
    // Each JSON answer the page was given and each kind of live message,
    // typed as web/src/types.ts says: the TypeScript compiler then checks
    // every member, its type and (for object literals) any member the types
    // do not name.
    const ROUTES = [
      [/^GET \/api\/health-board$/, "HealthBoard"],
      [/^GET \/api\/incidents$/, "IncidentsAnswer"],
      [/^GET \/api\/incidents\/[^/]+$/, "Incident"],
      [/^POST \/api\/incidents\/[^/]+\/(fine|busy|undo|fix|run-fix)$/, "CardAnswer"],
      [/^POST \/api\/chat$/, "CardAnswer"],
      [/^POST \/api\/whats-wrong$/, "WhatsWrongAnswer"],
      [/^GET \/api\/actions$/, "ActionsAnswer"],
      [/^GET \/api\/history$/, "HistoryAnswer"],
      [/^(GET|PUT) \/api\/settings$/, "Settings"],
      [/^GET \/api\/rules$/, "RulesAnswer"],
      [/^GET \/api\/action-log$/, "ActionLogAnswer"],
      [/^(GET \/api\/agent\/session|POST \/api\/agent\/session\/(new|open|flags))$/, "SessionPack"],
      [/^GET \/api\/agent\/chats$/, "ChatsAnswer"],
      [/^POST \/api\/(actions\/[^/]+\/(confirm|cancel)|agent\/retry)$/, "ConfirmAnswer"],
      [/^(GET|PUT) \/api\/model$/, "ModelView"],
      [/^POST \/api\/model\/test$/, "ModelTestAnswer"],
      [/^GET \/api\/model\/servers$/, "ModelServersAnswer"],
      [/^(GET \/api\/me|POST \/api\/consent)$/, "PublicUser"],
      [/^GET \/api\/profile$/, "ProfileAnswer"],
      [/^GET \/api\/billing\/catalog$/, "CatalogAnswer"],
      [/^POST \/api\/billing\/checkout$/, "CheckoutAnswer"],
      [/^POST \/api\/processes\/\d+\/(lower-priority|quit)$/, "ActionResult"],
      [/^GET \/api\/auth\/session-lock$/, "SessionLockAnswer"],
      [/^POST \/api\/(auth\/sign-out|access|billing\/verify)$/, null],
      [/^DELETE \/api\//, null],
    ];
    const live = liveSeen;
    const LIVE = { sample: "SampleMessage", board: "BoardMessage", incident: "IncidentMessage", agent: "AgentMessage", action_log: "ActionLogMessage", session_lock: "SessionLockMessage" };
    const lines = [];
    const untyped = [];
    const checked = [];
    for (const [key, body] of answers) {
      const hit = ROUTES.find(([re]) => re.test(key));
      if (!hit) untyped.push(key);
      else if (hit[1]) {
        lines.push(`export const a${lines.length}: T.${hit[1]} = ${JSON.stringify(body)};`);
        checked.push(`${key} as ${hit[1]}`);
      }
    }
    for (const [type, m] of Object.entries(live)) {
      if (!LIVE[type]) untyped.push(`live ${type}`);
      else {
        lines.push(`export const a${lines.length}: T.${LIVE[type]} = ${JSON.stringify(m)};`);
        checked.push(`live "${type}" as ${LIVE[type]}`);
      }
    }
    assert.deepEqual(untyped, [], "answers with no type in web/src/types.ts");
    for (const kind of ["GET /api/health-board", "GET /api/history", "POST /api/processes/", "POST /api/actions/"])
      assert.ok([...answers.keys()].some((k) => k.startsWith(kind)), `no ${kind} answer was seen`);
    for (const kind of ["sample", "board", "incident", "agent", "action_log"]) assert.ok(live[kind], `no live "${kind}" message was seen`);
    const dir = mkdtempSync(join(tmpdir(), "vx-types-"));
    cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
    const types = join(root, "web/src/types.ts");
    writeFileSync(join(dir, "answers.ts"), [`import type * as T from ${JSON.stringify(types.replace(/\.ts$/, ""))};`, ...lines].join("\n"));
    const tsc = join(root, "web/node_modules/typescript/bin/tsc");
    try {
      execFileSync(process.execPath, [tsc, "--noEmit", "--strict", "--target", "ES2020", "--module", "ESNext", "--moduleResolution", "bundler", "--skipLibCheck", join(dir, "answers.ts")], { encoding: "utf8" });
    } catch (e) {
      throw new Error(`the board's answers do not fit the page's types:\n${String(e.stdout).slice(0, 4000)}`);
    }
    console.log(`types: ${checked.length} answers and live messages typed against web/src/types.ts`);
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
console.log(`web e2e: ${failed ? "FAILED" : "passed"} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
