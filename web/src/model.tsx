import { useEffect, useState } from "preact/hooks";
import { api, errorText as msg } from "./api";
import type { ModelServersAnswer, ModelTestAnswer, ModelView } from "./types";

interface ModelForm {
  source: string;
  base_url: string;
  model: string;
  api_key: string;
}
type ModelBody = Partial<ModelForm> & { source: string };

// The quiet line the board, the cards and the desk show while no model is set up.
export function NoModel({ ready }: { ready: boolean | undefined }) {
  if (ready !== false) return null;
  return (
    <p class="muted no-model" data-testid="no-model">
      No model — answers come from the built-in rules. <a href="#/settings">Set one up</a>
    </p>
  );
}

const SOURCES: [string, string][] = [
  ["none", "Built-in rules only"],
  ["cloud", "Vexmoor cloud"],
  ["openrouter", "OpenRouter"],
  ["server", "A server of my own"],
];

const ENV_NAMES: Record<string, string> = { source: "OPENROUTER_API_KEY", api_key: "OPENROUTER_API_KEY", base_url: "OPENROUTER_BASE_URL" };

// What is set up now, in one sentence, and what is missing.
function modelState(m: ModelView, tested: ModelTestAnswer | null): string {
  if (m.source === "none" || !m.source) return "No model is set up: answers come from the built-in rules. To set one up, choose where answers come from below, then Save model and Test.";
  const where =
    m.source === "cloud" ? "the Vexmoor cloud" : m.source === "openrouter" ? "OpenRouter" : m.base_url ? `your server at ${m.base_url}` : "a server of your own";
  if (!m.ready) {
    const missing = m.source === "openrouter" ? "its key" : m.source === "server" ? "the server's address" : "the cloud's address";
    return `${where[0].toUpperCase()}${where.slice(1)} is chosen but not ready: it needs ${missing}. Until then answers come from the built-in rules.`;
  }
  const model = m.model ? `${m.model} through ${where}` : where;
  const test = tested ? (tested.ok ? "Tested: it works." : "The last test failed: see below.") : "Not tested yet: press Test.";
  return `In use: ${model}. ${test}`;
}

