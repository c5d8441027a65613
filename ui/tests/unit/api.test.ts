import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createRoot, runWithOwner } from 'solid-js';

const warnings: string[] = [];
vi.mock('../../src/native', () => ({
  logWarn: async (m: string) => {
    warnings.push(m);
    return null;
  },
}));

import {
  apiRequest,
  apiRequestJson,
  backoffDelay,
  isRetryable,
  NetworkError,
  PlainError,
  retryWithBackoff,
  ServerError,
  userData,
  type ApiResult,
} from '../../src/api';
import { apiHost } from '../../src/config';

const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  warnings.length = 0;
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const respond = (status: number, body: string, contentType?: string) =>
  new Response(status === 204 ? null : body, { status, headers: contentType ? { 'content-type': contentType } : {} });

describe('apiRequest', () => {
  it('applies its defaults only where the caller gave none', async () => {
    fetchMock.mockResolvedValue(respond(200, ''));
    await apiRequest('signup', { body: new URLSearchParams([['email', 'a@b.c']]) });
    await apiRequest('user-data', { method: 'GET', credentials: 'omit' });
    expect(fetchMock.mock.calls[0][0]).toBe(`https://${apiHost}/signup`);
    expect(fetchMock.mock.calls[0][1]).toMatchObject({ method: 'POST', credentials: 'include' });
    expect(fetchMock.mock.calls[1][1]).toMatchObject({ method: 'GET', credentials: 'omit' });
  });

  it.each([
    {
      what: 'server error object',
      res: () => respond(400, '{"id":"VerificationCodeSent","message":"已发送"}', 'application/json'),
      kind: ServerError,
      message: '已发送',
      text: "{ id: 'VerificationCodeSent', message: '已发送' }",
    },
    {
      what: 'server error with an empty message',
      res: () => respond(400, '{"id":"X","message":""}', 'application/json'),
      kind: ServerError,
      message: '服务器错误',
      text: "{ id: 'X', message: '服务器错误' }",
    },
    {
      what: 'JSON with a charset parameter is not JSON',
      res: () => respond(400, '{"id":"X","message":"m"}', 'application/json; charset=utf-8'),
      kind: PlainError,
      message: '{"id":"X","message":"m"}',
      text: '{"id":"X","message":"m"}',
    },
    { what: 'empty plain body', res: () => respond(502, ''), kind: PlainError, message: '服务器错误', text: '服务器错误' },
    { what: 'plain text body', res: () => respond(403, 'forbidden', 'text/plain'), kind: PlainError, message: 'forbidden', text: 'forbidden' },
    { what: 'other JSON value', res: () => respond(400, '[1,2]', 'application/json'), kind: PlainError, message: '1,2', text: '1,2' },
    { what: 'JSON null', res: () => respond(400, 'null', 'application/json'), kind: PlainError, message: 'null', text: 'null' },
    {
      what: 'id that is not a string',
      res: () => respond(400, '{"id":3,"message":"m"}', 'application/json'),
      kind: PlainError,
      message: '[object Object]',
      text: '[object Object]',
    },
  ])('normalises a failed response: $what', async ({ res, kind, message, text }) => {
    fetchMock.mockResolvedValue(res());
    const r = await apiRequest('login');
    expect(r.ok).toBe(false);
    expect(r.error).toBeInstanceOf(kind);
    expect(r.error!.message).toBe(message);
    expect(String(r.error)).toBe(text);
    expect(r.response).toBeDefined();
  });

  it.each([
    { what: 'no connection', make: () => fetchMock.mockRejectedValue(new TypeError('Failed to fetch')), hasResponse: false },
    { what: '2xx JSON that does not parse', make: () => fetchMock.mockResolvedValue(respond(200, 'not json')), hasResponse: true },
    {
      what: 'error body labelled JSON that does not parse',
      make: () => fetchMock.mockResolvedValue(respond(500, '{', 'application/json')),
      hasResponse: true,
    },
  ])('gives the network error on $what', async ({ make, hasResponse }) => {
    make();
    const r = await apiRequestJson('verify');
    expect(r.ok).toBe(false);
    expect(r.error).toBeInstanceOf(NetworkError);
    expect(r.error!.message).toBe('无法连接到服务器');
    expect(String(r.error)).toMatch(/^\{ id: 'network-error', message: '无法连接到服务器', error: '.+' \}$/);
    expect(r.response !== undefined).toBe(hasResponse);
    expect(r.json).toBeUndefined();
  });

  it('parses the JSON of a success', async () => {
    fetchMock.mockResolvedValue(respond(200, '{"user_name":"a"}', 'application/json'));
    expect(await apiRequestJson('verify')).toMatchObject({ ok: true, json: { user_name: 'a' } });
    fetchMock.mockResolvedValue(respond(200, 'whatever'));
    const plain = await apiRequest('login');
    expect(plain.ok).toBe(true);
    expect('json' in plain).toBe(false);
  });
});

