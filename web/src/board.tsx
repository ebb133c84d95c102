import { useState } from "preact/hooks";
import { api, errorText } from "./api";
import type { Live } from "./live";
import { NoModel } from "./model";
import { HistoryChart } from "./chart";
import { Approval } from "./desk";
import type { ActionResult, Color, ConfirmAnswer, Pending, ProcessSnap, WhatsWrongAnswer } from "./types";

const pct = (v: unknown) => (typeof v === "number" && isFinite(v) ? `${v.toFixed(0)}%` : "–");

type Level = Color;
type SortKey = "name" | "pid" | "user" | "cpu" | "rss";
const LEVEL_WORD: Record<Level, string> = { green: "", yellow: "High", red: "Very high" };

export function Gauge({ label, value, id, level, detail }: { label: string; value: number | undefined; id: string; level?: Level; detail?: string }) {
  const v = Math.max(0, Math.min(100, value ?? 0));
  const lv: Level = level ?? "green";
  return (
    <div class={`gauge level-${lv}`} data-testid={`gauge-${id}`} data-level={lv}>
      <div class="gauge-head">
        <span class="gauge-label">{label}</span>
        {LEVEL_WORD[lv] && <span class="level-word">{LEVEL_WORD[lv]}</span>}
      </div>
      <div class="gauge-value" data-value={value ?? ""}>
        {pct(value)}
      </div>
      <div class="bar" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(v)} aria-valuetext={`${pct(value)}${LEVEL_WORD[lv] ? `, ${LEVEL_WORD[lv].toLowerCase()}` : ""}`}>
        <div class="fill" style={{ width: `${v}%` }} />
      </div>
      <div class="gauge-detail" data-testid={`figure-${id}`}>{detail || "\u00a0"}</div>
    </div>
  );
}

const GB = 1024 ** 3;
const gb = (n: number | undefined) => (typeof n === "number" && n > 0 ? `${(n / GB).toFixed(n >= 100 * GB ? 0 : 1)} GB` : "–");
const mbps = (n: number | undefined) => `${((n ?? 0) / 1e6).toFixed(1)} MB/s`;
function uptimeText(s: number | undefined): string {
  if (!s || s <= 0) return "";
  const d = Math.floor(s / 86400),
    h = Math.floor((s % 86400) / 3600),
    m = Math.floor((s % 3600) / 60);
  return d > 0 ? `${d} d ${h} h` : h > 0 ? `${h} h ${m} min` : `${m} min`;
}

