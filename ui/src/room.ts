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

// `ignored` says why a message changed nothing because it was not of a known
// shape; the caller logs it.
export type RoomMessageEffect = { members: Member[]; dissolved: boolean; ignored?: string };

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

const isLatency = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;

export function isMember(v: unknown): v is Member {
  return (
    isObject(v) &&
    typeof v.user_name === 'string' &&
    typeof v.ip_address === 'string' &&
    v.session_id !== undefined &&
    (v.latency_ms === undefined || v.latency_ms === null || isLatency(v.latency_ms))
  );
}

const unchanged = (members: Member[], ignored?: string): RoomMessageEffect => ({ members, dissolved: false, ignored });

// Applies one parsed room WebSocket message to the member list. The list is
// never changed in place.
export function applyRoomMessage(members: Member[], message: unknown): RoomMessageEffect {
  if (!isObject(message)) return unchanged(members, 'not an object');
  const m = message;
  switch (m.type) {
    case 'join':
      if (!isMember(m.new_user)) return unchanged(members, 'join without a valid new_user');
      return { members: [...members, m.new_user], dissolved: false };
    case 'leave': {
      if (m.session_id === undefined) return unchanged(members, 'leave without session_id');
      const i = members.findIndex((x) => sameSession(x.session_id, m.session_id));
      if (i < 0) return unchanged(members);
      return { members: [...members.slice(0, i), ...members.slice(i + 1)], dissolved: false };
    }
    case 'report_latency': {
      if (m.session_id === undefined || !isLatency(m.latency_ms)) {
        return unchanged(members, 'report_latency without session_id and latency_ms');
      }
      const i = members.findIndex((x) => sameSession(x.session_id, m.session_id));
      if (i < 0) return unchanged(members);
      const next = [...members];
      next[i] = { ...next[i], latency_ms: m.latency_ms };
      return { members: next, dissolved: false };
    }
    case 'delete':
      return { members, dissolved: true };
    default:
      return unchanged(members, 'unknown type');
  }
}

// Parses one text frame of the room WebSocket and applies it.
export function applyRoomText(members: Member[], text: string): RoomMessageEffect {
  let message: unknown;
  try {
    message = JSON.parse(text);
  } catch {
    return unchanged(members, 'not JSON');
  }
  return applyRoomMessage(members, message);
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
