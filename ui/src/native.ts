import { invoke, listen, openChannel, WINDOW_CLOSE_REQUESTED } from './bridge';
import { apiOrigin } from './config';

export type MacAddress = number[];

export interface VpnArgs {
  serverAddress: string;
  sessionId: number[];
  encryptionKey: number[];
  ipAddress: string;
  ipMask: string;
  speedLimitBitsPerSecond: number;
}

export const startTapAndGetMacAddress = () => invoke<MacAddress>('start_tap_and_get_mac_address');

export const connectVpn = (a: VpnArgs) =>
  invoke<null>('connect_vpn', {
    serverAddress: a.serverAddress,
    sessionId: a.sessionId,
    encryptionKey: a.encryptionKey,
    ipAddress: a.ipAddress,
    ipMask: a.ipMask,
    speedLimitBitsPerSecond: a.speedLimitBitsPerSecond,
  });

export const stopVpnService = () => invoke<null>('stop_vpn_service');

export const checkLoggedInCookie = () => invoke<boolean>('check_logged_in_cookie', { url: apiOrigin });

export const LogLevel = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 } as const;

// Picks frame `index` of a stack trace (V8 "at f (url:l:c)" or WebKit
// "f@url:l:c" lines) and writes it as "name@url:line:column".
export function locationFromStack(stack: string | undefined, index: number): string | undefined {
  if (!stack) return undefined;
  const frames: string[] = [];
  for (const raw of stack.split('\n')) {
    const line = raw.trim();
    let m = /^at (?:async )?(?:(.*?) \()?(.+):(\d+):(\d+)\)?$/.exec(line);
    if (m) {
      frames.push(`${m[1] || '<anonymous>'}@${m[2]}:${m[3]}:${m[4]}`);
      continue;
    }
    m = /^(?:(.*)@)?(.+):(\d+):(\d+)$/.exec(line);
    if (m && !line.startsWith('at ')) frames.push(`${m[1] || '<anonymous>'}@${m[2]}:${m[3]}:${m[4]}`);
  }
  return frames[index];
}

function record(level: number, message: string, location: string | undefined) {
  const args: Record<string, unknown> = { level, message };
  if (location !== undefined) args.location = location;
  return invoke<null>('plugin:log|log', args);
}

export function logError(message: string): Promise<null> {
  return record(LogLevel.Error, message, locationFromStack(new Error().stack, 1));
}

export function logWarn(message: string): Promise<null> {
  return record(LogLevel.Warn, message, locationFromStack(new Error().stack, 1));
}

export const onPingFailed = (handler: () => void) => listen('pingfailed', () => handler());

export const onWindowCloseRequested = (handler: () => void) => listen(WINDOW_CLOSE_REQUESTED, () => handler());

export const hideWindow = () => invoke<null>('plugin:window|hide', { label: 'main' });
export const destroyWindow = () => invoke<null>('plugin:window|destroy', { label: 'main' });
export const requestUserAttention = () =>
  invoke<null>('plugin:window|request_user_attention', { label: 'main', value: 'Informational' });

export interface Update {
  rid: number;
  version: string;
  date?: string;
  body?: string;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const checkForUpdate = () => invoke<Update | null>('plugin:updater|check', {});

export async function downloadAndInstall(update: Update, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const channel = openChannel((m) => onEvent(m as DownloadEvent));
  try {
    await invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel.id });
  } finally {
    channel.close();
  }
}

export const closeResource = (rid: number) => invoke<null>('plugin:resources|close', { rid });
