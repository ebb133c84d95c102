import { render } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { User } from "firebase/auth";
import { api, ApiError, errorText, setAccessRefusedHandler, setTokenSource, tradeAccessKey } from "./api";
import type { HealthBoard, HistoryPoint, SessionLockAnswer } from "./types";
import { dropSession, idToken, loadConfig, signInEmulator, signInGoogle, startAuth, usesEmulator } from "./auth";
import { LiveSocket, type Live } from "./live";
import { Board } from "./board";
import { Cards } from "./cards";
import { Desk } from "./desk";
import { Settings, Rules, ActionLog } from "./settings";
import { Profile } from "./profile";
import "./style.css";

declare global {
  interface Window {
    __vxSessionLock?: () => void;
    __vxBackground?: boolean;
    __vxBackgroundChanged?: () => void;
    __vxFirstRenderMs?: number;
    __vxSignedInAt?: number;
  }
}

const HISTORY_POINTS = 300; // five minutes of one-second samples

function useHashRoute(): string {
  const [hash, setHash] = useState(location.hash || "#/");
  useEffect(() => {
    const f = () => setHash(location.hash || "#/");
    window.addEventListener("hashchange", f);
    return () => window.removeEventListener("hashchange", f);
  }, []);
  return hash;
}

function useTheme(): [string, () => void] {
  const [theme, setTheme] = useState(localStorage.getItem("vx-theme") || "dark");
  useEffect(() => {
    document.documentElement.dataset.theme = theme;
    localStorage.setItem("vx-theme", theme);
  }, [theme]);
  return [theme, () => setTheme(theme === "dark" ? "light" : "dark")];
}

// Sign-out in the order the board needs: tell it while the token still
// works, then drop the Firebase session.
async function signOutEverywhere() {
  try {
    await api("POST", "/api/auth/sign-out");
  } catch {
    /* the session is dropped even when the board cannot be told */
  }
  await dropSession();
}

