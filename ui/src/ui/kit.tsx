import { createEffect, on, onCleanup, onMount, splitProps, type JSX, type ParentProps } from 'solid-js';
import { Portal } from 'solid-js/web';
import { minidenticon } from 'minidenticons';
import { onClickOutside, prefersReducedMotion } from './behaviours';
import { CHECK_ICON_URL, COPY_ICON_URL, ErrorIcon, InfoIcon } from './icons';

const cls = (...names: (string | false | undefined)[]) => names.filter(Boolean).join(' ');

export function TextInput(props: JSX.InputHTMLAttributes<HTMLInputElement>) {
  const [local, rest] = splitProps(props, ['class']);
  return <input {...rest} class={cls('text-input', local.class)} />;
}

export function CheckBox(props: JSX.InputHTMLAttributes<HTMLInputElement>) {
  const [local, rest] = splitProps(props, ['class']);
  return <input {...rest} type="checkbox" class={cls('check-box', local.class)} />;
}

export function Button(props: JSX.ButtonHTMLAttributes<HTMLButtonElement>) {
  return <button {...props} />;
}

export function IconTextButton(props: JSX.ButtonHTMLAttributes<HTMLButtonElement>) {
  const [local, rest] = splitProps(props, ['class']);
  return <Button {...rest} class={cls('icon-button', 'icon-text-button', local.class)} />;
}

export function FillButton(props: JSX.ButtonHTMLAttributes<HTMLButtonElement>) {
  const [local, rest] = splitProps(props, ['class']);
  return <Button {...rest} class={cls('fill-button', local.class)} />;
}

export function CopyButton(props: JSX.ButtonHTMLAttributes<HTMLButtonElement> & { copyContent: string }) {
  const [local, rest] = splitProps(props, ['class', 'copyContent', 'style']);
  let icon!: HTMLSpanElement;
  let button!: HTMLButtonElement;
  const onClick = async () => {
    await navigator.clipboard.writeText(local.copyContent);
    if (button.classList.contains('success')) return;
    button.classList.add('success');
    await Promise.all(icon.getAnimations().map((a) => a.finished.catch(() => {})));
    button.classList.remove('success');
  };
  return (
    <button
      type="button"
      {...rest}
      ref={button}
      class={cls('icon-button', 'copy-button', local.class)}
      style={{ '--copy-icon': COPY_ICON_URL, '--check-icon': CHECK_ICON_URL }}
      onClick={onClick}
    >
      <span class="icon" ref={icon} />
    </button>
  );
}

export function Popup(
  props: ParentProps<{
    isOpen: boolean;
    setIsOpen: (v: boolean) => void;
    considerInsideElement?: () => Element | undefined;
    class?: string;
  }>,
) {
  let el!: HTMLDivElement;
  onClickOutside(
    () => (props.considerInsideElement ? props.considerInsideElement() : el),
    () => props.isOpen && props.setIsOpen(false),
  );
  return (
    <div ref={el} class={cls('popup-container', props.class)} hidden={!props.isOpen}>
      {props.children}
    </div>
  );
}

export function Avatar(props: { name: string; class?: string; style?: JSX.CSSProperties }) {
  return <div class={cls('avatar', props.class)} style={props.style} innerHTML={minidenticon(props.name, 75, 65)} />;
}

export function ProgressBar(props: {
  inline?: boolean;
  withBackground?: boolean;
  progressPercent?: number;
  class?: string;
}) {
  return (
    <div
      role="progressbar"
      class={cls(
        'progress-bar',
        !props.inline && 'absolute',
        props.withBackground && 'with-background',
        props.progressPercent === undefined && 'infinite',
        props.class,
      )}
      style={props.progressPercent === undefined ? undefined : { '--progress': `${props.progressPercent}%` }}
    />
  );
}

export function TopProgressBar() {
  return (
    <Portal mount={document.body}>
      <ProgressBar class="top-progress-bar" />
    </Portal>
  );
}

export function FormSubmissionError(props: { error?: string }) {
  return <div class="form-submission-error">{props.error}</div>;
}

export type ClosedBy = 'any' | 'closerequest' | 'none';

