import { useState } from "preact/hooks";
import { api, ApiError } from "./api";
import type { Live } from "./main";
import { NoModel } from "./model";
import { HistoryChart, type HistoryPoint } from "./chart";

export type History = HistoryPoint[];

const pct = (v: unknown) => (typeof v === "number" && isFinite(v) ? `${v.toFixed(0)}%` : "–");

export function Gauge({ label, value, id }: { label: string; value: number | undefined; id: string }) {
  const v = Math.max(0, Math.min(100, value ?? 0));
  return (
    <div class="gauge" data-testid={`gauge-${id}`}>
      <div class="gauge-label">{label}</div>
      <div class="gauge-value" data-value={value ?? ""}>
        {pct(value)}
      </div>
      <div class="bar" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(v)}>
        <div class="fill" style={{ width: `${v}%` }} />
      </div>
    </div>
  );
}

export function Board({ live, background }: { live: Live; background: boolean }) {
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState("");
  const b = live.board;
  const g = live.gauges ?? b?.gauges ?? {};
  const procs: any[] = [...(b?.sample?.processes ?? [])].sort((x, y) => (y.cpu ?? 0) - (x.cpu ?? 0)).slice(0, 8);
  const whatsWrong = async () => {
    setAsking(true);
    setError("");
    try {
      const r = await api("POST", "/api/whats-wrong");
      if (r?.incident?.id) location.hash = `#/cards/${encodeURIComponent(r.incident.id)}`;
    } catch (e) {
      setError(e instanceof ApiError ? e.message : String(e));
    } finally {
      setAsking(false);
    }
  };
  if (!b) return <p aria-busy="true">Loading the board…</p>;
  return (
    <section class="board" aria-label="Health board" data-testid="board">
      <div class={`status status-${b.color}`} data-testid="board-color" data-color={b.color}>
        <span class="dot" aria-hidden="true" />
        <span class="line" data-testid="board-line">
          {b.whats_wrong || "All good"}
        </span>
        {b.investigating && <span class="badge">Investigating…</span>}
        {background && <span class="badge">In the tray</span>}
      </div>
      <div class="gauges">
        <Gauge id="cpu" label="CPU" value={g.cpu} />
        <Gauge id="ram" label="RAM" value={g.ram} />
        <Gauge id="disk" label="Disk space" value={g.disk} />
        <Gauge id="disk_busy" label="Disk busy" value={g.disk_busy} />
      </div>
      <HistoryChart live={live.history} />
      <NoModel ready={b.model_ready} />
      <div class="row">
        <button type="button" class="primary" onClick={whatsWrong} disabled={asking} data-testid="whats-wrong">
          {asking ? "Looking…" : "What's wrong?"}
        </button>
        {b.open_incidents?.length > 0 && <a href="#/cards">{b.open_incidents.length} open card(s)</a>}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <h2>Top processes</h2>
      <table class="procs" data-testid="procs">
        <thead>
          <tr>
            <th scope="col">Process</th>
            <th scope="col">PID</th>
            <th scope="col">CPU</th>
            <th scope="col">Memory</th>
          </tr>
        </thead>
        <tbody>
          {procs.map((p) => (
            <tr key={p.pid}>
              <td>{p.name}</td>
              <td>{p.pid}</td>
              <td>{pct(p.cpu)}</td>
              <td>{((p.rss ?? 0) / 1048576).toFixed(0)} MB</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}
