import { useEffect, useState } from "preact/hooks";
import { api, errorText as msg } from "./api";
import type { Live } from "./live";
import { NoModel } from "./model";
import { Approval } from "./desk";
import type { ActionsAnswer, CardAnswer, Incident, IncidentsAnswer, JsonObject, Pending } from "./types";

const when = (t: number) => (t ? new Date(t * 1000).toLocaleString() : "");

export function Cards({ live, selected }: { live: Live; selected?: string }) {
  const [list, setList] = useState<Incident[]>([]);
  const [error, setError] = useState("");
  const refresh = () =>
    api<IncidentsAnswer>("GET", "/api/incidents")
      .then((r) => setList(r.incidents ?? []))
      .catch((e) => setError(msg(e)));
  useEffect(() => {
    void refresh();
  }, [live.counts.incident ?? 0]);
  const id = selected ? decodeURIComponent(selected) : undefined;
  return (
    <section class="cards" aria-label="Cards">
      <NoModel ready={live.board?.model_ready} />
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="split">
        <ul class="card-list" aria-label="All cards">
          {list.length === 0 && <li class="muted">No cards yet.</li>}
          {list.map((c) => (
            <li key={c.id} class={c.id === id ? "sel" : ""}>
              <a href={`#/cards/${encodeURIComponent(c.id)}`} aria-current={c.id === id ? "true" : undefined}>
                <span class={`dot dot-${c.color}`} aria-hidden="true" />
                <span>{c.summary || c.trigger_detail || "Card"}</span>
                <small>
                  {c.status} · {when(c.created_at)}
                </small>
              </a>
            </li>
          ))}
        </ul>
        {id ? <Card id={id} tick={id ? live.incidentTicks[id] ?? 0 : 0} onChange={refresh} exited={(live.board?.exited ?? []).find((e) => e.incident_id === id)?.text} /> : <p class="muted">Pick a card.</p>}
      </div>
    </section>
  );
}

// The allowlist's titles, read once: cards name fixes the way the user knows them.
let titles: Promise<Record<string, string>> | null = null;
const actionTitles = () =>
  (titles ??= api<ActionsAnswer>("GET", "/api/actions")
    .then((r) => Object.fromEntries(r.actions.map((a) => [a.id, a.title])))
    .catch(() => {
      titles = null;
      return {};
    }));

function fixTarget(args: JsonObject): string {
  const what = args?.name ?? args?.service ?? args?.plan ?? args?.command;
  if (!what) return "";
  return args?.pid ? ` — ${what} (PID ${args.pid})` : ` — ${what}`;
}

