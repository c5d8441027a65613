// The router reads the browser history when it loads; these tests run without
// a DOM, so give it the little it touches.
const fakeHistory = {
  state: null as unknown,
  length: 1,
  replaceState(state: unknown) {
    fakeHistory.state = state;
  },
};
if (typeof globalThis.window === 'undefined') {
  Object.assign(globalThis, { window: { history: fakeHistory } });
}
