import { createSignal, onCleanup, Show, untrack } from 'solid-js';
import { action, useSubmission } from '@solidjs/router';
import { apiRequest, apiRequestJson, formBody, jsonOptions, retryWithBackoff, updateUserData, userData } from '../api';
import { connectVpn, logError, startTapAndGetMacAddress } from '../native';
import type { RoomAnswer, RoomState } from '../room';
import { createOpenState, focusOnTypeAnywhere, navigateWithTransition } from '../ui/behaviours';
import { KeyboardIcon, WifiIcon } from '../ui/icons';
import {
  Avatar,
  FillButton,
  FormSubmissionError,
  IconTextButton,
  Popup,
  ProgressBar,
  TextInput,
  TopProgressBar,
} from '../ui/kit';
import type { Outcome } from './Login';

function UserCorner() {
  const [name, setName] = createSignal<string>();
  const [showSkeleton, setShowSkeleton] = createSignal(false);
  const [draft, setDraft] = createSignal('');
  const menu = createOpenState();
  let container!: HTMLDivElement;

  const timer = setTimeout(() => setShowSkeleton(true), 500);
  onCleanup(() => clearTimeout(timer));

  void (async () => {
    const r = await retryWithBackoff(() => untrack(() => userData()), 'getUserDataQuery');
    if (r.ok && r.json) {
      setName(r.json.name);
      return;
    }
    void logError(`Failed to load user data: ${String(r.error)}`);
    // Reaches the global error logging as an unhandled rejection.
    throw r.error;
  })();

  const toggleMenu = () => {
    setDraft(name() ?? '');
    menu.setIsOpen(!menu.isOpen());
  };
  const setMenuOpen = (v: boolean) => {
    setDraft(name() ?? '');
    menu.setIsOpen(v);
  };

  const change = action(async (data: FormData): Promise<Outcome> => {
    const value = String(data.get('user_name') ?? '');
    const r = await apiRequest('change-user-name', { body: formBody([['user_name', value]]) });
    if (r.ok) {
      updateUserData({ name: value });
      setName(value);
      return { ok: true };
    }
    void logError(`Failed to change user name: ${String(r.error)}`);
    return { ok: false, error: r.error!.message };
  }, 'menu-change-user-name');
  const submission = useSubmission(change);
  const changing = () => !!submission.pending;
  const failure = () => {
    const r = submission.result as Outcome | undefined;
    return r && !r.ok ? r.error : undefined;
  };

  return (
    <div class="user-container" ref={container}>
      <Show
        when={name()}
        fallback={
          <Show when={showSkeleton()}>
            <div class="user-skeleton">
              <div class="skeleton-text" />
              <div class="avatar skeleton" />
            </div>
          </Show>
        }
      >
        {(n) => (
          <IconTextButton type="button" class="user" onClick={toggleMenu}>
            <span class="user-name">{n()}</span>
            <Avatar name={n()} />
          </IconTextButton>
        )}
      </Show>
      <Popup class="user-popup" isOpen={menu.isOpen()} setIsOpen={setMenuOpen} considerInsideElement={() => container}>
        <Show when={changing()}>
          <ProgressBar />
        </Show>
        <Avatar name={draft()} class="menu-avatar" />
        <form class="change-user-name" action={change} method="post">
          <TextInput
            name="user_name"
            required
            maxLength={24}
            autocomplete="off"
            value={draft()}
            onInput={(e) => setDraft(e.currentTarget.value)}
          />
          <IconTextButton type="submit" disabled={changing() || draft() === name()}>
            保存
          </IconTextButton>
        </form>
        <Show when={failure()}>{(e) => <FormSubmissionError error={e()} />}</Show>
      </Popup>
    </div>
  );
}

export default function RoomSelectionPage() {
  const [roomField, setRoomField] = createSignal('');
  const toRoom = navigateWithTransition('go-in');
  const toLogin = navigateWithTransition('go-out');
  let field!: HTMLInputElement;

  const enter = action(async (data: FormData): Promise<Outcome> => {
    const roomId = data.get('room_id');
    let mac: number[];
    try {
      mac = await startTapAndGetMacAddress();
    } catch (e) {
      void logError(`Failed to start TAP and get MAC address: ${String(e)}`);
      return { ok: false, error: '启动网络设备失败' };
    }
    const r =
      typeof roomId === 'string'
        ? await apiRequestJson<RoomAnswer>('join-room', jsonOptions({ mac_address: mac, room_id: roomId }))
        : await apiRequestJson<RoomAnswer>('create-room', jsonOptions({ mac_address: mac }));
    if (!r.ok) {
      if (r.response?.status === 401) {
        void toLogin('/login');
      } else {
        void logError(`Unexpected error from server: ${String(r.error)}`);
      }
      return { ok: false, error: r.error!.message };
    }
    const room = r.json!;
    try {
      await connectVpn({
        serverAddress: room.server_address,
        sessionId: room.session_id,
        encryptionKey: room.encryption_key,
        ipAddress: room.ip_address,
        ipMask: room.ip_mask,
        speedLimitBitsPerSecond: room.speed_limit_bits_per_second,
      });
    } catch (e) {
      void logError(`Failed to connect to VPN: ${String(e)}`);
      return { ok: false, error: '无法启动网络设备并连接到服务器' };
    }
    const state: RoomState = {
      users: room.users,
      sessionId: room.session_id,
      maxUsers: room.max_users,
      isOwner: typeof roomId !== 'string',
    };
    void toRoom(`/in-room/${room.room_id}`, { state });
    return { ok: true };
  }, 'enter-room');
  const submission = useSubmission(enter);
  const pending = () => !!submission.pending;
  const failure = () => {
    const r = submission.result as Outcome | undefined;
    return r && !r.ok ? r.error : undefined;
  };

  focusOnTypeAnywhere(() => field.focus());

  return (
    <div class="room-selection">
      <UserCorner />
      <h1>开始顺畅联机吧！</h1>
      <p class="description">
        创建一个新房间，
        <br />
        或者输入朋友发给你的链接或代码来加入他们的房间
      </p>
      <div class="controls">
        <form action={enter} method="post" class="create-room">
          <FillButton type="submit" disabled={pending()}>
            <WifiIcon />
            创建房间
          </FillButton>
        </form>
        <form action={enter} method="post" class="join-room">
          <div class="room-field">
            <KeyboardIcon class="svg-icon field-icon" />
            <TextInput
              ref={field}
              name="room_id"
              placeholder="输入房间码或链接"
              aria-label="房间码或链接"
              autocomplete="off"
              onInput={(e) => setRoomField(e.currentTarget.value)}
            />
          </div>
          <IconTextButton type="submit" disabled={pending() || roomField() === ''}>
            加入
          </IconTextButton>
        </form>
      </div>
      <Show when={failure()}>{(e) => <FormSubmissionError error={e()} />}</Show>
      <Show when={pending()}>
        <TopProgressBar />
      </Show>
    </div>
  );
}
