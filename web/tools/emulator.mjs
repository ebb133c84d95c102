// Starts the Firebase Auth emulator (project "demo-vexmoor" by default) on
// loopback, with the CLI kept off the network: no update check, no message of
// the day, no usage reporting. Used by scripts/run.sh and the browser tests.
//
//   node web/tools/emulator.mjs [--port 9099] [--project demo-vexmoor]
// prints "ready 127.0.0.1:<port>" once it answers, and stops with its parent.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const firebaseBin = join(here, "..", "node_modules", ".bin", "firebase");

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function answers(url) {
  try {
    const r = await fetch(url);
    return r.status > 0;
  } catch {
    return false;
  }
}

export async function startEmulator({ port = 0, project = "demo-vexmoor", quiet = true, timeoutMs = 60000 } = {}) {
  if (!project.startsWith("demo-")) throw new Error("the emulator is only started for a demo- project");
  const authPort = port || (await freePort());
  const dir = mkdtempSync(join(tmpdir(), "vx-emulator-"));
  const config = join(dir, "firebase.json");
  writeFileSync(
    config,
    JSON.stringify({
      emulators: {
        auth: { host: "127.0.0.1", port: authPort },
        hub: { host: "127.0.0.1", port: await freePort() },
        logging: { host: "127.0.0.1", port: await freePort() },
        ui: { enabled: false },
        singleProjectMode: true,
      },
    }),
  );
  // The CLI's own settings: a fresh message of the day so none is fetched,
  // and usage reporting off.
  const xdg = join(dir, "config");
  mkdirSync(join(xdg, "configstore"), { recursive: true });
  writeFileSync(join(xdg, "configstore", "firebase-tools.json"), JSON.stringify({ motd: { fetched: Date.now() }, usage: false }));
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: xdg,
    NO_UPDATE_NOTIFIER: "1",
    FIREBASE_CLI_DISABLE_UPDATE_CHECK: "true",
    // Anything the CLI still tries to reach lands on loopback and fails.
    FIREBASE_REALTIME_URL: "http://127.0.0.1:9",
    CI: "1",
  };
  const child = spawn(firebaseBin, ["emulators:start", "--only", "auth", "--project", project, "--config", config], {
    cwd: dir,
    env,
    stdio: ["ignore", quiet ? "pipe" : "inherit", quiet ? "pipe" : "inherit"],
    detached: true,
  });
  let output = "";
  child.stdout?.on("data", (d) => (output += d));
  child.stderr?.on("data", (d) => (output += d));
  let exited = false;
  child.on("exit", () => (exited = true));
  const host = `127.0.0.1:${authPort}`;
  const stop = () => {
    if (!exited) {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {
        /* already gone */
      }
    }
    rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + timeoutMs;
  while (!(await answers(`http://${host}/`))) {
    if (exited || Date.now() > deadline) {
      stop();
      throw new Error(`the Auth emulator did not start:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  return { host, project, stop, child, output: () => output };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = (name, dflt) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : dflt;
  };
  const emu = await startEmulator({ port: Number(arg("--port", "0")), project: arg("--project", "demo-vexmoor") });
  console.log(`ready ${emu.host}`);
  const end = () => {
    emu.stop();
    process.exit(0);
  };
  process.on("SIGTERM", end);
  process.on("SIGINT", end);
  process.on("SIGHUP", end);
  emu.child.on("exit", () => process.exit(1));
}