// Settings' model section: the source, a server found on this machine or
// typed, the model name, the key (sent, never shown back), and the test.
export function ModelSetup() {
  const [m, setM] = useState<ModelView | null>(null);
  const [form, setForm] = useState<ModelForm>({ source: "none", base_url: "", model: "", api_key: "" });
  const [servers, setServers] = useState<ModelServersAnswer["servers"] | null>(null);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<ModelTestAnswer | null>(null);
  const adopt = (r: ModelView) => {
    setM(r);
    setForm({ source: r.source, base_url: r.base_url ?? "", model: r.model ?? "", api_key: "" });
    setResult(r.last_test);
  };
  useEffect(() => {
    api<ModelView>("GET", "/api/model")
      .then(adopt)
      .catch((e) => setError(msg(e)));
  }, []);
  useEffect(() => {
    if (form.source !== "server" || servers !== null) return;
    api<ModelServersAnswer>("GET", "/api/model/servers")
      .then((r) => setServers(r.servers ?? []))
      .catch(() => setServers([]));
  }, [form.source]);
  if (!m) return error ? <p class="error" role="alert">{error}</p> : <p aria-busy="true">Loading…</p>;
  const env = (name: string) => (m.from_env ?? []).includes(name);
  const body = () => {
    const b: ModelBody = { source: form.source };
    if (form.source === "server" && !env("base_url")) b.base_url = form.base_url;
    if (form.source === "server" || form.source === "openrouter") b.model = form.model;
    if ((form.source === "server" || form.source === "openrouter") && !env("api_key") && form.api_key) b.api_key = form.api_key;
    return b;
  };
  const save = async () => {
    setError("");
    setSaved("");
    const r = await api<ModelView>("PUT", "/api/model", body());
    adopt(r);
    return r;
  };
  const onSave = async (e: Event) => {
    e.preventDefault();
    try {
      await save();
      setSaved("Saved.");
    } catch (err) {
      setError(msg(err));
    }
  };
  const onTest = async () => {
    setTesting(true);
    setResult(null);
    try {
      await save();
      setResult(await api<ModelTestAnswer>("POST", "/api/model/test"));
    } catch (err) {
      setError(msg(err));
    } finally {
      setTesting(false);
    }
  };
  const set = (k: keyof ModelForm) => (e: Event) => setForm({ ...form, [k]: (e.target as HTMLInputElement).value });
  const found = (servers ?? []).flatMap((s) => (s.models.length ? s.models : [""]).map((model) => ({ base_url: s.base_url, model })));
  const foundValue = found.findIndex((f) => f.base_url === form.base_url && f.model === form.model);
  const envNote = (name: string) => env(name) && <small class="muted"> Set by the environment ({ENV_NAMES[name]}).</small>;
  return (
    <form class="grid model-setup" aria-label="Model" data-testid="model-setup" onSubmit={onSave}>
      <p data-testid="model-state" class={m.ready ? "" : "muted"}>
        {modelState(m, result)}
      </p>
      <fieldset disabled={env("source")}>
        <legend>Where answers come from{envNote("source")}</legend>
        {SOURCES.map(([value, label]) => (
          <label class="check">
            <input
              type="radio"
              name="model_source"
              value={value}
              checked={form.source === value}
              disabled={value === "cloud" && !m.cloud_available}
              onChange={() => (setForm({ ...form, source: value }), setResult(null))}
            />{" "}
            {label}
          </label>
        ))}
      </fieldset>
      {form.source === "server" && (
        <>
          <label>
            Found on this machine
            {servers === null ? (
              <span class="muted" aria-busy="true">
                Looking for model servers…
              </span>
            ) : found.length === 0 ? (
              <span class="muted" data-testid="no-servers">
                None found. Type the server's address below.
              </span>
            ) : (
              <select
                name="found_server"
                value={foundValue >= 0 ? String(foundValue) : ""}
                onChange={(e) => {
                  const f = found[Number((e.target as HTMLSelectElement).value)];
                  if (f) setForm({ ...form, base_url: f.base_url, model: f.model });
                }}
              >
                <option value="">Choose a server and model…</option>
                {found.map((f, i) => (
                  <option value={String(i)}>
                    {f.model ? `${f.model} at ${f.base_url}` : f.base_url}
                  </option>
                ))}
              </select>
            )}
          </label>
          <label>
            Server address{envNote("base_url")}
            <input name="base_url" placeholder="http://127.0.0.1:11434/v1" value={form.base_url} disabled={env("base_url")} onInput={set("base_url")} />
          </label>
        </>
      )}
      {(form.source === "server" || form.source === "openrouter") && (
        <>
          <label>
            Model name
            <input name="model_name" value={form.model} onInput={set("model")} />
          </label>
          <label>
            {form.source === "server" ? "Key (if the server wants one)" : "OpenRouter key"}
            {envNote("api_key")}
            <input
              name="api_key"
              type="password"
              autoComplete="off"
              placeholder={m.api_key ?? (form.source === "openrouter" ? "sk-or-…" : "")}
              value={form.api_key}
              disabled={env("api_key")}
              onInput={set("api_key")}
            />
          </label>
        </>
      )}
      <p class="muted" data-testid="model-billing">
        {form.source === "none" ? "No model runs." : m.metered ? "Model runs are metered in credits." : "Model runs are not metered."}
      </p>
      <div class="row">
        <button type="submit" class="primary">
          Save model
        </button>
        {form.source !== "none" && (
          <button type="button" onClick={onTest} disabled={testing} data-testid="model-test-button">
            {testing ? "Testing…" : "Test"}
          </button>
        )}
      </div>
      {result && (
        <p role="status" class={result.ok ? "ok" : "error"} data-testid="model-test">
          {result.message}
        </p>
      )}
      {saved && <p role="status">{saved}</p>}
      {error && (
        <p class="error" role="alert" data-testid="model-error">
          {error}
        </p>
      )}
    </form>
  );
}
