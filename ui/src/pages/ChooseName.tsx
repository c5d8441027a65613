import { Show } from 'solid-js';
import { action, useSearchParams, useSubmission } from '@solidjs/router';
import { apiRequest, formBody } from '../api';
import { logError } from '../native';
import { navigateWithTransition } from '../ui/behaviours';
import { FillButton, FormSubmissionError, TextInput, TopProgressBar } from '../ui/kit';
import type { Outcome } from './Login';

export default function ChooseNamePage() {
  const [params] = useSearchParams<{ currentName?: string }>();
  const currentName = () => String(params.currentName ?? '');
  const toRooms = navigateWithTransition('go-in');

  const submit = action(async (data: FormData): Promise<Outcome> => {
    const name = String(data.get('user_name') ?? '');
    if (name.trim() === currentName()) {
      void toRooms('/room-selection');
      return { ok: true };
    }
    const r = await apiRequest('change-user-name', { body: formBody([['user_name', name]]) });
    if (r.ok) {
      void toRooms('/room-selection');
      return { ok: true };
    }
    void logError(`Failed to change user name: ${String(r.error)}`);
    return { ok: false, error: r.error!.message };
  }, 'choose-user-name');
  const submission = useSubmission(submit);
  const pending = () => !!submission.pending;
  const failure = () => {
    const r = submission.result as Outcome | undefined;
    return r && !r.ok ? r.error : undefined;
  };

  return (
    <form class="choose-user-name" action={submit} method="post">
      <h1>选择一个名字</h1>
      <label for="choose-user-name">你希望别人以什么名字看到你？</label>
      <fieldset class="row" disabled={pending()}>
        <TextInput id="choose-user-name" name="user_name" value={currentName()} required maxLength={24} />
        <FillButton type="submit">确认</FillButton>
      </fieldset>
      <Show when={failure()}>{(e) => <FormSubmissionError error={e()} />}</Show>
      <Show when={pending()}>
        <TopProgressBar />
      </Show>
    </form>
  );
}
