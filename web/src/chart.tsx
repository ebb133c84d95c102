// The board's history chart: CPU, RAM and disk busy over a chosen range, the
// machine's usual level for each hour as a band behind them, and each card's
// time as a mark. Plain SVG: a chart library would cost more than the page.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { api } from "./api";
import type { HistoryAnswer, HistoryPoint, Incident } from "./types";

type CardMark = Pick<Incident, "id" | "created_at" | "summary" | "trigger_detail">;

type Measure = "cpu" | "ram" | "disk_busy";
const SERIES: { key: Measure; label: string; cls: string }[] = [
  { key: "cpu", label: "CPU", cls: "cpu" },
  { key: "ram", label: "RAM", cls: "ram" },
  { key: "disk_busy", label: "Disk busy", cls: "busy" },
];
export const RANGES: { key: string; label: string; span: number }[] = [
  { key: "5m", label: "5 min", span: 300 },
  { key: "1h", label: "1 hour", span: 3600 },
  { key: "24h", label: "24 hours", span: 86400 },
  { key: "14d", label: "14 days", span: 14 * 86400 },
];

const H = 220;
const M = { l: 44, r: 10, t: 10, b: 24 };

declare global {
  interface Window {
    __vxChartDrawMs?: Record<string, number>;
  }
}

