import { useEffect, useState } from "preact/hooks";
import { api, errorText as msg } from "./api";
import type { Live } from "./live";
import { ModelSetup } from "./model";
import type { ActionLogAnswer, ActionLogRow, RulesAnswer, Settings as BoardSettings } from "./types";

type SwitchKey = "auto_fix_soft" | "auto_fix_full";
// The form holds what the user typed until Save.
type SettingsForm = Omit<BoardSettings, "heartbeat_seconds" | "busy_mute_hours"> & {
  heartbeat_seconds: number | string;
  busy_mute_hours: number | string;
};
// Body of PUT /api/settings: each member optional, the two switches' approvals beside them.
type SettingsBody = Partial<Pick<BoardSettings, "auto_fix_soft" | "auto_fix_full" | "heartbeat_seconds" | "busy_mute_hours" | "rich_snapshot" | "desktop_notifications">> & {
  confirm_auto_fix_soft?: boolean;
  confirm_auto_fix_full?: boolean;
};
const when = (t: number) => (t ? new Date(t * 1000).toLocaleString() : "");

// The two automatic-fix switches each need an explicit approval first.
const DIALOG: Record<SwitchKey, { title: string; body: string; confirm: "confirm_auto_fix_soft" | "confirm_auto_fix_full" }> = {
  auto_fix_soft: {
    title: "Let the board apply soft fixes on its own?",
    body: "Soft fixes (such as lowering a process's priority) will run without asking each time. Every run is written to the action log.",
    confirm: "confirm_auto_fix_soft",
  },
  auto_fix_full: {
    title: "Let the board apply every allowlisted fix on its own?",
    body: "All allowlisted fixes, including ending processes, will run without asking. This also turns on soft fixes. Every run is written to the action log.",
    confirm: "confirm_auto_fix_full",
  },
};

