import { getOwner, onCleanup, runWithOwner } from 'solid-js';
import { query } from '@solidjs/router';
import { apiOrigin } from './config';
import { logWarn } from './native';

export const SERVER_ERROR_TEXT = '服务器错误';
export const NETWORK_ERROR_TEXT = '无法连接到服务器';
export const NETWORK_ERROR_ID = 'network-error';

export class ServerError {
  constructor(
    readonly id: string,
    readonly message: string,
  ) {}
  toString() {
    return `{ id: '${this.id}', message: '${this.message}' }`;
  }
}

export class PlainError {
  constructor(readonly message: string) {}
  toString() {
    return this.message;
  }
}

export class NetworkError {
  readonly id = NETWORK_ERROR_ID;
  readonly message = NETWORK_ERROR_TEXT;
  constructor(
    readonly error: unknown,
    readonly response?: Response,
  ) {}
  toString() {
    return `{ id: '${this.id}', message: '${this.message}', error: '${String(this.error)}' }`;
  }
}

export type ApiError = ServerError | PlainError | NetworkError;

export interface ApiResult<T = unknown> {
  ok: boolean;
  response?: Response;
  json?: T;
  error?: ApiError;
}

export interface RequestOptions {
  method?: string;
  credentials?: RequestCredentials;
  body?: URLSearchParams | string;
  headers?: Record<string, string>;
}

export function apiUrl(path: string) {
  return `${apiOrigin}/${path}`;
}

export async function normaliseErrorResponse(response: Response): Promise<ApiError> {
  if (response.headers.get('content-type') !== 'application/json') {
    const text = await response.text();
    return new PlainError(text || SERVER_ERROR_TEXT);
  }
  const value: unknown = JSON.parse(await response.text());
  if (value !== null && typeof value === 'object') {
    const { id, message } = value as { id?: unknown; message?: unknown };
    if (typeof id === 'string' && typeof message === 'string') {
      return new ServerError(id, message || SERVER_ERROR_TEXT);
    }
  }
  return new PlainError(String(value));
}

async function request<T>(path: string, options: RequestOptions, wantJson: boolean): Promise<ApiResult<T>> {
  let response: Response | undefined;
  try {
    response = await fetch(apiUrl(path), {
      ...options,
      method: options.method ?? 'POST',
      credentials: options.credentials ?? 'include',
    });
    if (response.status >= 200 && response.status <= 299) {
      if (!wantJson) return { ok: true, response };
      return { ok: true, response, json: JSON.parse(await response.text()) as T };
    }
    return { ok: false, response, error: await normaliseErrorResponse(response) };
  } catch (e) {
    return { ok: false, response, error: new NetworkError(e, response) };
  }
}

export const apiRequest = (path: string, options: RequestOptions = {}) => request<never>(path, options, false);

export const apiRequestJson = <T = unknown>(path: string, options: RequestOptions = {}) => request<T>(path, options, true);

export function formBody(fields: [string, string][]) {
  return new URLSearchParams(fields);
}

export function jsonOptions(value: unknown): RequestOptions {
  return { body: JSON.stringify(value), headers: { 'Content-Type': 'application/json' } };
}

const RETRYABLE_STATUSES = new Set([0, 500, 502, 503, 504]);

export function isRetryable(result: ApiResult): boolean {
  if (result.ok) return false;
  if (result.error instanceof NetworkError) return true;
  return RETRYABLE_STATUSES.has(result.response?.status ?? 0);
}

// Delay before retry number n (0-based): within [r/2, 3r/2) of the base r.
export function backoffDelay(n: number, random: () => number = Math.random): number {
  const r = Math.min(300 * 2 ** Math.min(n, 10), 10000);
  const j = random() * 2 - 1;
  return Math.floor(r + r * 0.5 * j);
}

export async function retryWithBackoff<T>(
  attempt: () => Promise<ApiResult<T>>,
  name = 'Fetch API',
): Promise<ApiResult<T>> {
  let removed = false;
  let wake: (() => void) | undefined;
  const owner = getOwner();
  if (owner) {
    runWithOwner(owner, () =>
      onCleanup(() => {
        removed = true;
        wake?.();
      }),
    );
  }
  for (let n = 0; ; n++) {
    const result = await attempt();
    if (result.ok || !isRetryable(result)) return result;
    const d = backoffDelay(n);
    void logWarn(`${name} failed with ${String(result.error)}, retrying in ${d} ms`);
    if (removed) return result;
    await new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, d);
      wake = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    wake = undefined;
    if (removed) return result;
  }
}

export interface UserData {
  name: string;
}

export const userData = query(() => apiRequestJson<UserData>('user-data', { method: 'GET' }), 'userData');

export function updateUserData(data: UserData) {
  const set = query.set as (key: string, value: unknown) => void;
  set(userData.key, Promise.resolve({ ok: true, json: data } satisfies ApiResult<UserData>));
}
