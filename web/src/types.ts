// The board's answers and live messages as the page reads them, written
// once here. The browser test types the board's real answers against these
// (tests/web/e2e.mjs, "the page's types match the board's answers"), so a
// member the board adds, drops or changes fails there.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export type Color = "green" | "yellow" | "red";
export type Risk = "soft" | "quit" | "deep";
export type IncidentStatus = "investigating" | "open" | "resolved" | "fine" | "busy" | "fixed";
export type IncidentSource = "trigger" | "heartbeat" | "whats_wrong" | "chat";
export type ActionStatus = "ok" | "error" | "denied" | "need_admin" | "cancelled" | "need_card" | "need_deep";

// ---------------------------------------------------------------- records

export interface ProcessSnap {
  pid: number;
  name: string;
  cpu: number; // % of one core
  rss: number; // bytes
  status: string;
  hung: boolean;
  user: string;
  command: string;
  // Why no fix may touch it; empty when fixes may.
  protection: string;
}

export interface SystemFigures {
  disk_total_bytes: number;
  disk_free_bytes: number;
  cores: number;
  load_1: number;
  load_5: number;
  load_15: number;
  uptime_s: number;
}

export interface Sample {
  ts: number;
  cpu: number;
  ram_percent: number;
  ram_used_bytes: number;
  ram_total_bytes: number;
  disk_percent: number;
  disk_read_bps: number;
  disk_write_bps: number;
  disk_util: number;
  idle_seconds: number;
  system: SystemFigures;
  hung_pids: number[];
  processes: ProcessSnap[];
  // When the process list was read (0: with the rest of the sample).
  processes_ts: number;
  extra: JsonObject;
}

export interface GaugeLevels {
  cpu: Color;
  ram: Color;
  disk: Color;
  disk_busy: Color;
}

export interface Gauges {
  cpu: number;
  ram: number;
  disk: number;
  disk_busy: number;
  disk_read_bps: number;
  disk_write_bps: number;
  ram_used_bytes: number;
  ram_total_bytes: number;
  system: SystemFigures;
  levels: GaugeLevels;
}

export interface ProposedAction {
  action_id: string;
  args: JsonObject;
  reason: string;
  risk: Risk;
}

export interface Diagnosis {
  summary: string;
  severity: Color;
  root_cause: string;
  is_likely_work: boolean;
  question_if_unsure: string | null;
  proposed_actions: ProposedAction[];
  primary_process: string | null;
  primary_pid: number | null;
}

export interface ChatBlock {
  kind: "hitl" | "tool" | "term";
  status: string;
  title: string;
  detail: string;
  token: string;
  action: JsonObject;
  result: string;
  command: string;
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant" | "system";
  content: string;
  blocks: ChatBlock[];
}

export interface AgentTrace {
  kind: "tool" | "retry" | "warn";
  title: string;
  detail: string;
  status: string;
}

export interface ErrorLesson {
  key: string;
  error: string;
  fix: string;
  action_id: string;
  args: JsonObject;
  applied_count: number;
}

export interface FailedAttempt {
  error: string;
  action_id: string;
  args: JsonObject;
}

export interface AgentSession {
  id: string;
  updated_at: number;
  incident_id: string | null;
  thread_key: string;
  messages: ChatMessage[];
  traces: AgentTrace[];
  auto_accept: boolean;
  admin_granted: boolean;
  lessons: ErrorLesson[];
  open_error: FailedAttempt | null;
  last_action: ProposedAction | null;
}

export interface ChatThreadSummary {
  thread_key: string;
  title: string;
  updated_at: number;
  incident_id: string | null;
}

export interface Incident {
  id: string;
  created_at: number;
  updated_at: number;
  source: IncidentSource;
  trigger_kind: string;
  trigger_detail: string;
  fingerprint: string;
  status: IncidentStatus;
  color: Color;
  summary: string;
  severity: string;
  root_cause: string;
  is_likely_work: boolean;
  question_if_unsure: string | null;
  question_answered: boolean;
  proposed_actions: ProposedAction[];
  primary_process: string | null;
  primary_pid: number | null;
  messages: ChatMessage[];
  diagnosis: Diagnosis | null;
}