function Shell({ user }: { user: User }) {
  const route = useHashRoute();
  const [menuOpen, setMenuOpen] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const firstView = useRef(true);
  const [theme, toggleTheme] = useTheme();
  const [live, setLive] = useState<Live>({
    board: null,
    gauges: null,
    history: [],
    processes: [],
    sampleTs: 0,
    processesTs: 0,
    state: "connecting",
    lastMessage: null,
    tick: 0,
    counts: {},
    agent: null,
    incidentTicks: {},
  });
  const [background, setBackground] = useState(!!window.__vxBackground);
  const [error, setError] = useState("");

  useEffect(() => {
    window.__vxBackgroundChanged = () => setBackground(!!window.__vxBackground);
    window.__vxSessionLock = () => void signOutEverywhere();
    return () => {
      window.__vxBackgroundChanged = undefined;
      window.__vxSessionLock = undefined;
    };
  }, []);

  useEffect(() => {
    let refreshing = false;
    const refreshBoard = async () => {
      if (refreshing) return;
      refreshing = true;
      try {
        const b = await api<HealthBoard>("GET", "/api/health-board");
        setLive((l) =>
          l.processes.length || !b.sample
            ? { ...l, board: b, gauges: l.gauges ?? b.gauges }
            : { ...l, board: b, gauges: l.gauges ?? b.gauges, processes: b.sample.processes, sampleTs: b.sample.ts, processesTs: b.sample.processes_ts || b.sample.ts },
        );
      } catch (e) {
        if (e instanceof ApiError) setError(e.message);
      } finally {
        refreshing = false;
      }
    };
    const sock = new LiveSocket(
      idToken,
      (m) => {
        if (m.type === "session_lock") {
          void signOutEverywhere();
          return;
        }
        setLive((l) => {
          const next: Live = { ...l, lastMessage: m, tick: l.tick + 1, counts: { ...l.counts, [m.type]: (l.counts[m.type] ?? 0) + 1 } };
          if (m.type === "agent" && m.session) next.agent = m.session;
          else if (m.type === "incident" && m.incident?.id)
            next.incidentTicks = { ...l.incidentTicks, [m.incident.id]: (l.incidentTicks[m.incident.id] ?? 0) + 1 };
          if (m.type === "sample" && m.gauges) {
            next.gauges = m.gauges;
            next.sampleTs = m.ts;
            if (Array.isArray(m.processes)) {
              next.processes = m.processes;
              next.processesTs = m.processes_ts || m.ts;
            }
            const point: HistoryPoint = { ts: typeof m.ts === "number" ? m.ts : Date.now() / 1000, cpu: m.gauges.cpu ?? null, ram: m.gauges.ram ?? null, disk_busy: m.gauges.disk_busy ?? null };
            next.history = [...l.history.slice(-(HISTORY_POINTS - 1)), point];
            // The sample carries the top processes: the board view follows
            // the live messages alone.
            if (l.board)
              next.board = {
                ...l.board,
                color: m.color ?? l.board.color,
                whats_wrong: m.whats_wrong ?? l.board.whats_wrong,
                line_incident_id: m.line_incident_id !== undefined ? m.line_incident_id : l.board.line_incident_id,
                watching: m.watching ?? l.board.watching,
                exited: m.exited ?? l.board.exited,
                gauges: m.gauges,
              };
          } else if (m.type === "board" && m.board) {
            next.board = m.board;
            next.gauges = m.board.gauges ?? l.gauges;
            if (m.board.sample) {
              next.processes = m.board.sample.processes;
              next.sampleTs = m.board.sample.ts;
              next.processesTs = m.board.sample.processes_ts || m.board.sample.ts;
            }
          }
          return next;
        });
      },
      (s) => setLive((l) => ({ ...l, state: s })),
    );
    void refreshBoard();
    void sock.start();
    // The lock marker is also checked on its own, for a socket that missed it.
    const lockTimer = window.setInterval(async () => {
      try {
        const r = await fetch("/api/auth/session-lock");
        if (r.ok && ((await r.json()) as SessionLockAnswer | null)?.invalidate === true) void signOutEverywhere();
      } catch {
        /* board unreachable: the socket state shows it */
      }
    }, 10000);
    return () => {
      sock.stop();
      window.clearInterval(lockTimer);
    };
  }, [user.uid]);

  useEffect(() => {
    if (live.board && window.__vxFirstRenderMs === undefined && window.__vxSignedInAt !== undefined)
      window.__vxFirstRenderMs = performance.now() - window.__vxSignedInAt;
  }, [live.board]);

  const nav: [string, string][] = [
    ["#/", "Board"],
    ["#/cards", "Cards"],
    ["#/desk", "Desk"],
    ["#/settings", "Settings"],
    ["#/rules", "Rules"],
    ["#/log", "Action log"],
    ["#/profile", "Profile"],
  ];
  const path = route.split("?")[0];
  const isCurrent = (href: string) => (href === "#/" ? path === "#/" || path === "" : path.startsWith(href));
  const title = (nav.find(([href]) => href !== "#/" && isCurrent(href)) ?? nav[0])[1];
  let view;
  if (path.startsWith("#/cards")) view = <Cards live={live} selected={path.split("/")[2]} />;
  else if (path === "#/desk") view = <Desk live={live} />;
  else if (path === "#/settings") view = <Settings />;
  else if (path === "#/rules") view = <Rules />;
  else if (path === "#/log") view = <ActionLog live={live} />;
  else if (path === "#/profile") view = <Profile route={route} onSignOut={signOutEverywhere} />;
  else view = <Board live={live} background={background} />;

  // A view change names the view in the title and moves the focus to its
  // heading, as a page load would for a screen reader; before the view is
  // painted, so keys typed into the new view never land on the heading.
  useLayoutEffect(() => {
    document.title = `${title} · Vexmoor`;
    if (firstView.current) firstView.current = false;
    else heading.current?.focus();
  }, [path]);

  return (
    <div class="shell">
      <a
        class="skip"
        href="#main"
        onClick={(e) => {
          // The address holds the view: move the focus without changing it.
          e.preventDefault();
          document.getElementById("main")?.focus();
        }}
      >
        Skip to content
      </a>
      <header class="top">
        <span class="brand" aria-label="Vexmoor">Vexmoor</span>
        <button type="button" class="ghost menu-toggle" aria-expanded={menuOpen} aria-controls="main-nav" onClick={() => setMenuOpen(!menuOpen)}>
          {menuOpen ? "Close" : "Menu"}
        </button>
        <nav aria-label="Main" id="main-nav" class={menuOpen ? "open" : ""}>
          {nav.map(([href, label]) => (
            <a href={href} aria-current={isCurrent(href) ? "page" : undefined} onClick={() => setMenuOpen(false)}>
              {label}
            </a>
          ))}
        </nav>
        <span class={`live live-${live.state}`} role="status" aria-live="polite" data-testid="live-state">
          {live.state === "live" ? "Live" : live.state === "connecting" ? "Connecting…" : "Live feed down — reconnecting"}
        </span>
        <button type="button" class="ghost" onClick={toggleTheme} aria-label={`Switch to ${theme === "dark" ? "light" : "dark"} theme`}>
          {theme === "dark" ? "Light" : "Dark"}
        </button>
        <button type="button" class="ghost" onClick={() => void signOutEverywhere()} aria-label="Sign out">
          Sign out
        </button>
      </header>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <main id="main" tabIndex={-1}>
        <h1 class="sr view-title" tabIndex={-1} ref={heading}>
          {title}
        </h1>
        {view}
      </main>
    </div>
  );
}