describe('retry rule', () => {
  it.each([
    [0, 150, 449],
    [1, 300, 899],
    [2, 600, 1799],
    [5, 4800, 14399],
    [6, 5000, 14999],
    [10, 5000, 14999],
    [30, 5000, 14999],
  ])('retry %i waits within [%i, %i] ms', (n, lo, hi) => {
    expect(backoffDelay(n, () => 0)).toBe(lo);
    expect(backoffDelay(n, () => 1 - Number.EPSILON)).toBe(hi);
    for (let i = 0; i < 50; i++) {
      const d = backoffDelay(n);
      expect(d).toBeGreaterThanOrEqual(lo);
      expect(d).toBeLessThanOrEqual(hi);
    }
  });

  const failed = (status?: number): ApiResult =>
    status === undefined
      ? { ok: false, error: new NetworkError(new TypeError('x')) }
      : { ok: false, response: new Response(null, { status: status === 0 ? 200 : status }), error: new PlainError('e') };

  it.each([
    [undefined, true],
    [500, true],
    [502, true],
    [503, true],
    [504, true],
    [400, false],
    [401, false],
    [404, false],
    [501, false],
  ])('status %s retryable: %s', (status, expected) => {
    expect(isRetryable(failed(status))).toBe(expected);
  });

  it('retries until success and warns before each wait', async () => {
    vi.useFakeTimers();
    const results = [failed(503), failed(), { ok: true, json: 1 }];
    const attempt = vi.fn(async () => results.shift()!);
    const done = retryWithBackoff(attempt, 'getUserDataQuery');
    await vi.runAllTimersAsync();
    expect(await done).toEqual({ ok: true, json: 1 });
    expect(attempt).toHaveBeenCalledTimes(3);
    expect(warnings).toHaveLength(2);
    expect(warnings[0]).toMatch(/^getUserDataQuery failed with e, retrying in \d+ ms$/);
    expect(warnings[1]).toMatch(/^getUserDataQuery failed with \{ id: 'network-error', .*\}, retrying in \d+ ms$/);
  });

  it('returns a non-retryable failure at once', async () => {
    const attempt = vi.fn(async () => failed(401));
    const r = await retryWithBackoff(attempt);
    expect(r.response!.status).toBe(401);
    expect(attempt).toHaveBeenCalledTimes(1);
    expect(warnings).toEqual([]);
  });

  it('stops waiting when its component goes away', async () => {
    vi.useFakeTimers();
    const attempt = vi.fn(async () => failed(500));
    let dispose!: () => void;
    const done = createRoot((d) => {
      dispose = d;
      return retryWithBackoff(attempt);
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(attempt).toHaveBeenCalledTimes(1);
    dispose();
    const r = await done;
    expect(r.response!.status).toBe(500);
    await vi.advanceTimersByTimeAsync(60000);
    expect(attempt).toHaveBeenCalledTimes(1);
  });
});

describe('userData cache', () => {
  it('reuses a result within 5 s of the last real request, and asks again after', async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    fetchMock.mockImplementation(async () => respond(200, '{"name":"甲"}', 'application/json'));
    const first = await userData();
    expect(first.json).toEqual({ name: '甲' });
    await vi.advanceTimersByTimeAsync(4999);
    expect(await userData()).toBe(first);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    await userData();
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });

  it('retries within 5 s repeat the cached failure without a request', async () => {
    vi.useFakeTimers({ now: 2_000_000 });
    // No jitter: the waits are 300, 600, 1200, 2400, 4800 ms, so attempts run at
    // 0, 300, 900, 2100, 4500 and 9300 ms.
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    fetchMock.mockRejectedValue(new TypeError('Failed to fetch'));
    let dispose!: () => void;
    const done = createRoot((d) => {
      dispose = d;
      // The query looks for a router when it has an owner; these calls have none.
      return retryWithBackoff(() => runWithOwner(null, () => userData())!, 'getUserDataQuery');
    });
    await vi.advanceTimersByTimeAsync(9299);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(warnings).toHaveLength(5);
    expect(warnings.map((w) => /retrying in (\d+) ms$/.exec(w)?.[1])).toEqual(['300', '600', '1200', '2400', '4800']);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    dispose();
    expect((await done).error).toBeInstanceOf(NetworkError);
    vi.mocked(Math.random).mockRestore();
  });
});
