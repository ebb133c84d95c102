// Calls to the board's API with the signed-in user's ID token; refusals
// surface as ApiError carrying the board's `detail` text.
import type { StreamEvent } from "./types";

export class ApiError extends Error {
  constructor(public status: number, message: string) {
    super(message);
  }
}

// The board's refusal of a caller without its local access key.
export const ACCESS_REFUSED = "This board needs its access key: open the address the board printed.";
let onAccessRefused: (detail: string) => void = () => {};
export function setAccessRefusedHandler(f: (detail: string) => void) {
  onAccessRefused = f;
}
function checkAccess(status: number, detail: string) {
  if (status === 401 && detail === ACCESS_REFUSED) onAccessRefused(detail);
}

// Trades the key of the address the board printed ("?key=…") for the
// board's HttpOnly cookie, and takes the key out of the address bar. Null
// when the board lets this page in; else the refusal's text.
export async function tradeAccessKey(): Promise<string | null> {
  const url = new URL(location.href);
  const key = url.searchParams.get("key");
  const headers: Record<string, string> = key ? { "X-Vexmoor-Key": key } : {};
  let res: Response;
  try {
    res = await fetch("/api/access", { method: "POST", headers, credentials: "same-origin", cache: "no-store" });
  } catch {
    return null; // board unreachable: the live state shows it
  } finally {
    if (key !== null) {
      url.searchParams.delete("key");
      history.replaceState(history.state, "", url.pathname + url.search + url.hash);
    }
  }
  if (res.ok) return null;
  let parsed: unknown = null;
  try {
    parsed = await res.json();
  } catch {
    /* not JSON */
  }
  const detail = detailText(parsed, res.status);
  return res.status === 401 && detail === ACCESS_REFUSED ? detail : null;
}

type TokenSource = () => Promise<string | null>;
let tokenSource: TokenSource = async () => null;

export function setTokenSource(src: TokenSource) {
  tokenSource = src;
}

export function detailText(body: unknown, status: number): string {
  const d = (body as { detail?: unknown } | null)?.detail;
  if (typeof d === "string" && d) return d;
  // Field errors (422) come as a list; show each message.
  if (Array.isArray(d))
    return d
      .map((e: unknown) => {
        if (typeof e === "string") return e;
        const f = e as { loc?: unknown; msg?: unknown } | null;
        const where = Array.isArray(f?.loc) ? f.loc[f.loc.length - 1] : undefined;
        return [where, f?.msg].filter(Boolean).join(": ");
      })
      .join("; ");
  return `Request failed (${status})`;
}

export async function authHeaders(): Promise<Record<string, string>> {
  const t = await tokenSource();
  return t ? { Authorization: `Bearer ${t}` } : {};
}

// The text to show for a failure of any kind.
export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  const m = (e as { message?: unknown } | null)?.message;
  return typeof m === "string" ? m : String(e);
}

export async function api<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = await authHeaders();
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  let parsed: unknown = null;
  const text = await res.text();
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  if (!res.ok) {
    const detail = detailText(parsed, res.status);
    checkAccess(res.status, detail);
    throw new ApiError(res.status, detail);
  }
  return parsed as T;
}

// Streamed desk turn: reads the "data: " records until "done" (or the end).
export async function stream(path: string, body: unknown, onEvent: (ev: StreamEvent) => void): Promise<void> {
  const headers = { ...(await authHeaders()), "Content-Type": "application/json" };
  const res = await fetch(path, { method: "POST", headers, body: JSON.stringify(body) });
  if (!res.ok || !res.body) {
    let parsed: unknown = null;
    try {
      parsed = await res.json();
    } catch {
      /* not JSON */
    }
    const detail = detailText(parsed, res.status);
    checkAccess(res.status, detail);
    throw new ApiError(res.status, detail);
  }
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += dec.decode(value, { stream: true });
    let cut: number;
    while ((cut = buf.indexOf("\n\n")) >= 0) {
      const record = buf.slice(0, cut);
      buf = buf.slice(cut + 2);
      for (const line of record.split("\n")) {
        if (!line.startsWith("data: ")) continue;
        let ev: StreamEvent;
        try {
          ev = JSON.parse(line.slice(6)) as StreamEvent;
        } catch {
          continue;
        }
        onEvent(ev);
        if (ev?.type === "done") {
          reader.cancel().catch(() => {});
          return;
        }
      }
    }
  }
}