// The process table: each column sorts it; a row's user and command line
// (cut, whole on hover and focus) and its actions, which go through the
// board's consent rules: "Lower priority" runs at once, "Quit…" waits on its
// approval card; a row no fix may touch says why instead.
function Processes({ processes, age }: { processes: ProcessSnap[]; age: number }) {
  const [sort, setSort] = useState<{ key: SortKey; desc: boolean }>({ key: "cpu", desc: true });
  const [busy, setBusy] = useState(0);
  const [note, setNote] = useState("");
  const [error, setError] = useState("");
  const [pending, setPending] = useState<Pending | null>(null);
  // The eight busiest, then in the order the user picked.
  const procs = [...processes]
    .sort((x, y) => y.cpu - x.cpu)
    .slice(0, 8)
    .sort((x, y) => {
      const a = x[sort.key],
        c = y[sort.key];
      const d = typeof a === "string" || typeof c === "string" ? String(a).localeCompare(String(c)) : a - c;
      return sort.desc ? -d : d;
    });
  const sortBy = (key: SortKey) => setSort((s) => (s.key === key ? { key, desc: !s.desc } : { key, desc: key !== "name" && key !== "user" }));
  const head = (key: SortKey, label: string) => (
    <th scope="col" aria-sort={sort.key === key ? (sort.desc ? "descending" : "ascending") : undefined}>
      <button type="button" class="sort" data-sort={key} onClick={() => sortBy(key)}>
        {label}
        <span aria-hidden="true">{sort.key === key ? (sort.desc ? " ▼" : " ▲") : ""}</span>
      </button>
    </th>
  );
  const act = async (p: ProcessSnap, what: "lower-priority" | "quit") => {
    setBusy(p.pid);
    setError("");
    setNote("");
    setPending(null);
    try {
      const r = await api<ActionResult>("POST", `/api/processes/${p.pid}/${what}`, { name: p.name });
      if (r.token && r.action) setPending({ status: r.status, token: r.token, action: r.action, detail: r.detail });
      else if (r.status === "ok") setNote(r.detail ?? "Done.");
      else setError(r.detail || r.status);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(0);
    }
  };
  const done = (r: ConfirmAnswer) => {
    setPending(null);
    if (r.status === "ok") setNote(r.detail || "Done.");
    else if (r.status !== "cancelled") setError(r.detail || r.status);
  };
  return (
    <>
      <h2>
        Top processes
        {/* Some collectors read the process list less often than the gauges. */}
        {age >= 2 && (
          <small class="muted age" data-testid="procs-age">
            {" "}
            processes as of {age} s ago
          </small>
        )}
      </h2>
      <table class="procs fixed proc-table" data-testid="procs">
        <colgroup>
          <col class="w-name" />
          <col class="w-pid" />
          <col class="w-user" />
          <col class="w-num" />
          <col class="w-num" />
          <col class="w-cmd" />
          <col class="w-act" />
        </colgroup>
        <thead>
          <tr>
            {head("name", "Process")}
            {head("pid", "PID")}
            {head("user", "User")}
            {head("cpu", "CPU, % of one core")}
            {head("rss", "Memory")}
            <th scope="col">Command line</th>
            <th scope="col">
              <span class="sr">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {procs.map((p) => (
            <tr key={p.pid} data-pid={p.pid}>
              <td class="clip c-name" title={p.name}>{p.name}</td>
              <td class="c-pid">{p.pid}</td>
              <td class="clip c-user" title={p.user}>{p.user || "–"}</td>
              <td class="c-cpu" data-label="CPU">{pct(p.cpu)}</td>
              <td class="c-mem" data-label="Memory">{(p.rss / 1048576).toFixed(0)} MB</td>
              <td class="c-cmd">
                {p.command ? (
                  <span class="cmd" tabIndex={0} title={p.command} aria-label={`Command line: ${p.command}`}>
                    {p.command}
                  </span>
                ) : (
                  <span class="muted">–</span>
                )}
              </td>
              <td class="c-act">
                {p.protection ? (
                  <span class="muted protected" data-testid="protected">
                    {p.protection}
                  </span>
                ) : (
                  <span class="row-actions">
                    <button type="button" class="small" disabled={busy !== 0} onClick={() => act(p, "lower-priority")} aria-label={`Lower priority of ${p.name} (PID ${p.pid})`}>
                      Lower priority
                    </button>
                    <button type="button" class="small" disabled={busy !== 0} onClick={() => act(p, "quit")} aria-label={`Quit ${p.name} (PID ${p.pid})…`}>
                      Quit…
                    </button>
                  </span>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {note && (
        <p class="note" role="status" data-testid="procs-note">
          {note}
        </p>
      )}
      {pending && <Approval pending={pending} onDone={done} />}
      {error && (
        <p class="error" role="alert" data-testid="procs-error">
          {error}
        </p>
      )}
    </>
  );
}

export function Board({ live, background }: { live: Live; background: boolean }) {
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState("");
  const b = live.board;
  const g = live.gauges ?? b?.gauges;
  const sys = g?.system;
  const whatsWrong = async () => {
    setAsking(true);
    setError("");
    try {
      const r = await api<WhatsWrongAnswer>("POST", "/api/whats-wrong");
      if (r?.incident?.id) location.hash = `#/cards/${encodeURIComponent(r.incident.id)}`;
    } catch (e) {
      setError(errorText(e));
    } finally {
      setAsking(false);
    }
  };
  if (!b || !g || !sys) return <p aria-busy="true">Loading the board…</p>;
  const watch = b.watching[0];
  const lineExited = b.line_incident_id ? b.exited.find((e) => e.incident_id === b.line_incident_id)?.text : undefined;
  return (
    <section class="board" aria-label="Health board" data-testid="board">
      <div class={`status status-${b.color}`} data-testid="board-color" data-color={b.color}>
        <span class="dot" aria-hidden="true" />
        {b.line_incident_id ? (
          <a class="line" data-testid="board-line" href={`#/cards/${encodeURIComponent(b.line_incident_id)}`} title="Open this card">
            {b.whats_wrong}
          </a>
        ) : (
          <span class="line" data-testid="board-line">
            {b.whats_wrong || "All quiet."}
          </span>
        )}
        {lineExited && (
          <span class="badge stale" data-testid="line-exited">
            {lineExited}
          </span>
        )}
        {watch && (
          <span class="watching" data-testid="board-watching" data-kind={watch.kind} title={`A card opens when this holds for ${Math.round(watch.needs_s)} s`}>
            {watch.what} for {Math.floor(watch.held_s)} s — watching
          </span>
        )}
        {b.investigating && <span class="badge">Investigating…</span>}
        {background && <span class="badge">In the tray</span>}
      </div>
      <div class="gauges">
        <Gauge id="cpu" label="CPU" value={g.cpu} level={g.levels?.cpu} detail={sys.cores ? `${sys.cores} cores · load ${[sys.load_1, sys.load_5, sys.load_15].map((x) => (x ?? 0).toFixed(2)).join(" ")}` : ""} />
        <Gauge id="ram" label="RAM" value={g.ram} level={g.levels?.ram} detail={g.ram_total_bytes ? `${gb(g.ram_used_bytes)} of ${gb(g.ram_total_bytes)} used` : ""} />
        <Gauge id="disk" label="Disk space" value={g.disk} level={g.levels?.disk} detail={sys.disk_total_bytes ? `${gb(sys.disk_free_bytes)} free of ${gb(sys.disk_total_bytes)}` : ""} />
        <Gauge id="disk_busy" label="Disk busy" value={g.disk_busy} level={g.levels?.disk_busy} detail={`read ${mbps(g.disk_read_bps)} · write ${mbps(g.disk_write_bps)}`} />
      </div>
      {uptimeText(sys.uptime_s) && (
        <p class="muted uptime" data-testid="uptime">
          Up {uptimeText(sys.uptime_s)}
        </p>
      )}
      <HistoryChart live={live.history} />
      <NoModel ready={b.model_ready} />
      <div class="row">
        <button type="button" class="primary" onClick={whatsWrong} disabled={asking} data-testid="whats-wrong">
          {asking ? "Looking…" : "What's wrong?"}
        </button>
        {b.open_incidents.length > 0 && <a href="#/cards">{b.open_incidents.length === 1 ? "1 open card" : `${b.open_incidents.length} open cards`}</a>}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <Processes processes={live.processes} age={Math.round(live.sampleTs - live.processesTs)} />
    </section>
  );
}
