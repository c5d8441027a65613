import { batch, createSignal, onCleanup, onMount, Show } from 'solid-js';
import dayjs from 'dayjs';
import { checkForUpdate, closeResource, downloadAndInstall, logError, type Update } from '../native';
import { createOpenState } from '../ui/behaviours';
import { FormSubmissionError, ProgressBar, StandardDialog } from '../ui/kit';

function UpdateDialog(props: {
  update: Update;
  isOpen: boolean;
  setIsOpen: (v: boolean) => void;
  setIsCloseAnimationDone: (v: boolean) => void;
}) {
  const [installing, setInstalling] = createSignal(false);
  const [percent, setPercent] = createSignal<number>();
  const [error, setError] = createSignal<string>();
  let installButton!: HTMLButtonElement;

  // Read once: the props of a removed dialog must not be read again.
  const update = props.update;
  onCleanup(() => void closeResource(update.rid));
  onMount(() => installButton.focus());

  const install = async () => {
    setInstalling(true);
    setError(undefined);
    let total = 0;
    let received = 0;
    try {
      await downloadAndInstall(update, (e) => {
        if (e.event === 'Started') {
          if (e.data.contentLength) total = e.data.contentLength;
        } else if (e.event === 'Progress' && e.data.chunkLength) {
          received += e.data.chunkLength;
          // Without a known length the bar keeps running endlessly.
          if (total > 0) setPercent(Math.round((received / total) * 100));
        }
      });
    } catch (e) {
      void logError(`Error while downloading and installing new update: ${String(e)}`);
      setError(`下载并安装中遇到错误：${String(e)}`);
    } finally {
      setPercent(undefined);
      setInstalling(false);
    }
  };

  const date = update.date ? dayjs(update.date) : undefined;
  const released = date?.isValid() ? ` (${date.fromNow()})` : '';

  return (
    <StandardDialog
      class="update-dialog"
      kind="info"
      closedby="closerequest"
      isOpen={props.isOpen}
      setIsOpen={props.setIsOpen}
      setIsCloseAnimationDone={props.setIsCloseAnimationDone}
      title={`发现新版本 v${update.version}${released}`}
      message={update.body ?? ''}
      buttons={
        <>
          <button type="button" class="fill-button" ref={installButton} disabled={installing()} onClick={install}>
            下载并安装更新
          </button>
          <button
            type="button"
            class="icon-button icon-text-button"
            disabled={installing()}
            onClick={() => {
              props.setIsCloseAnimationDone(false);
              props.setIsOpen(false);
            }}
          >
            取消
          </button>
        </>
      }
    >
      <Show when={installing()}>
        <ProgressBar progressPercent={percent()} />
      </Show>
      <Show when={error()}>{(e) => <FormSubmissionError error={e()} />}</Show>
    </StandardDialog>
  );
}

export function UpdateCheck() {
  const [update, setUpdate] = createSignal<Update>();
  const [animationDone, setAnimationDone] = createSignal(true);
  const state = createOpenState();
  // The dialog stays mounted until it reports its closing animation done.
  const setIsOpen = (v: boolean) =>
    batch(() => {
      if (!v && state.isOpen()) setAnimationDone(false);
      state.setIsOpen(v);
    });

  onMount(async () => {
    try {
      const u = await checkForUpdate();
      if (u) {
        setUpdate(u);
        state.open();
      }
    } catch (e) {
      void logError(`Failed to check for update: ${String(e)}`);
    }
  });

  return (
    <Show when={update() && (state.isOpen() || !animationDone()) ? update() : undefined}>
      {(u) => (
        <UpdateDialog
          update={u()}
          isOpen={state.isOpen()}
          setIsOpen={setIsOpen}
          setIsCloseAnimationDone={setAnimationDone}
        />
      )}
    </Show>
  );
}