export function Settings() {
  const [s, setS] = useState<BoardSettings | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");
  const [dialog, setDialog] = useState<SwitchKey | null>(null);
  useEffect(() => {
    api<BoardSettings>("GET", "/api/settings")
      .then((r) => (setS(r), setForm(r)))
      .catch((e) => setError(msg(e)));
  }, []);
  const put = async (body: SettingsBody) => {
    setError("");
    setSaved("");
    try {
      const r = await api<BoardSettings>("PUT", "/api/settings", body);
      setS(r);
      setForm(r);
      setSaved("Saved.");
    } catch (e) {
      setError(msg(e));
    }
  };
  const toggle = (key: SwitchKey, on: boolean) => {
    if (on && !s?.[key]) setDialog(key);
    else void put({ [key]: on });
  };
  if (!s || !form) return error ? <p class="error" role="alert">{error}</p> : <p aria-busy="true">Loading…</p>;
  return (
    <section class="settings" aria-label="Settings">
      <h2>Settings</h2>
      <form
        class="grid"
        onSubmit={(e) => {
          e.preventDefault();
          void put({
            heartbeat_seconds: Number(form.heartbeat_seconds),
            busy_mute_hours: Number(form.busy_mute_hours),
            rich_snapshot: !!form.rich_snapshot,
          });
        }}
      >
        <label>
          Health check every (seconds, 60 to 3600)
          <input type="number" name="heartbeat_seconds" step="1" value={form.heartbeat_seconds} onInput={(e) => setForm({ ...form, heartbeat_seconds: (e.target as HTMLInputElement).value })} />
        </label>
        <label>
          "I'm busy" mutes for (hours, 0.25 to 24)
          <input type="number" name="busy_mute_hours" step="0.25" value={form.busy_mute_hours} onInput={(e) => setForm({ ...form, busy_mute_hours: (e.target as HTMLInputElement).value })} />
        </label>
        <label class="check">
          <input type="checkbox" checked={!!form.rich_snapshot} onChange={(e) => setForm({ ...form, rich_snapshot: (e.target as HTMLInputElement).checked })} /> Richer machine snapshot for the investigator
        </label>
        <button type="submit" class="primary">
          Save
        </button>
      </form>
      <h3>Model</h3>
      <ModelSetup />
      <h3>Notifications</h3>
      <label class="check">
        <input type="checkbox" name="desktop_notifications" checked={s.desktop_notifications} onChange={(e) => void put({ desktop_notifications: (e.target as HTMLInputElement).checked })} /> Show a desktop notification when the board opens a yellow or red card
      </label>
      <h3>Automatic fixes</h3>
      <label class="check">
        <input type="checkbox" checked={!!s.auto_fix_soft} onChange={(e) => toggle("auto_fix_soft", (e.target as HTMLInputElement).checked)} /> Apply soft fixes automatically
      </label>
      <label class="check">
        <input type="checkbox" checked={!!s.auto_fix_full} onChange={(e) => toggle("auto_fix_full", (e.target as HTMLInputElement).checked)} /> Apply every allowlisted fix automatically
      </label>
      {saved && <p role="status">{saved}</p>}
      {error && (
        <p class="error" role="alert" data-testid="settings-error">
          {error}
        </p>
      )}
      {dialog && (
        <div class="modal" role="dialog" aria-modal="true" aria-labelledby="dlg-title">
          <div class="modal-box">
            <h3 id="dlg-title">{DIALOG[dialog].title}</h3>
            <p>{DIALOG[dialog].body}</p>
            <div class="row">
              <button
                type="button"
                class="primary"
                autoFocus
                onClick={() => {
                  const k = dialog;
                  setDialog(null);
                  void put({ [k]: true, [DIALOG[k].confirm]: true });
                }}
              >
                Turn on
              </button>
              <button type="button" class="ghost" onClick={() => setDialog(null)}>
                Keep off
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}

export function Rules() {
  const [data, setData] = useState<RulesAnswer>({ rules: [], mutes: [] });
  const [error, setError] = useState("");
  const load = () =>
    api<RulesAnswer>("GET", "/api/rules")
      .then(setData)
      .catch((e) => setError(msg(e)));
  useEffect(() => void load(), []);
  const remove = (path: string) =>
    api("DELETE", path)
      .then(load)
      .catch((e) => setError(msg(e)));
  return (
    <section aria-label="Rules">
      <h2>That's-fine rules</h2>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <ul class="rules" data-testid="rules">
        {data.rules.length === 0 && <li class="muted">No rules. "That's fine" on a card makes one.</li>}
        {data.rules.map((r) => (
          <li>
            <span>{r.sentence ?? r.pattern}</span> <small>Since {when(r.created_at)}</small>{" "}
            <button type="button" class="ghost" aria-label={`Delete rule: ${r.sentence ?? r.pattern}`} onClick={() => remove(`/api/rules/${encodeURIComponent(r.id)}`)}>
              Delete
            </button>
          </li>
        ))}
      </ul>
      <h2>Busy mutes</h2>
      <ul class="rules" data-testid="mutes">
        {data.mutes.length === 0 && <li class="muted">No mutes. "I'm busy" on a card makes one.</li>}
        {data.mutes.map((m) => {
          const text = `No card opens for ${m.subject ?? m.pattern} until ${when(m.until_ts)}: you said you're busy.`;
          return (
            <li>
              <span>{text}</span>{" "}
              <button type="button" class="ghost" aria-label={`Delete mute: ${text}`} onClick={() => remove(`/api/mutes/${encodeURIComponent(m.id)}`)}>
                Delete
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

// What each action-log status means, in words.
const STATUS_WORDS: Record<string, string> = {
  ok: "Done",
  error: "Failed",
  denied: "Refused",
  need_admin: "Needs administrator rights",
  cancelled: "Cancelled",
  need_card: "Waiting for your approval",
  need_deep: "Waiting for your approval",
};

export function ActionLog({ live }: { live: Live }) {
  const [rows, setRows] = useState<ActionLogRow[]>([]);
  const [error, setError] = useState("");
  useEffect(() => {
    api<ActionLogAnswer>("GET", "/api/action-log")
      .then((r) => setRows(r.rows ?? []))
      .catch((e) => setError(msg(e)));
  }, [live.counts.action_log ?? 0]);
  return (
    <section aria-label="Action log">
      <h2>Action log</h2>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <table class="procs stack" data-testid="action-log">
        <thead>
          <tr>
            <th scope="col">When</th>
            <th scope="col">Action</th>
            <th scope="col">Status</th>
            <th scope="col">Detail</th>
            <th scope="col">Undo</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr>
              <td data-label="When">{when(r.ts)}</td>
              <td data-label="Action">{r.action_id}</td>
              <td data-label="Status" data-status={r.status}>{STATUS_WORDS[r.status] ?? r.status}</td>
              <td data-label="Detail">{r.detail}</td>
              <td data-label="Undo">{r.undo_hint}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}
