// A loopback stand-in for the maker's cloud service, for the browser test:
// the model proxy (OpenAI-compatible chat completions under /v1, answered by
// a scripted model), the customer check, wallet, catalogue, ledger,
// checkout, payment verification, release, health, and the activity store.
// The user is known from the bearer token alone (the "sub" of the ID token;
// checking its signature is the board's business, not the cloud's here).
//
//   const cloud = await startFakeCloud({ model: chatCompletions(script), wallet: { balance: 1234 } });
//   ... VEXMOOR_CLOUD_URL = cloud.url ...
//   cloud.requests   // every request seen: { method, path, uid, body }
//   cloud.checkout = { url: "https://pay.example/c" }   // the checkout's answer
//   await cloud.stop();
import { createServer } from "node:http";

function uidOf(req) {
  const auth = req.headers.authorization ?? "";
  if (!auth.startsWith("Bearer ")) return "";
  const parts = auth.slice(7).split(".");
  if (parts.length < 2) return "";
  try {
    const payload = JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8"));
    return typeof payload.sub === "string" ? payload.sub : "";
  } catch {
    return "";
  }
}

export async function startFakeCloud({ model, wallet = { balance: 5, held: 0 }, ledger, catalog } = {}) {
  const requests = [];
  // What /v1/checkout answers when set (cloud.checkout = {...}); else the echo.
  const answers = { checkout: null };
  const activity = new Map(); // uid → Map("kind/id" → record)
  const send = (res, status, body) => {
    if (body === undefined) res.writeHead(status).end();
    else res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
  };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const text = Buffer.concat(chunks).toString("utf8");
      const path = new URL(req.url, "http://127.0.0.1").pathname;
      const uid = uidOf(req);
      requests.push({ method: req.method, path, uid, body: text });
      if (path === "/health") return send(res, 200, { status: "ok" });
      if (path === "/v1/release") return send(res, 200, { version: "0.1.0", notes: "" });
      if (!uid) return send(res, 401, { error: "unauthorized" });
      if (path === "/v1/chat/completions" && req.method === "POST") {
        if (!model) return send(res, 404, { error: { message: "no model here" } });
        return model.handle(req, res, text);
      }
      if (path === "/v1/me") return send(res, 200, { uid });
      if (path === "/v1/wallet") return send(res, 200, { ...wallet, uid });
      if (path === "/v1/ledger")
        return send(res, 200, ledger ?? { entries: [{ reason: "signup", credits: wallet.balance, created_at: Math.floor(Date.now() / 1000) - 3600 }] });
      if (path === "/v1/catalog") return send(res, 200, catalog ?? { items: [{ sku: "credits_100", credits: 100, price: 4.99 }] });
      if (path === "/v1/checkout" || path === "/v1/payments/verify") {
        let body = {};
        try {
          body = JSON.parse(text || "{}");
        } catch {
          return send(res, 422, { error: "invalid" });
        }
        if (path === "/v1/checkout" && answers.checkout) return send(res, 200, answers.checkout);
        return send(res, 200, { ...body, uid, handled_by: path });
      }
      const mine = activity.get(uid) ?? new Map();
      activity.set(uid, mine);
      if (path === "/v1/activity" && req.method === "GET") return send(res, 200, { records: [...mine.values()] });
      if (path === "/v1/activity" && req.method === "DELETE") {
        const n = mine.size;
        mine.clear();
        return send(res, 200, { deleted: n });
      }
      const m = /^\/v1\/activity\/([^/]+)\/([^/]+)$/.exec(path);
      if (m && req.method === "PUT") {
        try {
          const o = JSON.parse(text);
          mine.set(`${m[1]}/${m[2]}`, { kind: decodeURIComponent(m[1]), record_id: decodeURIComponent(m[2]), updated_at: o.updated_at ?? 0, payload: o.payload ?? {} });
        } catch {
          return send(res, 422, { error: "invalid" });
        }
        return send(res, 204);
      }
      return send(res, 404, { error: "not_found" });
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    activity,
    set checkout(answer) {
      answers.checkout = answer;
    },
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