export function Dialog(
  props: ParentProps<{
    isOpen: boolean;
    setIsOpen: (v: boolean) => void;
    setIsCloseAnimationDone?: (done: boolean) => void;
    closedby: ClosedBy;
    class?: string;
  }>,
) {
  let el!: HTMLDialogElement;
  let closingByUs = false;
  let reopen = false;
  const done = (v: boolean) => props.setIsCloseAnimationDone?.(v);
  const discrete = () => typeof CSS !== 'undefined' && CSS.supports('transition-behavior', 'allow-discrete');

  const closeElement = () => {
    closingByUs = true;
    el.close();
    closingByUs = false;
  };

  const openSteps = () => {
    if (!el.open) el.showModal();
    el.classList.remove('closed');
    props.setIsOpen(true);
    done(true);
  };

  const closeSteps = () => {
    el.classList.add('closed');
    if (!el.open) {
      props.setIsOpen(false);
      return;
    }
    if (prefersReducedMotion()) {
      closeElement();
      done(true);
    } else if (discrete()) {
      done(false);
      const onEnd = (e: TransitionEvent) => {
        if (e.target !== el || e.propertyName !== 'display') return;
        el.removeEventListener('transitionend', onEnd);
        done(true);
      };
      el.addEventListener('transitionend', onEnd);
      closeElement();
    } else {
      done(false);
      el.addEventListener(
        'transitionend',
        () => {
          closeElement();
          done(true);
        },
        { once: true },
      );
    }
    props.setIsOpen(false);
  };

  onMount(() => {
    createEffect(() => el.setAttribute('closedby', props.closedby));
    createEffect(on(() => props.isOpen, (open) => (open ? openSteps() : el.open && !el.classList.contains('closed') ? closeSteps() : undefined)));
  });

  const onCancel = (e: Event) => {
    if (props.closedby === 'none') {
      if (e.cancelable) e.preventDefault();
      else reopen = true;
      return;
    }
    e.preventDefault();
    props.setIsOpen(false);
  };

  const onClose = () => {
    if (closingByUs) return;
    if (reopen) {
      reopen = false;
      el.showModal();
      el.classList.remove('closed');
      return;
    }
    // Closed by the engine itself: there is no closing animation to wait for.
    el.classList.add('closed');
    props.setIsOpen(false);
    done(true);
  };

  let pressOnBox = false;
  const onPointerDown = (e: PointerEvent) => {
    pressOnBox = e.target === el;
  };
  const onPointerUp = (e: PointerEvent) => {
    const onBox = e.target === el || e.target === document.documentElement;
    if (pressOnBox && onBox && props.closedby === 'any') props.setIsOpen(false);
    pressOnBox = false;
  };
  document.addEventListener('pointerup', onPointerUp);
  onCleanup(() => document.removeEventListener('pointerup', onPointerUp));

  return (
    <dialog
      ref={el}
      class={cls('dialog', 'closed', props.class)}
      onCancel={onCancel}
      onClose={onClose}
      onPointerDown={onPointerDown}
    >
      {props.children}
    </dialog>
  );
}

export function StandardDialog(
  props: ParentProps<{
    isOpen: boolean;
    setIsOpen: (v: boolean) => void;
    setIsCloseAnimationDone?: (done: boolean) => void;
    closedby: ClosedBy;
    class?: string;
    kind?: 'info' | 'error';
    title: JSX.Element;
    message: JSX.Element;
    buttons: JSX.Element;
  }>,
) {
  const kind = () => props.kind ?? 'info';
  return (
    <Dialog
      isOpen={props.isOpen}
      setIsOpen={props.setIsOpen}
      setIsCloseAnimationDone={props.setIsCloseAnimationDone}
      closedby={props.closedby}
      class={cls('standard-dialog', props.class)}
    >
      <div class={cls('icon', kind())}>{kind() === 'error' ? <ErrorIcon /> : <InfoIcon />}</div>
      <h1>{props.title}</h1>
      <div class="message">{props.message}</div>
      <div class="buttons">{props.buttons}</div>
      {props.children}
    </Dialog>
  );
}
