import { createSignal, Show } from 'solid-js';
import { action, useSubmission } from '@solidjs/router';
import { apiRequest, formBody, ServerError } from '../api';
import { logError } from '../native';
import { navigateWithTransition } from '../ui/behaviours';
import { CheckBox, FillButton, FormSubmissionError, IconTextButton, TextInput, TopProgressBar } from '../ui/kit';

type Mode = 'signup' | 'login';

export type Outcome = { ok: true } | { ok: false; error: string };

export const PASSWORD_PATTERN = '^[a-zA-Z\\d@$!%*#?&+-_]*$';

export default function LoginPage() {
  const [mode, setMode] = createSignal<Mode>('signup');
  const [showPassword, setShowPassword] = createSignal(false);
  const toVerification = navigateWithTransition();
  const toRooms = navigateWithTransition('go-in');

  const submit = action(async (data: FormData): Promise<Outcome> => {
    const email = data.get('email');
    const password = data.get('password');
    if (typeof email !== 'string' || !email || typeof password !== 'string' || !password) {
      return { ok: false, error: 'No email or password' };
    }
    const m = mode();
    const r = await apiRequest(m, { body: formBody([['email', email], ['password', password]]) });
    const codeSent = m === 'signup' && r.error instanceof ServerError && r.error.id === 'VerificationCodeSent';
    if (r.ok || codeSent) {
      if (m === 'signup') void toVerification(`/verification-code-page?email=${encodeURIComponent(email)}`);
      else void toRooms('/room-selection');
      return { ok: true };
    }
    void logError(`Failed to ${m}: ${String(r.error)}`);
    return { ok: false, error: r.error!.message };
  }, 'account');
  const submission = useSubmission(submit);
  const pending = () => !!submission.pending;
  const failure = () => {
    const r = submission.result as Outcome | undefined;
    return r && !r.ok ? r.error : undefined;
  };

  return (
    <div class="login-page">
      <form class="login-form" action={submit} method="post">
        <fieldset class="login-form-inner" disabled={pending()}>
          <h1>{mode() === 'signup' ? '注册' : '登录'}</h1>
          <div class="field">
            <label for="email">邮箱</label>
            <TextInput type="email" name="email" id="email" autocomplete="email" required />
          </div>
          <div class="field">
            <label for="password">密码</label>
            <TextInput
              type={showPassword() ? 'text' : 'password'}
              name="password"
              id="password"
              required
              minLength={6}
              maxLength={24}
              placeholder="至少 6 位的字母数字符号组合"
              pattern={PASSWORD_PATTERN}
              autocomplete={mode() === 'signup' ? 'new-password' : 'current-password'}
            />
            <div class="show-password">
              <CheckBox
                name="show-password"
                id="show-password"
                form=""
                checked={showPassword()}
                onChange={(e) => setShowPassword(e.currentTarget.checked)}
              />
              <label for="show-password">显示密码</label>
            </div>
          </div>
          <FillButton type="submit">{mode() === 'signup' ? '注册' : '登录'}</FillButton>
          <Show when={failure()}>{(e) => <FormSubmissionError error={e()} />}</Show>
          <div class="mode-switch">
            {mode() === 'signup' ? '已经有账号了？' : '还没有账号？'}
            <IconTextButton type="button" onClick={() => setMode(mode() === 'signup' ? 'login' : 'signup')}>
              {mode() === 'signup' ? '登录' : '注册'}
            </IconTextButton>
          </div>
        </fieldset>
      </form>
      <div class="login-panel">
        <h2>{mode() === 'signup' ? '创建一个账号' : '欢迎回来'}</h2>
      </div>
      <Show when={pending()}>
        <TopProgressBar />
      </Show>
    </div>
  );
}