export interface Rule {
  id: string;
  created_at: number;
  pattern: string;
  note: string;
  sentence?: string; // GET /api/rules: the rule in words
}

export interface Mute {
  id: string;
  until_ts: number;
  pattern: string;
  note: string;
  subject?: string; // GET /api/rules: what it mutes, in words
}

export interface ModelTest {
  ok: boolean;
  answers: boolean;
  tools: boolean;
  seconds: number;
  message: string;
  tested: string;
}

export interface Settings {
  auto_fix_soft: boolean;
  auto_fix_full: boolean;
  heartbeat_seconds: number;
  model: string;
  rich_snapshot: boolean;
  remote_view: boolean;
  busy_mute_hours: number;
  desktop_notifications: boolean;
  consent_at: number | null;
  model_source: string;
  model_base_url: string;
  model_test: ModelTest | null;
}

export interface ActionLogRow {
  id: string;
  ts: number;
  action_id: string;
  incident_id: string | null;
  source: string;
  status: string;
  detail: string;
  undo_hint: string;
}

// A trigger whose hold is filling: a card opens when `held_s` reaches `needs_s`.
export interface Watch {
  kind: string;
  fingerprint: string;
  what: string;
  value: number;
  pid: number | null;
  process: string | null;
  held_s: number;
  needs_s: number;
}

// An open card whose process has exited.
export interface ExitedCard {
  incident_id: string;
  process: string;
  pid: number;
  text: string;
}

export interface HealthBoard {
  color: Color;
  whats_wrong: string;
  gauges: Gauges;
  open_incidents: Incident[];
  sample: Sample | null;
  investigating: boolean;
  model_ready: boolean;
  // The card the line comes from (none on "All quiet.").
  line_incident_id: string | null;
  // The nearest to a card first.
  watching: Watch[];
  exited: ExitedCard[];
}

export interface ActionDef {
  id: string;
  title: string;
  risk: Risk;
  undo_hint: string;
  needs_admin: boolean;
  description: string;
}

// An action's result: the executor's, with the consent step's statuses and
// whatever the run adds (a confirm token and the approval's view).
export interface ActionResult {
  status: ActionStatus;
  detail?: string;
  undo_hint?: string;
  command?: string;
  returncode?: number;
  log_id?: string;
  token?: string;
  action?: ApprovalView;
  [extra: string]: unknown;
}

// What an approval card shows of its action.
export interface ApprovalView {
  id?: string;
  action_id?: string;
  title?: string;
  description?: string;
  command?: string;
  args?: JsonObject;
  [more: string]: unknown;
}

// An action waiting for the user, with the token that redeems it.
export interface Pending {
  status: ActionStatus;
  token: string;
  action: ApprovalView;
  detail?: string;
}

// ---------------------------------------------------------------- routes

export interface HistoryPoint {
  ts: number;
  cpu: number | null;
  ram: number | null;
  disk_busy: number | null;
}

// GET /api/history
export interface HistoryAnswer {
  range: string;
  step_s: number;
  points: HistoryPoint[];
  baseline: HistoryPoint[];
}

// GET /api/incidents
export interface IncidentsAnswer {
  incidents: Incident[];
}

// GET /api/rules
export interface RulesAnswer {
  rules: Rule[];
  mutes: Mute[];
}

// GET /api/action-log
export interface ActionLogAnswer {
  rows: ActionLogRow[];
}

// GET /api/actions
export interface ActionsAnswer {
  actions: ActionDef[];
}

// POST /api/whats-wrong
export interface WhatsWrongAnswer {
  incident: Incident;
  board: HealthBoard;
}

// POST /api/chat; the card answers (fine, busy, fix, run-fix) share its
// shape loosely: each member where the answer has it.
export interface CardAnswer {
  incident?: Incident;
  done?: string; // fine, busy and undo: what the answer did
  rules?: Rule[];
  board?: HealthBoard;
  pending?: Pending | null;
  pending_confirm?: Pending | null;
  results?: ActionResult[];
  status?: string;
  detail?: string;
  brief?: string;
  message?: string;
  token?: string;
  action?: ApprovalView;
  [more: string]: unknown;
}

// The desk's session answers (session, new, open, flags, confirm, cancel, retry).
export interface SessionPack {
  session: AgentSession;
  pending: Pending | null;
  board?: HealthBoard;
  status?: string;
  detail?: string;
  [more: string]: unknown;
}