function Card({ id, tick, onChange, exited }: { id: string; tick: number; onChange: () => void; exited?: string }) {
  const [names, setNames] = useState<Record<string, string>>({});
  useEffect(() => {
    void actionTitles().then(setNames);
  }, []);
  const [card, setCard] = useState<Incident | null>(null);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const [text, setText] = useState("");
  const [busy, setBusy] = useState("");
  const [pending, setPending] = useState<Pending | null>(null);
  // What "That's fine" or "I'm busy" did, with its undo, until the next action.
  const [answered, setAnswered] = useState("");
  useEffect(() => {
    api<Incident>("GET", `/api/incidents/${encodeURIComponent(id)}`)
      .then(setCard)
      .catch((e) => setError(msg(e)));
  }, [id, tick]);
  const act = async (label: string, f: () => Promise<CardAnswer>) => {
    setBusy(label);
    setError("");
    setNote("");
    setAnswered("");
    try {
      const r = await f();
      if (r?.incident) setCard(r.incident);
      if ((label === "fine" || label === "busy") && typeof r?.done === "string") {
        setAnswered(r.done);
        onChange();
        return;
      }
      const p = r?.pending ?? r?.pending_confirm ?? (r?.token && r.action ? { status: r.status === "need_admin" ? "need_admin" : "need_deep", token: r.token, action: r.action, detail: r.detail } as Pending : null);
      setPending(p && p.token ? p : null);
      // A run of the fix answers with one result per action.
      const results = Array.isArray(r?.results) ? r.results.map((x) => x?.detail).filter(Boolean).join(" ") : "";
      const detail = r?.detail ?? r?.brief ?? r?.message ?? r?.done ?? results;
      if (typeof detail === "string" && detail) setNote(detail);
      onChange();
    } catch (e) {
      setError(msg(e));
    } finally {
      setBusy("");
    }
  };
  if (!card) return error ? <p class="error" role="alert">{error}</p> : <p aria-busy="true">Loading…</p>;
  const path = `/api/incidents/${encodeURIComponent(id)}`;
  // Each control shows only where it applies: an answer to a card still open,
  // the fix while one is proposed and has not run, and not while its process
  // is gone.
  const open = card.status === "open" || card.status === "investigating";
  const canAnswer = open && card.color !== "green";
  const runnable = (card.proposed_actions ?? []).filter((a) => !exited || a.args.pid !== card.primary_pid);
  const hasFix = open && runnable.length > 0;
  return (
    <article class="card" aria-label="Card" data-testid="card">
      <header>
        <span class={`dot dot-${card.color}`} aria-hidden="true" />
        <h2>{card.summary || card.trigger_detail || "Card"}</h2>
        <small>
          {card.status} · {card.severity}
        </small>
      </header>
      {exited && (
        <p class="stale" data-testid="card-exited">
          {exited}
        </p>
      )}
      {card.root_cause && <p>{card.root_cause}</p>}
      {card.primary_process && card.color !== "green" && (
        <p>
          Process: <b>{card.primary_process}</b> {card.primary_pid ? `(PID ${card.primary_pid})` : ""}
        </p>
      )}
      {card.question_if_unsure && !card.question_answered && <p class="question">{card.question_if_unsure}</p>}
      {card.proposed_actions?.length > 0 && (
        <ul class="actions" aria-label="Proposed fixes">
          {card.proposed_actions.map((a) => (
            <li>
              <b>{names[a.action_id] ?? a.action_id}</b>
              {fixTarget(a.args)}
              {a.reason ? <span class="muted">. {a.reason}</span> : null}
            </li>
          ))}
        </ul>
      )}
      {(canAnswer || hasFix) && (
        <div class="row">
          {canAnswer && (
            <button type="button" disabled={!!busy} data-testid="fine" onClick={() => act("fine", () => api<CardAnswer>("POST", `${path}/fine`))}>
              That's fine
            </button>
          )}
          {canAnswer && (
            <button type="button" disabled={!!busy} data-testid="busy" onClick={() => act("busy", () => api<CardAnswer>("POST", `${path}/busy`))}>
              I'm busy
            </button>
          )}
          {hasFix && (
            <button type="button" disabled={!!busy} onClick={() => act("fix", () => api<CardAnswer>("POST", `${path}/fix`))}>
              Discuss the fix
            </button>
          )}
          {hasFix && (
            <button type="button" class="primary" disabled={!!busy} data-testid="run-fix" onClick={() => act("run", () => api<CardAnswer>("POST", `${path}/run-fix`))}>
              {busy === "run" ? "Running…" : "Run the fix"}
            </button>
          )}
        </div>
      )}
      {answered && (
        <p class="note" role="status" data-testid="card-answered">
          {answered.replace(/\.$/, "")} —{" "}
          <button type="button" class="link" disabled={!!busy} data-testid="undo" onClick={() => act("undo", () => api<CardAnswer>("POST", `${path}/undo`))}>
            undo
          </button>
        </p>
      )}
      {note && (
        <p class="note" role="status" data-testid="card-note">
          {note}
        </p>
      )}
      {pending && <Approval pending={pending} onDone={(r) => { setPending(null); if (r?.detail) setNote(r.detail); onChange(); }} />}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <h3>Chat</h3>
      <ol class="chat" aria-label="Card chat" aria-live="polite">
        {(card.messages ?? []).map((m) => (
          <li class={`msg msg-${m.role}`}>{m.content}</li>
        ))}
      </ol>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          const t = text.trim();
          if (!t) return;
          setText("");
          void act("chat", () => api<CardAnswer>("POST", "/api/chat", { message: t, incident_id: id }));
        }}
      >
        <label class="grow">
          <span class="sr">Message about this card</span>
          <input value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} placeholder="Ask about this card…" />
        </label>
        <button type="submit" disabled={!!busy}>
          {busy === "chat" ? "Sending…" : "Send"}
        </button>
      </form>
    </article>
  );
}
