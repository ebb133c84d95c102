import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText as msg, stream } from "./api";
import type { Live } from "./live";
import { NoModel } from "./model";
import type { AgentSession, ChatBlock, ChatsAnswer, ChatThreadSummary, ConfirmAnswer, Pending, SessionPack } from "./types";

// An action waiting for the user: confirm, cancel or try again, with its token.
export function Approval({ pending, onDone }: { pending: Pending; onDone: (r: ConfirmAnswer) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const action = pending.action ?? {};
  const id = encodeURIComponent(action.id ?? action.action_id ?? "");
  const argCommand = action.args?.command;
  const command = typeof argCommand === "string" ? argCommand : action.command ?? "";
  // The process the action would touch, as its row or card named it.
  const named = action.args?.name ?? action.args?.process;
  const pid = action.args?.pid;
  const target = typeof named === "string" && named ? (typeof pid === "number" ? `${named} (PID ${pid})` : named) : "";
  const run = async (f: () => Promise<ConfirmAnswer>) => {
    setBusy(true);
    setError("");
    try {
      onDone(await f());
    } catch (e) {
      setError(msg(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="approval" role="group" aria-label="Approval needed" data-testid="approval">
      <p>
        <b>{action.title || action.id || "This changes the system"}</b>
        {target && ` — ${target}`}{" "}
        <span class="muted">{pending.status === "need_admin" ? "Needs administrator rights." : "Needs your approval."}</span>
      </p>
      {action.description && <p class="muted">{action.description}</p>}
      {command && <pre class="term">{command}</pre>}
      {pending.detail && pending.detail !== action.description && <p class="muted">{pending.detail}</p>}
      <div class="row">
        <button type="button" class="primary" disabled={busy} onClick={() => run(() => api<ConfirmAnswer>("POST", `/api/actions/${id}/confirm`, { token: pending.token }))}>
          Looks Good 👍
        </button>
        <button type="button" disabled={busy} onClick={() => run(() => api<ConfirmAnswer>("POST", "/api/agent/retry", { action }))}>
          Try Again 🔄
        </button>
        <button type="button" class="ghost" disabled={busy} onClick={() => run(() => api<ConfirmAnswer>("POST", `/api/actions/${id}/cancel`, { token: pending.token }))}>
          Cancel
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

interface Turn {
  role: string;
  content: string;
  steps?: string[];
  blocks?: ChatBlock[];
}

// What the chat shows of a stored session: hidden notes ("system") stay out.
const turnsOf = (session: AgentSession): Turn[] =>
  session.messages.filter((m) => m.role !== "system").map((m) => ({ role: m.role, content: m.content ?? "", blocks: m.blocks ?? [] }));

// One terminal entry per command line, the latest state kept.
const withTerm = (blocks: ChatBlock[] | undefined, block: ChatBlock) => {
  const rest = (blocks ?? []).filter((b) => !(b.kind === "term" && b.command === block.command));
  return [...rest, block];
};

function Block({ b }: { b: ChatBlock }) {
  if (b.kind === "tool") return <div class="step">{b.title}</div>;
  if (b.kind === "term")
    return (
      <pre class="term" aria-label={`Terminal: ${b.command}`} data-testid="term" data-status={b.status}>
        {`$ ${b.command}\n${b.result || b.detail || ""}`}
      </pre>
    );
  if (b.kind === "hitl" && b.status !== "open")
    return (
      <div class="step" data-testid="approval-result" data-status={b.status}>
        {b.status === "cancelled" ? "Cancelled." : b.result || "Done."}
      </div>
    );
  return null;
}

export function Desk({ live }: { live: Live }) {
  const [session, setSession] = useState<AgentSession | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [chats, setChats] = useState<ChatThreadSummary[]>([]);
  const [current, setCurrent] = useState("");
  const [turns, setTurns] = useState<Turn[]>([]);
  const [status, setStatus] = useState("");
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const endRef = useRef<HTMLLIElement>(null);
  // A streamed reply is read out once, whole, not piece by piece.
  const [announce, setAnnounce] = useState("");
  const [chatsOpen, setChatsOpen] = useState(false);

  // Copies of the chat come from answers and from the live socket in any
  // order; within one thread an older save never replaces a newer one.
  const shown = useRef<{ key: string; at: number }>({ key: "", at: -1 });
  const show = (s: AgentSession | null | undefined, force = false) => {
    if (!s) return false;
    const at = Number(s.updated_at ?? 0);
    if (!force && s.thread_key === shown.current.key && at < shown.current.at) return false;
    shown.current = { key: s.thread_key, at };
    setSession(s);
    setTurns(turnsOf(s));
    return true;
  };
  const adopt = (pack: Partial<SessionPack> | null | undefined, force = false) => {
    if (!pack?.session) return;
    if (show(pack.session, force) || force) setPending(pack.pending ?? null);
  };
  const loadChats = () =>
    api<ChatsAnswer>("GET", "/api/agent/chats")
      .then((r) => {
        setChats(r.chats ?? []);
        setCurrent(r.current ?? "");
      })
      .catch((e) => setError(msg(e)));
  useEffect(() => {
    api<SessionPack>("GET", "/api/agent/session").then((p) => adopt(p, true)).catch((e) => setError(msg(e)));
    void loadChats();
  }, []);
  useEffect(() => {
    // Approvals run and follow-up turns end outside a stream: the chat
    // follows the board's copy then.
    if (live.agent && !sending) show(live.agent);
  }, [live.counts.agent ?? 0]);
  useEffect(() => endRef.current?.scrollIntoView?.({ block: "end" }), [turns]);

  const send = async () => {
    const t = text.trim();
    if (!t || sending) return;
    setText("");
    setError("");
    setSending(true);
    setTurns((ts) => [...ts, { role: "user", content: t }, { role: "assistant", content: "", steps: [] }]);
    let reply = "";
    setAnnounce("");
    const patchLast = (f: (x: Turn) => Turn) => setTurns((ts) => [...ts.slice(0, -1), f(ts[ts.length - 1])]);
    try {
      await stream("/api/agent/chat/stream", { message: t }, (ev) => {
        if (ev.type === "delta") {
          reply += ev.text ?? "";
          patchLast((x) => ({ ...x, content: x.content + (ev.text ?? "") }));
        }
        else if (ev.type === "status") setStatus(ev.label ?? "");
        else if (ev.type === "trace") patchLast((x) => ({ ...x, steps: [...(x.steps ?? []), ev.label ?? ""] }));
        else if (ev.type === "term" && ev.block) {
          const block = ev.block;
          patchLast((x) => ({ ...x, blocks: withTerm(x.blocks, block) }));
          setStatus(ev.label ?? "");
        } else if (ev.type === "hitl") setPending(ev.pending ?? null);
        else if (ev.type === "error") {
          // The turn's reply is its error (the board keeps it in the chat too).
          setError(ev.message ?? "");
          patchLast((x) => (x.role === "assistant" && !x.content ? { ...x, content: ev.message ?? "" } : x));
        } else if (ev.type === "notice") setError(ev.message ?? "");
        else if (ev.type === "done") {
          adopt(ev);
          if (reply) setAnnounce(reply);
        }
      });
    } catch (e) {
      setError(msg(e));
      patchLast((x) => (x.role === "assistant" && !x.content ? { ...x, content: msg(e) } : x));
    } finally {
      setSending(false);
      setStatus("");
      void loadChats();
    }
  };
  const flags = async (body: { auto_accept?: boolean; admin_granted?: boolean }) => {
    try {
      const r = await api<Partial<SessionPack> | null>("POST", "/api/agent/session/flags", body);
      if (r?.session) {
        show(r.session);
        if ("pending" in r) setPending(r.pending ?? null);
      } else setSession((s) => (s ? { ...s, ...body } : s));
    } catch (e) {
      setError(msg(e));
    }
  };
  return (
    <section class="desk" aria-label="Desk">
      <aside class={`chats${chatsOpen ? " open" : ""}`} aria-label="Chats">
        <button type="button" class="ghost chats-toggle" aria-expanded={chatsOpen} aria-controls="chat-threads" onClick={() => setChatsOpen(!chatsOpen)}>
          {chatsOpen ? "Hide chats" : `Chats (${chats.length})`}
        </button>
        <button type="button" onClick={() => api<SessionPack>("POST", "/api/agent/session/new").then((p) => (adopt(p, true), loadChats())).catch((e) => setError(msg(e)))}>
          New chat
        </button>
        <ul id="chat-threads">
          {chats.map((c) => (
            <li>
              <button
                type="button"
                class={c.thread_key === current ? "sel ghost" : "ghost"}
                aria-current={c.thread_key === current ? "true" : undefined}
                onClick={() =>
                  api<SessionPack>("POST", "/api/agent/session/open", { thread_key: c.thread_key })
                    .then((p) => (adopt(p, true), loadChats()))
                    .catch((e) => setError(msg(e)))
                }
              >
                {c.title || c.thread_key}
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <div class="desk-main">
        <NoModel ready={live.board?.model_ready} />
        <div class="row switches">
          <label>
            <input type="checkbox" checked={!!session?.auto_accept} onChange={(e) => flags({ auto_accept: (e.target as HTMLInputElement).checked })} /> Always run commands
          </label>
          <label>
            <input type="checkbox" checked={!!session?.admin_granted} onChange={(e) => flags({ admin_granted: (e.target as HTMLInputElement).checked })} /> Grant Admin Permission
          </label>
        </div>
        <p class="sr" role="status" data-testid="desk-announce">
          {announce}
        </p>
        <ol class="chat" aria-label="Desk chat" data-testid="desk-chat">
          {turns.map((t) => (
            <li class={`msg msg-${t.role}`}>
              {t.steps?.map((s) => (
                <div class="step">{s}</div>
              ))}
              {t.blocks?.filter((b) => b.kind === "tool").map((b) => <Block b={b} />)}
              {t.content && <div class="text">{t.content}</div>}
              {t.blocks?.filter((b) => b.kind !== "tool").map((b) => <Block b={b} />)}
            </li>
          ))}
          <li ref={endRef} class="sr" />
        </ol>
        {status && (
          <p class="muted" role="status">
            {status}
          </p>
        )}
        {pending && <Approval pending={pending} onDone={(r) => (setPending(r?.pending ?? null), show(r?.session))} />}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <label class="grow">
            <span class="sr">Message to the desk</span>
            <input value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} placeholder="Ask or tell the desk…" />
          </label>
          <button type="submit" disabled={sending}>
            {sending ? "…" : "Send"}
          </button>
        </form>
      </div>
    </section>
  );
}
