// Firebase sign-in. The board says which project to use (and whether to use
// the local Auth emulator) at /web-config.json, so one build serves both.
import { initializeApp } from "firebase/app";
import {
  connectAuthEmulator,
  getAuth,
  GoogleAuthProvider,
  onIdTokenChanged,
  signInWithCredential,
  signInWithPopup,
  signOut,
  type Auth,
  type User,
} from "firebase/auth";

export interface WebConfig {
  apiKey: string;
  authDomain: string;
  projectId: string;
  appId: string;
  authEmulatorHost: string;
}

let auth: Auth | null = null;
let emulated = false;

export const usesEmulator = () => emulated;

export async function loadConfig(): Promise<WebConfig> {
  const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};
  const fallback: WebConfig = {
    apiKey: env.VITE_FIREBASE_API_KEY ?? "",
    authDomain: env.VITE_FIREBASE_AUTH_DOMAIN ?? "",
    projectId: env.VITE_FIREBASE_PROJECT_ID ?? "",
    appId: env.VITE_FIREBASE_APP_ID ?? "",
    authEmulatorHost: "",
  };
  try {
    const res = await fetch("/web-config.json", { cache: "no-store" });
    if (!res.ok) return fallback;
    const c = await res.json();
    return {
      apiKey: c.apiKey || fallback.apiKey,
      authDomain: c.authDomain || fallback.authDomain,
      projectId: c.projectId || fallback.projectId,
      appId: c.appId || fallback.appId,
      authEmulatorHost: c.authEmulatorHost || "",
    };
  } catch {
    return fallback;
  }
}

export function startAuth(cfg: WebConfig, onUser: (u: User | null) => void): Auth {
  const app = initializeApp({
    // The emulator accepts any key; a real project needs its own.
    apiKey: cfg.apiKey || (cfg.authEmulatorHost ? "demo-key" : ""),
    authDomain: cfg.authDomain || window.location.host,
    projectId: cfg.projectId,
    appId: cfg.appId || undefined,
  });
  auth = getAuth(app);
  emulated = !!cfg.authEmulatorHost;
  if (cfg.authEmulatorHost) connectAuthEmulator(auth, `http://${cfg.authEmulatorHost}`, { disableWarnings: true });
  onIdTokenChanged(auth, onUser);
  return auth;
}

// The current ID token; the SDK refreshes it before it expires.
export async function idToken(): Promise<string | null> {
  const u = auth?.currentUser;
  return u ? u.getIdToken() : null;
}

export async function signInGoogle(): Promise<void> {
  if (!auth) throw new Error("Sign-in is not configured.");
  await signInWithPopup(auth, new GoogleAuthProvider());
}

export async function dropSession(): Promise<void> {
  if (auth) await signOut(auth);
}

const b64url = (s: string) => btoa(unescape(encodeURIComponent(s))).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

// Local sign-in against the Auth emulator: it takes an unsigned Google ID
// token, so the page makes one for the name typed in. The popup flow would
// load Google's scripts from the internet, which a local run must not need.
export async function signInEmulator(email: string, name: string): Promise<void> {
  if (!auth || !emulated) throw new Error("Local sign-in is only for the Auth emulator.");
  const sub = "local-" + Array.from(new TextEncoder().encode(email.toLowerCase())).map((b) => b.toString(16).padStart(2, "0")).join("").slice(0, 40);
  const now = Math.floor(Date.now() / 1000);
  const token =
    b64url(JSON.stringify({ alg: "none", typ: "JWT" })) +
    "." +
    b64url(JSON.stringify({ iss: "https://accounts.google.com", aud: "vexmoor-local", sub, email, email_verified: true, name, iat: now, exp: now + 3600 })) +
    ".";
  await signInWithCredential(auth, GoogleAuthProvider.credential(token));
}
