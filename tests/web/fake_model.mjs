// A scripted OpenAI-compatible chat-completions endpoint for the browser
// test. The test hands it one function that reads each request and says how
// the "model" answers, so concurrent runs (an investigation beside a desk
// turn) each get the answer meant for them instead of the next in a queue.
//
//   const model = chatCompletions((req) => {
//     if (!req.toolResult("get_top_processes")) return { calls: [{ name: "get_top_processes", args: {} }] };
//     return { output: { reply: "…", diagnosis: {…} }, piece: 8, pauseMs: 300 };
//   });
//   model.handle(httpRequest, httpResponse, bodyText)   // from any node:http server
//
// The request the script sees: `body` (the parsed JSON), `stream` (the
// client asked for server-sent events), `prompt` (the first user message),
// `human` (the desk's "Latest human message", or null for an investigation),
// `toolResult(name)` (the parsed result of the last call of that tool, or
// undefined) and `headers`.
//
// Answers:
//   { calls: [{ name, args, id? }] }  tool calls (args: an object or raw text)
//   { output: {...} }                  one call of the output tool "final_result"
//   { text: "…" }                      a plain assistant message
//   { status, body }                   an HTTP failure
// with, for a streamed request, `piece` (bytes of text or arguments per
// record; 0: whole) and `pauseMs` (pause before each record after the first).
// A request that did not ask for a stream gets one JSON answer.
const OUTPUT_TOOL = "final_result";

function cut(text, n) {
  if (!n || text.length <= n) return [text];
  const out = [];
  // Code points, not UTF-16 halves.
  const chars = [...text];
  for (let i = 0; i < chars.length; i += n) out.push(chars.slice(i, i + n).join(""));
  return out;
}

function viewOf(body, headers) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const prompt = messages.find((m) => m.role === "user")?.content ?? "";
  const m = /\nLatest human message: ([^\n]*)/.exec(typeof prompt === "string" ? prompt : "");
  const names = new Map();
  for (const msg of messages)
    for (const c of msg.tool_calls ?? []) names.set(c.id, c.function?.name);
  const results = [];
  for (const msg of messages)
    if (msg.role === "tool") {
      let value = msg.content;
      try {
        value = JSON.parse(msg.content);
      } catch {
        /* kept as text */
      }
      results.push({ name: names.get(msg.tool_call_id), value });
    }
  return {
    body,
    headers,
    stream: body.stream === true,
    prompt,
    human: m ? m[1] : null,
    toolResult: (name) => results.filter((r) => r.name === name).at(-1)?.value,
  };
}

function calls(answer) {
  if (answer.output !== undefined) return [{ name: OUTPUT_TOOL, args: answer.output }];
  return answer.calls ?? null;
}

const argsText = (a) => (typeof a === "string" ? a : JSON.stringify(a ?? {}));

function jsonAnswer(answer) {
  const tc = calls(answer);
  const message = { role: "assistant", content: tc ? null : answer.text ?? "" };
  if (tc)
    message.tool_calls = tc.map((c, i) => ({ id: c.id ?? `call_${i}`, type: "function", function: { name: c.name, arguments: argsText(c.args) } }));
  return {
    id: "chatcmpl-e2e",
    object: "chat.completion",
    created: Math.floor(Date.now() / 1000),
    model: "e2e",
    choices: [{ index: 0, message, finish_reason: tc ? "tool_calls" : "stop" }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
  };
}

function chunk(delta, finish = null) {
  return { id: "chatcmpl-e2e", object: "chat.completion.chunk", created: Math.floor(Date.now() / 1000), model: "e2e", choices: [{ index: 0, delta, finish_reason: finish }] };
}

function records(answer) {
  const out = [chunk({ role: "assistant", content: "" })];
  const tc = calls(answer);
  if (tc) {
    tc.forEach((c, i) => {
      out.push(chunk({ tool_calls: [{ index: i, id: c.id ?? `call_${i}`, type: "function", function: { name: c.name, arguments: "" } }] }));
      for (const p of cut(argsText(c.args), answer.piece)) out.push(chunk({ tool_calls: [{ index: i, function: { arguments: p } }] }));
    });
  } else {
    for (const p of cut(answer.text ?? "", answer.piece)) out.push(chunk({ content: p }));
  }
  out.push(chunk({}, tc ? "tool_calls" : "stop"));
  out.push({ id: "chatcmpl-e2e", object: "chat.completion.chunk", created: 0, model: "e2e", choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } });
  return out.map((r) => `data: ${JSON.stringify(r)}\n\n`).concat(["data: [DONE]\n\n"]);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function chatCompletions(script) {
  const seen = [];
  const handle = async (req, res, text) => {
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      res.writeHead(400, { "Content-Type": "application/json" }).end(JSON.stringify({ error: { message: "body is not JSON" } }));
      return;
    }
    const view = viewOf(body, req.headers);
    seen.push(view);
    let answer;
    try {
      answer = script(view);
    } catch (e) {
      answer = { status: 500, body: { error: { message: `script failed: ${e?.message ?? e}` } } };
    }
    if (!answer) answer = { status: 500, body: { error: { message: "no scripted answer" } } };
    if (answer.status) {
      res.writeHead(answer.status, { "Content-Type": "application/json" }).end(JSON.stringify(answer.body ?? { error: { message: `status ${answer.status}` } }));
      return;
    }
    if (!view.stream) {
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(jsonAnswer(answer)));
      return;
    }
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    res.flushHeaders();
    let first = true;
    for (const r of records(answer)) {
      if (!first && answer.pauseMs) await sleep(answer.pauseMs);
      first = false;
      if (res.destroyed) return;
      res.write(r);
    }
    res.end();
  };
  return { handle, requests: seen };
}

// A model server of the user's own on loopback, as Ollama or llama.cpp's
// server answer: GET /v1/models lists `models`, POST /v1/chat/completions
// goes to `model` (a chatCompletions above) and, with `key`, wants
// "Authorization: Bearer <key>" (401 without it; the list is open).
export async function startOwnServer({ model, models, key }) {
  const { createServer } = await import("node:http");
  const send = (res, status, body) => res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const path = new URL(req.url, "http://127.0.0.1").pathname;
      if (path === "/v1/models" && req.method === "GET") return send(res, 200, { object: "list", data: models.map((id) => ({ id, object: "model" })) });
      if (path === "/v1/chat/completions" && req.method === "POST") {
        if (key && req.headers.authorization !== `Bearer ${key}`) return send(res, 401, { error: { message: "invalid api key" } });
        return model.handle(req, res, Buffer.concat(chunks).toString("utf8"));
      }
      return send(res, 404, { error: { message: "not found" } });
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    port,
    baseUrl: `http://127.0.0.1:${port}/v1`,
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
