// A small W3C WebDriver client over fetch, enough to drive the desktop app
// through WebKitWebDriver: sessions, elements, keys, scripts, screenshots.
import { writeFileSync } from 'node:fs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// Errors that a moment later may not happen any more.
const RETRIED = new Set(['element not interactable', 'element click intercepted', 'stale element reference']);
export const KEY = { Escape: '\uE00C', Backspace: '\uE003', Enter: '\uE007' };

export class WebDriverError extends Error {
  constructor(what, status, value) {
    super(`${what}: ${value?.error ?? status}${value?.message ? `: ${value.message}` : ''}`);
    this.code = value?.error;
  }
}

async function call(base, method, path, body) {
  const res = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(120_000),
  });
  const text = await res.text();
  let parsed;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError(`${method} ${path}`, res.status, { message: text.slice(0, 200) });
  }
  if (!res.ok) throw new WebDriverError(`${method} ${path}`, res.status, parsed.value);
  return parsed.value;
}

// Polls `probe` until it returns a truthy value; the error names `what`.
export async function waitUntil(probe, what, timeoutMs = 20_000, intervalMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? ` (${last.message})` : ''}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// Waits until the driver at `base` answers its status and is ready for a session.
export function driverReady(base, timeoutMs) {
  return waitUntil(async () => (await call(base, 'GET', '/status'))?.ready !== false, `WebDriver at ${base}`, timeoutMs, 100);
}

export class Session {
  constructor(base, id, label) {
    this.base = base;
    this.id = id;
    this.label = label;
  }

  static async start(base, capabilities, label = base) {
    const value = await call(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, value.sessionId, label);
  }

  request(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Elements matching a CSS selector (or an XPath when it starts with "/"), as references.
  async findAll(selector) {
    const using = selector.startsWith('/') ? 'xpath' : 'css selector';
    const found = await this.request('POST', '/elements', { using, value: selector });
    return found.map((e) => e[ELEMENT]);
  }

  // The first visible element for `selector`, waited for.
  waitFor(selector, timeoutMs = 20_000) {
    return waitUntil(
      async () => {
        for (const el of await this.findAll(selector)) if (await this.request('GET', `/element/${el}/displayed`)) return el;
        return null;
      },
      `${this.label}: ${selector}`,
      timeoutMs,
    );
  }

  // Runs `act` on the element for `selector` once it is there and takes
  // input: during a page transition it may be covered or not yet in place.
  async #interact(selector, what, act, timeoutMs = 20_000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const el = await this.waitFor(selector, Math.max(end - Date.now(), 1));
      try {
        if (await this.request('GET', `/element/${el}/enabled`)) return await act(el);
      } catch (e) {
        if (!RETRIED.has(e.code)) throw e;
        if (Date.now() > end) throw new Error(`${this.label}: ${what} ${selector}: ${e.message}`);
      }
      if (Date.now() > end) throw new Error(`${this.label}: ${selector} never became enabled`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  click(selector, timeoutMs) {
    return this.#interact(selector, 'click', (el) => this.request('POST', `/element/${el}/click`, {}), timeoutMs);
  }

  type(selector, text, { clear = false } = {}) {
    return this.#interact(selector, 'type into', async (el) => {
      if (clear) await this.request('POST', `/element/${el}/clear`, {});
      await this.request('POST', `/element/${el}/value`, { text });
    });
  }

  async keys(text) {
    const actions = [...text].flatMap((value) => [
      { type: 'keyDown', value },
      { type: 'keyUp', value },
    ]);
    await this.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.request('DELETE', '/actions');
  }

  execute(script, args = []) {
    return this.request('POST', '/execute/sync', { script, args });
  }

  // Text contents of every element matching a CSS selector.
  texts(selector) {
    return this.execute('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());', [selector]);
  }

  // Waits until `selector`'s texts satisfy `check`; returns them.
  waitForTexts(selector, check, what, timeoutMs = 20_000) {
    return waitUntil(async () => {
      const t = await this.texts(selector);
      return check(t) ? t : null;
    }, `${this.label}: ${what}`, timeoutMs);
  }

  // The open dialog's text, or null.
  openDialogText() {
    return this.execute('const d = document.querySelector("dialog[open]"); return d ? d.textContent : null;');
  }

  async screenshot(file) {
    const png = await this.request('GET', '/screenshot');
    writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  async quit() {
    try {
      await this.request('DELETE', '');
    } catch {
      // the app may have ended already
    }
  }
}
