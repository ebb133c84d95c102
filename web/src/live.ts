// The one live socket: reconnects with a growing pause while it is down.
export type LiveState = "connecting" | "live" | "down";

export class LiveSocket {
  private ws: WebSocket | null = null;
  private delay = 1000;
  private timer: number | undefined;
  private stopped = false;

  constructor(
    private token: () => Promise<string | null>,
    private onMessage: (m: any) => void,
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
        this.onMessage(JSON.parse(e.data));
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
