import { createSignal, For, onMount, Show } from 'solid-js';
import { action, useSearchParams, useSubmission } from '@solidjs/router';
import { apiRequestJson, formBody } from '../api';
import { logError } from '../native';
import { focusOnTypeAnywhere, navigateWithTransition } from '../ui/behaviours';
import { ArrowLeftIcon } from '../ui/icons';
import { FormSubmissionError, IconTextButton, TopProgressBar } from '../ui/kit';
import type { Outcome } from './Login';

const CODE_LENGTH = 6;

export default function VerificationPage() {
  const [params] = useSearchParams<{ email?: string }>();
  const email = () => String(params.email ?? '');
  const [code, setCode] = createSignal('');
  const [focused, setFocused] = createSignal(false);
  const toChooseName = navigateWithTransition();
  const back = navigateWithTransition('slide-to-right');
  let form!: HTMLFormElement;
  let input!: HTMLInputElement;

  const submit = action(async (data: FormData): Promise<Outcome | undefined> => {
    const value = data.get('verification_code');
    if (typeof value !== 'string' || value.length < CODE_LENGTH) return undefined;
    const r = await apiRequestJson<{ user_name: string }>('verify', {
      body: formBody([['verification_code', value], ['email', email()]]),
    });
    if (r.ok) {
      void toChooseName(`/choose-user-name?currentName=${encodeURIComponent(r.json!.user_name)}`);
      return { ok: true };
    }
    void logError(`Failed to submit verification code: ${String(r.error)}`);
    return { ok: false, error: r.error!.message };
  }, 'verify');
  const submission = useSubmission(submit);
  const pending = () => !!submission.pending;
  const failure = () => {
    const r = submission.result as Outcome | undefined;
    return r && !r.ok ? r.error : undefined;
  };

  const onInput = () => {
    const value = input.value;
    if (!/^\d*$/.test(value)) {
      // A letter typed or pasted is refused whole.
      input.value = code();
      return;
    }
    const next = value.slice(0, CODE_LENGTH);
    const previous = code();
    setCode(next);
    if (next.length === CODE_LENGTH && previous !== next) form.requestSubmit();
  };

  onMount(() => input.focus());
  focusOnTypeAnywhere(() => input.focus());

  const activeSlot = () => (focused() ? Math.min(code().length, CODE_LENGTH - 1) : -1);

  return (
    <form ref={form} class="verification-code-page" action={submit} method="post">
      <h1>验证</h1>
      <p class="hint">我们向您提供的邮件 {email()} 发送了一个验证码，请在下方输入</p>
      <div class="otp-container">
        <input
          ref={input}
          class="otp-input"
          name="verification_code"
          inputmode="numeric"
          autocomplete="one-time-code"
          pattern="^\d+$"
          maxLength={CODE_LENGTH}
          disabled={pending()}
          onInput={onInput}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          aria-label="验证码"
        />
        <div class="otp-slot-container" classList={{ disabled: pending() }}>
          <For each={Array.from({ length: CODE_LENGTH }, (_, i) => i)}>
            {(i) => (
              <div class="otp-slot" classList={{ 'is-active': activeSlot() === i }}>
                {code()[i] ?? ''}
                <Show when={activeSlot() === i && code()[i] === undefined}>
                  <div class="fake-caret" />
                </Show>
              </div>
            )}
          </For>
        </div>
      </div>
      <Show when={failure()}>{(e) => <FormSubmissionError error={e()} />}</Show>
      <IconTextButton type="button" class="back-button" onClick={() => void back('/login')}>
        <ArrowLeftIcon />
        返回
      </IconTextButton>
      <Show when={pending()}>
        <TopProgressBar />
      </Show>
    </form>
  );
}