const two = (n: number) => String(n).padStart(2, "0");
function timeText(ts: number, span: number, withSeconds = false): string {
  const d = new Date(ts * 1000);
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}${withSeconds ? `:${two(d.getSeconds())}` : ""}`;
  if (span <= 86400) return hm;
  return `${d.toLocaleDateString(undefined, { month: "short", day: "numeric" })}${withSeconds ? ` ${hm}` : ""}`;
}

// Time ticks at round steps, about one per 110 px.
function timeTicks(from: number, to: number, width: number): number[] {
  const steps = [60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800];
  const want = Math.max(2, Math.floor(width / 110));
  const step = steps.find((s) => (to - from) / s <= want) ?? 172800;
  const offset = step >= 86400 ? new Date().getTimezoneOffset() * 60 : 0;
  const out: number[] = [];
  for (let t = Math.ceil((from + offset) / step) * step - offset; t <= to; t += step) out.push(t);
  return out;
}

// A path through the points, broken where readings are missing or a gap is
// longer than three steps.
function linePath(points: HistoryPoint[], key: Measure, x: (t: number) => number, y: (v: number) => number, gap: number): string {
  let d = "";
  let prev: number | null = null;
  for (const p of points) {
    const v = p[key];
    if (v === null) {
      prev = null;
      continue;
    }
    d += `${prev === null || p.ts - prev > gap ? "M" : "L"}${Math.round(x(p.ts) * 10) / 10},${Math.round(y(v) * 10) / 10}`;
    prev = p.ts;
  }
  return d;
}

// The usual level as an area from the axis up to it, hour by hour.
function bandPath(base: HistoryPoint[], key: Measure, x: (t: number) => number, y: (v: number) => number): string {
  let d = "";
  for (let i = 0; i + 1 < base.length; i += 2) {
    const v = base[i][key];
    if (v === null) continue;
    const x0 = x(base[i].ts).toFixed(1),
      x1 = x(base[i + 1].ts).toFixed(1);
    d += `M${x0},${y(0)}V${y(v).toFixed(1)}H${x1}V${y(0)}Z`;
  }
  return d;
}

function nearest(points: HistoryPoint[], ts: number): number {
  let lo = 0,
    hi = points.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (points[mid].ts < ts) lo = mid + 1;
    else hi = mid;
  }
  if (lo > 0 && ts - points[lo - 1].ts < points[lo].ts - ts) lo--;
  return lo;
}

const pctText = (v: number | null | undefined) => (v === null || v === undefined ? "–" : `${v.toFixed(0)}%`);

export function HistoryChart({ live }: { live: HistoryPoint[] }) {
  const [range, setRange] = useState("5m");
  const [data, setData] = useState<HistoryAnswer | null>(null);
  const [cards, setCards] = useState<CardMark[]>([]);
  const [hidden, setHidden] = useState<Record<string, boolean>>({});
  const [cursor, setCursor] = useState<number | null>(null);
  const [width, setWidth] = useState(720);
  const [error, setError] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const fetchedAt = useRef(0);

  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setWidth(Math.max(240, Math.round(el.clientWidth))));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    let gone = false;
    setCursor(null);
    setError("");
    (async () => {
      try {
        const [h, c] = await Promise.all([
          api<HistoryAnswer>("GET", `/api/history?range=${range}`),
          api<{ incidents: CardMark[] }>("GET", "/api/incidents").catch(() => ({ incidents: [] as CardMark[] })),
        ]);
        if (gone) return;
        fetchedAt.current = performance.now();
        setData(h);
        setCards(c.incidents ?? []);
      } catch (e) {
        if (!gone) setError(e instanceof Error ? e.message : String(e));
      }
    })();
    return () => {
      gone = true;
    };
  }, [range]);

  // How long the fetched history took to draw, range by range.
  useLayoutEffect(() => {
    if (!data || !fetchedAt.current) return;
    (window.__vxChartDrawMs ??= {})[data.range] = performance.now() - fetchedAt.current;
    fetchedAt.current = 0;
  }, [data]);

  const spec = RANGES.find((r) => r.key === range) ?? RANGES[0];
  // The five-minute view goes on with the live samples after the answer.
  let points: HistoryPoint[] = data?.range === range ? data.points : [];
  if (range === "5m" && live.length) {
    const last = points.length ? points[points.length - 1].ts : 0;
    const fresh = live.filter((p) => p.ts > last);
    if (fresh.length) points = points.concat(fresh);
  }
  const baseline = data?.range === range ? data.baseline : [];
  const to = Math.max(points.length ? points[points.length - 1].ts : 0, data ? Date.now() / 1000 : 0) || Date.now() / 1000;
  const from = to - spec.span;
  const W = width;
  const x = (t: number) => M.l + ((t - from) / (to - from)) * (W - M.l - M.r);
  const y = (v: number) => M.t + (1 - Math.max(0, Math.min(100, v)) / 100) * (H - M.t - M.b);
  const gap = (data?.step_s ?? 1) * 3;
  const shown = SERIES.filter((s) => !hidden[s.key]);
  const ticks = timeTicks(from, to, W - M.l - M.r);
  const marks = cards.filter((c) => c.created_at >= from && c.created_at <= to);
  const at = cursor !== null && cursor < points.length ? points[cursor] : null;
  const usualAt = at ? baseline.find((b, i) => i % 2 === 0 && b.ts <= at.ts && baseline[i + 1]?.ts >= at.ts) : undefined;

  const plotLeft = M.l,
    plotWidth = W - M.l - M.r;
  const onMove = (e: MouseEvent) => {
    if (!points.length) return;
    const rect = (e.currentTarget as SVGElement).getBoundingClientRect();
    const t = from + ((e.clientX - rect.left - plotLeft) / plotWidth) * (to - from);
    setCursor(nearest(points, t));
  };
  const onKey = (e: KeyboardEvent) => {
    if (!points.length) return;
    const last = points.length - 1;
    const big = Math.max(1, Math.round(points.length / 10));
    const cur = cursor ?? last;
    const next: Record<string, number> = {
      ArrowLeft: cur - 1,
      ArrowRight: cur + 1,
      PageUp: cur - big,
      PageDown: cur + big,
      Home: 0,
      End: last,
    };
    if (!(e.key in next)) return;
    e.preventDefault();
    setCursor(Math.max(0, Math.min(last, next[e.key])));
  };
  const readout = at
    ? `${timeText(at.ts, spec.span, true)} — ${shown.map((s) => `${s.label} ${pctText(at[s.key])}${usualAt && usualAt[s.key] !== null ? ` (usual ${pctText(usualAt[s.key])})` : ""}`).join(", ")}`
    : "";

  return (
    <figure class="chart" data-testid="chart" data-range={range} data-points={points.length} data-fetched={data?.points.length ?? 0} data-baseline={baseline.length}>
      <div class="chart-head">
        <div class="seg" role="group" aria-label="Chart range">
          {RANGES.map((r) => (
            <button type="button" aria-pressed={r.key === range} data-range={r.key} onClick={() => setRange(r.key)}>
              {r.label}
            </button>
          ))}
        </div>
        <div class="seg" role="group" aria-label="Series shown">
          {SERIES.map((s) => (
            <button type="button" class={`k k-${s.cls}`} aria-pressed={!hidden[s.key]} data-series={s.key} onClick={() => setHidden((h) => ({ ...h, [s.key]: !h[s.key] }))}>
              <span class="swatch" aria-hidden="true" />
              {s.label}
            </button>
          ))}
        </div>
      </div>
      <div class="chart-box" ref={box}>
        <svg
          width={W}
          height={H}
          viewBox={`0 0 ${W} ${H}`}
          tabIndex={0}
          role="img"
          aria-label={`CPU, RAM and disk busy in percent over the last ${spec.label}, with the usual level for each hour as a band. Arrow keys read the values.`}
          aria-describedby="chart-readout"
          onMouseMove={onMove}
          onMouseLeave={() => setCursor(null)}
          onKeyDown={onKey}
          onFocus={() => cursor === null && points.length && setCursor(points.length - 1)}
          onBlur={() => setCursor(null)}
        >
          <g class="grid">
            {[0, 25, 50, 75, 100].map((v) => (
              <g>
                <line x1={M.l} x2={W - M.r} y1={y(v)} y2={y(v)} />
                <text x={M.l - 6} y={y(v) + 4} text-anchor="end">{`${v}%`}</text>
              </g>
            ))}
            {ticks.map((t) => (
              <g>
                <line x1={x(t)} x2={x(t)} y1={M.t} y2={H - M.b} />
                <text x={x(t)} y={H - 6} text-anchor="middle">
                  {timeText(t, spec.span)}
                </text>
              </g>
            ))}
          </g>
          {shown.map((s) => (
            <path class={`band b-${s.cls}`} d={bandPath(baseline, s.key, x, y)} />
          ))}
          {shown.map((s) => (
            <path class={`line l-${s.cls}`} d={linePath(points, s.key, x, y, gap)} />
          ))}
          {marks.map((c) => (
            <g class="mark" data-testid="chart-mark">
              <line x1={x(c.created_at)} x2={x(c.created_at)} y1={M.t} y2={H - M.b} />
              <circle cx={x(c.created_at)} cy={M.t + 3} r={4} />
              <title>{`Card at ${timeText(c.created_at, spec.span, true)}: ${c.summary || c.trigger_detail || c.id}`}</title>
            </g>
          ))}
          {at && <line class="cursor" x1={x(at.ts)} x2={x(at.ts)} y1={M.t} y2={H - M.b} />}
        </svg>
      </div>
      <figcaption>
        <span id="chart-readout" class="readout" data-testid="chart-readout" aria-live="polite">
          {readout || (points.length ? "Point at the chart, or focus it and use the arrow keys, to read values." : data ? "No history for this range yet." : "Loading history…")}
        </span>
        {error && <span class="error"> {error}</span>}
        <span class="muted"> Band: usual for the hour (last 14 days). Marks: cards.</span>
      </figcaption>
    </figure>
  );
}
