import { createEffect, createSignal, For, on, onCleanup, onMount, Show } from 'solid-js';
import { action, useLocation, useParams, useSubmission } from '@solidjs/router';
import { apiRequest, jsonOptions } from '../api';
import {
  destroyWindow,
  hideWindow,
  logError,
  logWarn,
  onPingFailed,
  onWindowCloseRequested,
  requestUserAttention,
  stopVpnService,
} from '../native';
import {
  applyRoomText,
  groupRoomId,
  latencyClass,
  ReconnectingSocket,
  roomSocketUrl,
  type Member,
  type RoomState,
} from '../room';
import { createOpenState, navigateWithTransition } from '../ui/behaviours';
import { CrownIcon, HangUpIcon } from '../ui/icons';
import { Avatar, Button, CopyButton, FillButton, FormSubmissionError, Popup, StandardDialog, TopProgressBar } from '../ui/kit';
import type { Outcome } from './Login';

export const TUTORIAL_KEY = 'in-room-tutorial-shown';

interface LeaveDialogContent {
  title: string;
  description: string;
  kind: 'info' | 'error';
}

const CONNECTION_LOST: LeaveDialogContent = {
  title: '已失去与服务器的连接',
  description: '暂时无法连接到服务器',
  kind: 'error',
};
const DISSOLVED: LeaveDialogContent = { title: '房间已解散', description: '房主离开了房间', kind: 'info' };

// Resolves the listener's removal once subscribing has finished.
function subscribe(start: () => Promise<() => Promise<void>>) {
  let removed = false;
  let unlisten: (() => Promise<void>) | undefined;
  void start().then((u) => {
    if (removed) void u();
    else unlisten = u;
  });
  onCleanup(() => {
    removed = true;
    if (unlisten) void unlisten();
  });
}

export default function InRoomPage() {
  const params = useParams<{ id: string }>();
  const location = useLocation<RoomState>();
  const room = location.state as RoomState;
  const [members, setMembers] = createSignal<Member[]>(room?.users ?? []);
  const [content, setContent] = createSignal<LeaveDialogContent>(CONNECTION_LOST);
  const dialog = createOpenState();
  const hint = createOpenState();
  const goHome = navigateWithTransition('go-out');
  const navigateBackHome = () => goHome('/room-selection');
  let socket: ReconnectingSocket | undefined;

  async function leaveRoom(dissolved: boolean) {
    socket?.close();
    if (!dissolved) {
      const r = await apiRequest('leave-room', jsonOptions({ session_id: room.sessionId }));
      if (!r.ok) void logError(`Failed to signal server about to leave, continue anyways: ${String(r.error)}`);
    }
    await stopVpnService();
  }

  const onMessage = (data: unknown) => {
    const text = String(data);
    const effect = applyRoomText(members(), text);
    if (effect.ignored) {
      void logWarn(`Ignored room message (${effect.ignored}): ${text.length > 300 ? `${text.slice(0, 300)}…` : text}`);
      return;
    }
    setMembers(effect.members);
    if (effect.dissolved) {
      setContent(DISSOLVED);
      dialog.open();
      void leaveRoom(true);
    }
  };

  createEffect(on(dialog.isOpen, (open) => open && void requestUserAttention()));

  subscribe(() =>
    onPingFailed(() => {
      dialog.open();
      void leaveRoom(false);
    }),
  );
  subscribe(() =>
    onWindowCloseRequested(() => {
      void (async () => {
        await hideWindow();
        try {
          await leaveRoom(false);
        } finally {
          await destroyWindow();
        }
      })();
    }),
  );

  onMount(() => {
    socket = new ReconnectingSocket(roomSocketUrl(room.sessionId), onMessage);
    if (room.isOwner && !localStorage.getItem(TUTORIAL_KEY)) {
      localStorage.setItem(TUTORIAL_KEY, 'true');
      hint.open();
    }
  });
  onCleanup(() => socket?.close());

  const leave = action(async (): Promise<Outcome> => {
    try {
      await leaveRoom(false);
    } catch (e) {
      return { ok: false, error: String(e) };
    }
    void navigateBackHome();
    return { ok: true };
  }, 'leave-room');
  const submission = useSubmission(leave);
  const leaving = () => !!submission.pending;
  const failure = () => {
    const r = submission.result as Outcome | undefined;
    return r && !r.ok ? r.error : undefined;
  };

  let heading!: HTMLHeadingElement;

  return (
    <div class="in-room">
      <h1 class="room-heading" ref={heading}>
        <span class="room-id">
          <For each={groupRoomId(params.id)}>{(g) => <span>{g}</span>}</For>
        </span>
        <CopyButton title="复制房间号" copyContent={params.id} />
        <Popup class="room-id-tutorial" isOpen={hint.isOpen()} setIsOpen={hint.setIsOpen}>
          分享房间号给想要联机的朋友，让他们粘贴进 Quarro LAN 点击加入即可
        </Popup>
      </h1>
      <div class="member-section">
        <div class="member-count">
          {members().length}/{room?.maxUsers}
        </div>
        <ul class="member-list">
          <For each={members()}>
            {(m, i) => (
              <li class="person-item">
                <Avatar name={m.user_name} />
                <div class="person-text">
                  <div class="person-name-row">
                    <span class="person-name" title={m.user_name}>
                      {m.user_name}
                    </span>
                    <Show when={i() === 0}>
                      <span class="owner-icon" title="房主">
                        <CrownIcon />
                      </span>
                    </Show>
                  </div>
                  <div class="person-ip">{m.ip_address}</div>
                </div>
                <span class={['ping', latencyClass(m.latency_ms)].filter(Boolean).join(' ')}>
                  {m.latency_ms === undefined || m.latency_ms === null ? '-' : `${m.latency_ms} ms`}
                </span>
              </li>
            )}
          </For>
        </ul>
      </div>
      <form class="leave-button-container" action={leave} method="post">
        <FillButton type="submit" class="leave-button" disabled={leaving()}>
          <HangUpIcon />
          {room?.isOwner ? '解散房间' : '离开房间'}
        </FillButton>
        <Show when={failure()}>{(e) => <FormSubmissionError error={e()} />}</Show>
        <Show when={leaving()}>
          <TopProgressBar />
        </Show>
      </form>
      <StandardDialog
        isOpen={dialog.isOpen()}
        setIsOpen={dialog.setIsOpen}
        closedby="none"
        kind={content().kind}
        title={content().title}
        message={content().description}
        buttons={
          <Button type="button" class="back-home" onClick={() => void navigateBackHome()}>
            返回主页
          </Button>
        }
      />
    </div>
  );
}