function SignIn({ configured, onError, error }: { configured: boolean; onError: (s: string) => void; error: string }) {
  const [busy, setBusy] = useState(false);
  const [email, setEmail] = useState("you@example.com");
  const [name, setName] = useState("Local user");
  if (usesEmulator())
    return (
      <form
        class="signin"
        aria-label="Local sign-in"
        onSubmit={async (e) => {
          e.preventDefault();
          setBusy(true);
          onError("");
          try {
            await signInEmulator(email.trim(), name.trim());
          } catch (err) {
            onError(errorText(err));
          } finally {
            setBusy(false);
          }
        }}
      >
        <h1>Vexmoor</h1>
        <p>Local sign-in (Firebase Auth emulator, no Google account needed).</p>
        <label>
          Email
          <input name="email" type="email" required value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Name
          <input name="name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" class="primary" disabled={busy}>
          Sign in with Google (local)
        </button>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
      </form>
    );
  return (
    <div class="signin">
      <h1>Vexmoor</h1>
      <p>Your PC's health board.</p>
      <button
        type="button"
        class="primary"
        disabled={!configured || busy}
        onClick={async () => {
          setBusy(true);
          onError("");
          try {
            await signInGoogle();
          } catch (e) {
            onError(errorText(e));
          } finally {
            setBusy(false);
          }
        }}
      >
        Sign in with Google
      </button>
      {!configured && <p class="error">Sign-in is not configured on this board (no Firebase project).</p>}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

// Shown instead of everything else while the board refuses this page for
// want of its access key (opened at the plain address, or the board started
// again with a new key).
function NeedsKey({ detail }: { detail: string }) {
  const windows = /Windows/i.test(navigator.userAgent);
  const folder = windows ? "%LOCALAPPDATA%\\Vexmoor" : "~/.local/share/vexmoor";
  return (
    <div class="signin needs-key" role="alert" data-testid="needs-key">
      <h1>Vexmoor</h1>
      <p>{detail}</p>
      <p>
        The board prints its address with the key when it starts (<code>scripts/run.sh</code> shows it, as{" "}
        <code>http://127.0.0.1:8765/?key=…</code>). The key is also in the file <code>board.key</code> in the board's data
        folder (<code>{folder}</code> unless <code>VEXMOOR_DATA_DIR</code> names another); add it to this
        address as <code>?key=…</code>.
      </p>
    </div>
  );
}

function App() {
  const [user, setUser] = useState<User | null | undefined>(undefined);
  const [configured, setConfigured] = useState(true);
  const [error, setError] = useState("");
  const [needsKey, setNeedsKey] = useState<string | null>(null);
  const started = useRef(false);
  useTheme();
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    setTokenSource(idToken);
    setAccessRefusedHandler(setNeedsKey);
    const boot = () => loadConfig().then((cfg) => {
      if (!cfg.projectId) {
        setConfigured(false);
        setUser(null);
        return;
      }
      let prev: string | null = null;
      setConfigured(true);
      startAuth(cfg, (u) => {
        if (u && u.uid !== prev) window.__vxSignedInAt = performance.now();
        prev = u?.uid ?? null;
        setUser(u);
      });
    });
    tradeAccessKey().then((refused) => {
      if (refused) setNeedsKey(refused);
      else boot();
    });
  }, []);
  if (needsKey) return <NeedsKey detail={needsKey} />;
  if (user === undefined) return <div class="signin" aria-busy="true">Loading…</div>;
  if (!user) return <SignIn configured={configured} error={error} onError={setError} />;
  return <Shell key={user.uid} user={user} />;
}

render(<App />, document.getElementById("app")!);
