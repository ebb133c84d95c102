// The one live socket: reconnects with a growing pause while it is down;
// and the page's live state the views read.
import type { AgentSession, Gauges, HealthBoard, HistoryPoint, LiveMessage, ProcessSnap } from "./types";

export type LiveState = "connecting" | "live" | "down";

export interface Live {
  board: HealthBoard | null;
  gauges: Gauges | null;
  history: HistoryPoint[];
  // The busiest processes of the newest sample (the sample carries them).
  processes: ProcessSnap[];
  // When the newest sample was taken and when its process list was read
  // (some collectors read that list less often).
  sampleTs: number;
  processesTs: number;
  state: LiveState;
  lastMessage: LiveMessage | null;
  tick: number;
  // Several messages can arrive before the page renders again (the board
  // sends "agent" and "board" back to back): views follow these, not
  // lastMessage, so none is missed.
  counts: Record<string, number>;
  agent: AgentSession | null;
  incidentTicks: Record<string, number>;
}

export class LiveSocket {
  private ws: WebSocket | null = null;
  private delay = 1000;
  private timer: number | undefined;
  private stopped = false;

  constructor(
    private token: () => Promise<string | null>,
    private onMessage: (m: LiveMessage) => void,
    private onState: (s: LiveState) => void,
  ) {}

  async start() {
    this.stopped = false;
    const t = await this.token();
    if (this.stopped || !t) return;
    const proto = location.protocol === "https:" ? "wss:" : "ws:";
    this.onState("connecting");
    const ws = new WebSocket(`${proto}//${location.host}/ws/live?token=${encodeURIComponent(t)}`);
    this.ws = ws;
    ws.onopen = () => {
      this.delay = 1000;
      this.onState("live");
    };
    ws.onmessage = (e) => {
      try {
        this.onMessage(JSON.parse(e.data) as LiveMessage);
      } catch {
        /* not JSON: ignored */
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.onState("down");
      if (this.stopped) return;
      this.timer = window.setTimeout(() => this.start(), this.delay);
      this.delay = Math.min(this.delay * 2, 30000);
    };
  }

  stop() {
    this.stopped = true;
    window.clearTimeout(this.timer);
    const ws = this.ws;
    this.ws = null;
    ws?.close();
  }
}
