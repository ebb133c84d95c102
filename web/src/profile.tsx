import { useEffect, useState } from "preact/hooks";
import { api, errorText as msg } from "./api";
import type { CatalogAnswer, CatalogItem, CheckoutAnswer, LedgerEntry, ProfileAnswer, PublicUser } from "./types";

// A payment page the board may send the user to: a secure web page, or plain
// http only on this machine (the tests' stand-in). Anything else ("javascript:"
// above all) would run in the board's own page.
export function paymentAddress(raw: unknown): string | null {
  if (typeof raw !== "string") return null;
  let u: URL;
  try {
    u = new URL(raw);
  } catch {
    return null;
  }
  if (u.protocol === "https:" && u.hostname) return u.href;
  const loopback = ["localhost", "127.0.0.1", "[::1]"].includes(u.hostname);
  if (u.protocol === "http:" && loopback && !u.username && !u.password) return u.href;
  return null;
}

export function Profile({ route, onSignOut }: { route: string; onSignOut: () => Promise<void> }) {
  const [me, setMe] = useState<PublicUser | null>(null);
  const [profile, setProfile] = useState<ProfileAnswer | null>(null);
  const [catalog, setCatalog] = useState<CatalogItem[]>([]);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const load = () => {
    api<PublicUser>("GET", "/api/me").then(setMe).catch((e) => setError(msg(e)));
    api<ProfileAnswer>("GET", "/api/profile").then(setProfile).catch((e) => setError(msg(e)));
    api<CatalogAnswer>("GET", "/api/billing/catalog")
      .then((r) => setCatalog(Array.isArray(r) ? r : r.items ?? r.catalog ?? r.skus ?? []))
      .catch(() => {});
  };
  useEffect(load, []);
  // The payment return, whether it loaded the page or only changed its hash:
  // complete the purchase with the board.
  useEffect(() => {
    const q = new URLSearchParams(route.split("?")[1] ?? "");
    const paid = q.get("paid"),
      sku = q.get("sku");
    if (paid && sku) {
      api("POST", "/api/billing/verify", { sku, token: paid })
        .then(() => {
          setNote("Payment received. Thank you!");
          history.replaceState(null, "", "#/profile");
          load();
        })
        .catch((e) => setError(msg(e)));
    }
  }, [route]);
  const wallet = profile?.wallet;
  const kept = profile?.ledger;
  const ledger: LedgerEntry[] = Array.isArray(kept) ? kept : kept?.entries ?? [];
  return (
    <section class="profile" aria-label="Profile" data-testid="profile">
      <h2>Profile</h2>
      {note && <p role="status">{note}</p>}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {me && (
        <p>
          {me.name || me.email || me.uid} {me.email && me.name ? `(${me.email})` : ""}
        </p>
      )}
      {me && me.consent_at == null && (
        <div class="approval" role="group" aria-label="Consent">
          <p>The board reads this computer's health and keeps your cards and chats in your account. Do you agree?</p>
          <button type="button" class="primary" onClick={() => api("POST", "/api/consent", { accepted: true }).then(load).catch((e) => setError(msg(e)))}>
            I agree
          </button>
        </div>
      )}
      <h3>Wallet</h3>
      <p data-testid="wallet">
        {wallet ? (
          `${wallet.balance ?? wallet.credits ?? JSON.stringify(wallet)} credits${wallet.held ? ` (${wallet.held} held)` : ""}`
        ) : !profile ? (
          "Loading…"
        ) : profile.billing_set_up === false ? (
          <>
            No billing service is set up on this board, so there is no wallet and no credits to buy. Model runs through a server of your own or OpenRouter with your key need none: <a href="#/settings">set up a model in Settings</a>.
          </>
        ) : (
          "The billing service is not answering, so the wallet cannot be read now. Try again in a moment."
        )}
      </p>
      {Array.isArray(ledger) && ledger.length > 0 && (
        <table class="procs" aria-label="Ledger">
          <thead>
            <tr>
              <th scope="col">When</th>
              <th scope="col">What</th>
              <th scope="col">Credits</th>
            </tr>
          </thead>
          <tbody>
            {ledger.map((e) => (
              <tr>
                <td>{e.created_at ? new Date((e.created_at > 1e12 ? e.created_at : e.created_at * 1000)).toLocaleString() : ""}</td>
                <td>{e.reason ?? e.kind ?? ""}</td>
                <td>{e.credits ?? e.delta ?? e.amount ?? ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h3>Buy credits</h3>
      {catalog.length === 0 && (
        <p class="muted" data-testid="no-catalog">
          {profile?.billing_set_up === false ? "Nothing to buy: this board has no billing service." : "No credit packs are offered right now."}
        </p>
      )}
      <div class="row">
        {catalog.map((c) => (
          <button
            type="button"
            onClick={() =>
              api<CheckoutAnswer>("POST", "/api/billing/checkout", { sku: c.sku ?? c.id })
                .then((r) => {
                  const given = r.url ?? r.checkout_url;
                  if (!given) return;
                  const url = paymentAddress(given);
                  if (url) location.href = url;
                  else setError("The payment page's address is not a secure (https) page, so it was not opened.");
                })
                .catch((e) => setError(msg(e)))
            }
          >
            {c.title ?? c.name ?? (c.credits ? `${c.credits} credits` : c.sku)} {c.price_display ?? (c.price != null ? `· ${c.price}` : "")}
          </button>
        ))}
      </div>
      <h3>Account</h3>
      <div class="row">
        <button type="button" onClick={() => void onSignOut()}>
          Sign out
        </button>
        <button
          type="button"
          class="danger"
          onClick={() => {
            if (!confirm("Delete your account and everything the board keeps for it?")) return;
            api("DELETE", "/api/account")
              .then(() => onSignOut())
              .catch((e) => setError(msg(e)));
          }}
        >
          Delete account
        </button>
      </div>
    </section>
  );
}