// GET /api/agent/chats
export interface ChatsAnswer {
  chats: ChatThreadSummary[];
  current: string;
}

// An answer of the confirm and cancel routes: the action's result and the
// desk's session after it.
export type ConfirmAnswer = ActionResult & { session?: AgentSession; pending?: Pending | null };

// GET /api/me, POST /api/consent
export interface PublicUser {
  uid: string;
  email: string;
  name: string;
  picture?: string;
  consent_at?: number | null;
  [more: string]: unknown;
}

// The cloud's wallet, ledger and catalog pass through as the cloud sends
// them: the page reads these members, under the names cloud versions use.
export interface Wallet {
  balance?: number;
  credits?: number;
  held?: number;
  [more: string]: unknown;
}
export interface LedgerEntry {
  created_at?: number;
  reason?: string;
  kind?: string;
  credits?: number;
  delta?: number;
  amount?: number;
  [more: string]: unknown;
}
export interface CatalogItem {
  sku?: string;
  id?: string;
  title?: string;
  name?: string;
  credits?: number;
  price?: string | number;
  price_display?: string;
  [more: string]: unknown;
}
// GET /api/billing/catalog
export type CatalogAnswer = { items?: CatalogItem[]; catalog?: CatalogItem[]; skus?: CatalogItem[]; [more: string]: unknown } | CatalogItem[];
// POST /api/billing/checkout
export interface CheckoutAnswer {
  url?: string;
  checkout_url?: string;
  [more: string]: unknown;
}

// GET /api/profile
export interface ProfileAnswer {
  user: PublicUser;
  wallet: Wallet | null;
  ledger: { entries?: LedgerEntry[]; [more: string]: unknown } | LedgerEntry[] | null;
  chats: ChatThreadSummary[];
  actions: ActionLogRow[];
  support_email: string;
  app_version: string;
  cloud_url: string;
  cloud_ok: boolean;
  billing_set_up: boolean;
}

// GET /api/model, PUT /api/model: the user's model choice as it resolves
// (the key masked).
export interface ModelView {
  source: string;
  base_url: string | null;
  model: string | null;
  api_key: string | null;
  from_env: string[];
  metered: boolean;
  ready: boolean;
  tools: boolean;
  cloud_available: boolean;
  last_test: ModelTestAnswer | null;
}

// POST /api/model/test
export interface ModelTestAnswer {
  ok: boolean;
  answers: boolean;
  tools: boolean;
  seconds: number;
  message: string;
}

// GET /api/model/servers
export interface ModelServersAnswer {
  servers: { base_url: string; models: string[] }[];
}

// GET /api/auth/session-lock: whether the workstation's lock signed the board out.
export interface SessionLockAnswer {
  invalidate: boolean;
}

// ---------------------------------------------------------------- live messages

export interface SampleMessage {
  type: "sample";
  gauges: Gauges;
  color: Color;
  whats_wrong: string;
  line_incident_id: string | null;
  watching: Watch[];
  exited: ExitedCard[];
  ts: number;
  processes: ProcessSnap[];
  processes_ts: number;
}
export interface BoardMessage {
  type: "board";
  board: HealthBoard;
}
export interface IncidentMessage {
  type: "incident";
  incident: Incident;
}
export interface AgentMessage {
  type: "agent";
  session: AgentSession;
}
export interface ActionLogMessage {
  type: "action_log";
  row: ActionLogRow;
}
export interface SessionLockMessage {
  type: "session_lock";
}
export type LiveMessage = SampleMessage | BoardMessage | IncidentMessage | AgentMessage | ActionLogMessage | SessionLockMessage;

// The desk's streamed turn ("data: " records of POST /api/agent/chat/stream).
export type StreamEvent =
  | { type: "status"; label?: string }
  | { type: "delta"; text?: string }
  | { type: "trace"; label?: string; trace?: AgentTrace }
  | { type: "term"; label?: string; block?: ChatBlock }
  | { type: "hitl"; pending?: Pending | null }
  | { type: "error"; message?: string }
  | { type: "notice"; message?: string }
  | ({ type: "done" } & Partial<SessionPack>);
