import { apiHost } from './config';

export interface Member {
  user_name: string;
  ip_address: string;
  latency_ms?: number;
  session_id: unknown;
}

export interface RoomAnswer {
  room_id: string;
  server_address: string;
  session_id: number[];
  encryption_key: number[];
  ip_address: string;
  ip_mask: string;
  speed_limit_bits_per_second: number;
  users: Member[];
  max_users: number;
}

export interface RoomState {
  users: Member[];
  sessionId: unknown;
  maxUsers: number;
  isOwner: boolean;
}

export function groupRoomId(id: string): string[] {
  const groups: string[] = [];
  for (let i = 0; i < id.length; i += 4) groups.push(id.slice(i, i + 4));
  return groups;
}

export type LatencyClass = 'fast' | 'slow' | 'terrible' | undefined;

export function latencyClass(ms: number | undefined): LatencyClass {
  if (ms === undefined || ms === null) return undefined;
  if (ms <= 100) return 'fast';
  if (ms <= 300) return 'slow';
  return 'terrible';
}

const sameSession = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export type RoomMessageEffect = { members: Member[]; dissolved: boolean };

// Applies one parsed room WebSocket message to the member list. The list is
// never changed in place.
export function applyRoomMessage(members: Member[], message: unknown): RoomMessageEffect {
  const m = message as { type?: unknown; new_user?: Member; session_id?: unknown; latency_ms?: number };
  switch (m?.type) {
    case 'join':
      return { members: [...members, m.new_user as Member], dissolved: false };
    case 'leave': {
      const i = members.findIndex((x) => sameSession(x.session_id, m.session_id));
      if (i < 0) return { members, dissolved: false };
      return { members: [...members.slice(0, i), ...members.slice(i + 1)], dissolved: false };
    }
    case 'report_latency': {
      const i = members.findIndex((x) => sameSession(x.session_id, m.session_id));
      if (i < 0) return { members, dissolved: false };
      const next = [...members];
      next[i] = { ...next[i], latency_ms: m.latency_ms };
      return { members: next, dissolved: false };
    }
    case 'delete':
      return { members, dissolved: true };
    default:
      return { members, dissolved: false };
  }
}

export function roomSocketUrl(sessionId: unknown): string {
  return `wss://${apiHost}/room-ws?session_id=${encodeURIComponent(JSON.stringify(sessionId))}`;
}

export const RECONNECT_DELAY_MS = 3000;

interface SocketLike {
  onmessage: ((e: { data: unknown }) => void) | null;
  onclose: (() => void) | null;
  close(): void;
}

// A socket that opens a new connection RECONNECT_DELAY_MS after every close it
// did not ask for, failed attempts included, without limit. close() ends it
// for good, also while a reconnection is pending.
export class ReconnectingSocket {
  private socket: SocketLike | undefined;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private closed = false;

  constructor(
    private readonly url: string,
    private readonly onMessage: (data: unknown) => void,
    private readonly create: (url: string) => SocketLike = (u) => new WebSocket(u) as unknown as SocketLike,
  ) {
    this.connect();
  }

  private connect() {
    this.timer = undefined;
    if (this.closed) return;
    const s = this.create(this.url);
    this.socket = s;
    s.onmessage = (e) => {
      if (!this.closed && this.socket === s) this.onMessage(e.data);
    };
    s.onclose = () => {
      if (this.closed || this.socket !== s) return;
      this.timer = setTimeout(() => this.connect(), RECONNECT_DELAY_MS);
    };
  }

  close() {
    this.closed = true;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.socket?.close();
  }
}
