import { afterEach, describe, expect, it, vi } from 'vitest';
import { apiHost } from '../../src/config';
import { applyRoomMessage, applyRoomText, groupRoomId, latencyClass, ReconnectingSocket, roomSocketUrl } from '../../src/room';
import type { Member } from '../../src/room';

describe('room id', () => {
  it.each([
    ['ABCDEFGHIJ', ['ABCD', 'EFGH', 'IJ']],
    ['ABCDEFGH', ['ABCD', 'EFGH']],
    ['AB', ['AB']],
    ['', []],
  ])('%s groups as %j', (id, groups) => {
    expect(groupRoomId(id)).toEqual(groups);
    expect(groupRoomId(id).join('')).toBe(id);
  });
});

describe('latency class', () => {
  it.each([
    [0, 'fast'],
    [100, 'fast'],
    [101, 'slow'],
    [300, 'slow'],
    [301, 'terrible'],
    [undefined, undefined],
  ])('%s ms is %s', (ms, cls) => {
    expect(latencyClass(ms)).toBe(cls);
  });
});

const member = (name: string, session: number[]): Member => ({ user_name: name, ip_address: `198.19.0.${session[0]}`, session_id: session });

describe('room messages on the member list', () => {
  const start = [member('甲', [1, 2]), member('乙', [3, 4])];

  it('applies join, latency and leave in turn', () => {
    let list = start;
    const steps: [unknown, string[], (number | undefined)[]][] = [
      [{ type: 'join', new_user: member('丙', [5, 6]) }, ['甲', '乙', '丙'], [undefined, undefined, undefined]],
      [{ type: 'report_latency', session_id: [3, 4], latency_ms: 42 }, ['甲', '乙', '丙'], [undefined, 42, undefined]],
      [{ type: 'leave', session_id: [1, 2] }, ['乙', '丙'], [42, undefined]],
      [{ type: 'something-else', session_id: [3, 4] }, ['乙', '丙'], [42, undefined]],
    ];
    for (const [message, names, latencies] of steps) {
      const effect = applyRoomMessage(list, message);
      expect(effect.dissolved).toBe(false);
      list = effect.members;
      expect(list.map((m) => m.user_name)).toEqual(names);
      expect(list.map((m) => m.latency_ms)).toEqual(latencies);
    }
    expect(start.map((m) => m.user_name)).toEqual(['甲', '乙']);
  });

  it.each([
    { type: 'leave', session_id: [9, 9] },
    { type: 'report_latency', session_id: [9, 9], latency_ms: 5 },
    { type: 'leave', session_id: '[1,2]' },
  ])('leaves the list as it is for an unknown member: %j', (message) => {
    expect(applyRoomMessage(start, message)).toEqual({ members: start, dissolved: false });
  });

  it('removes only the first member with the session id', () => {
    const twice = [member('a', [1]), member('b', [1])];
    expect(applyRoomMessage(twice, { type: 'leave', session_id: [1] }).members.map((m) => m.user_name)).toEqual(['b']);
  });

  it.each([
    ['{"type":"join"}', 'join without a valid new_user'],
    ['{"type":"join","new_user":null}', 'join without a valid new_user'],
    ['{"type":"join","new_user":{"user_name":"丙","ip_address":"198.19.0.9"}}', 'join without a valid new_user'],
    ['{"type":"join","new_user":{"user_name":7,"ip_address":"198.19.0.9","session_id":[9]}}', 'join without a valid new_user'],
    ['{"type":"leave"}', 'leave without session_id'],
    ['{"type":"report_latency","session_id":[1,2]}', 'report_latency without session_id and latency_ms'],
    ['{"type":"report_latency","session_id":[1,2],"latency_ms":"12"}', 'report_latency without session_id and latency_ms'],
    ['{"type":"kick","session_id":[1,2]}', 'unknown type'],
    ['{"session_id":[1,2]}', 'unknown type'],
    ['[{"type":"delete"}]', 'not an object'],
    ['null', 'not an object'],
    ['join', 'not JSON'],
    ['', 'not JSON'],
  ])('ignores %s (%s) and leaves the list as it is', (text, reason) => {
    const effect = applyRoomText(start, text);
    expect(effect).toEqual({ members: start, dissolved: false, ignored: reason });
    // A valid join still lands afterwards.
    const next = applyRoomText(effect.members, JSON.stringify({ type: 'join', new_user: member('丙', [5, 6]) }));
    expect(next.ignored).toBeUndefined();
    expect(next.members.map((m) => m.user_name)).toEqual(['甲', '乙', '丙']);
  });

  it('reports a dissolved room on "delete"', () => {
    expect(applyRoomMessage(start, { type: 'delete' })).toEqual({ members: start, dissolved: true });
  });

  it('puts the compact JSON of the session id into the socket address', () => {
    expect(roomSocketUrl([1, 22, 255])).toBe(`wss://${apiHost}/room-ws?session_id=%5B1%2C22%2C255%5D`);
  });
});

class FakeSocket {
  static all: FakeSocket[] = [];
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  closedByClient = false;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  close() {
    this.closedByClient = true;
  }
  drop() {
    this.onclose?.();
  }
}

describe('room socket reconnection', () => {
  afterEach(() => {
    vi.useRealTimers();
    FakeSocket.all = [];
  });

  it('reconnects 3000 ms after every unrequested close, without limit', () => {
    vi.useFakeTimers();
    const messages: unknown[] = [];
    const socket = new ReconnectingSocket('wss://h/room-ws', (d) => messages.push(d), (u) => new FakeSocket(u));
    for (let i = 1; i <= 8; i++) {
      FakeSocket.all.at(-1)!.drop();
      vi.advanceTimersByTime(2999);
      expect(FakeSocket.all).toHaveLength(i);
      vi.advanceTimersByTime(1);
      expect(FakeSocket.all).toHaveLength(i + 1);
    }
    expect(new Set(FakeSocket.all.map((s) => s.url))).toEqual(new Set(['wss://h/room-ws']));
    FakeSocket.all[0].onmessage?.({ data: 'stale' });
    FakeSocket.all.at(-1)!.onmessage?.({ data: 'fresh' });
    expect(messages).toEqual(['fresh']);
    socket.close();
  });

  it('stays closed once closed, also while a reconnection is pending', () => {
    vi.useFakeTimers();
    const socket = new ReconnectingSocket('wss://h/x', () => {}, (u) => new FakeSocket(u));
    FakeSocket.all[0].drop();
    socket.close();
    vi.advanceTimersByTime(10000);
    expect(FakeSocket.all).toHaveLength(1);

    const open = new ReconnectingSocket('wss://h/y', () => {}, (u) => new FakeSocket(u));
    open.close();
    expect(FakeSocket.all[1].closedByClient).toBe(true);
    FakeSocket.all[1].drop();
    vi.advanceTimersByTime(10000);
    expect(FakeSocket.all).toHaveLength(2);
  });
});
