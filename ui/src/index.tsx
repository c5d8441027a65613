import { render } from 'solid-js/web';
import { MemoryRouter, Navigate, Route, type RouteSectionProps } from '@solidjs/router';
import dayjs from 'dayjs';
import 'dayjs/locale/zh';
import relativeTime from 'dayjs/plugin/relativeTime';
import { checkLoggedInCookie, logError } from './native';
import LoginPage from './pages/Login';
import VerificationPage from './pages/Verification';
import ChooseNamePage from './pages/ChooseName';
import RoomSelectionPage from './pages/RoomSelection';
import InRoomPage from './pages/InRoom';
import { UpdateCheck } from './pages/Update';
import './styles.css';

export function describeFailure(value: unknown): string {
  if (value instanceof Error) return value.stack || value.message;
  return String(value);
}

function installGlobalErrorLogging() {
  const log = (value: unknown) => logError(describeFailure(value)).catch((e) => console.error(e));
  window.addEventListener('error', (e) => void log(e.error ?? e.message));
  window.addEventListener('unhandledrejection', (e) => void log(e.reason));
}

function installKeyBlocking() {
  document.addEventListener('keydown', (e) => {
    if (e.key === 'F5' || (e.key === 'r' && (e.ctrlKey || e.metaKey))) e.preventDefault();
  });
  document.addEventListener('contextmenu', (e) => e.preventDefault());
}

function RootLayout(props: RouteSectionProps) {
  return (
    <>
      <UpdateCheck />
      {props.children}
    </>
  );
}

async function start() {
  dayjs.extend(relativeTime);
  dayjs.locale('zh');
  installGlobalErrorLogging();
  installKeyBlocking();
  const loggedIn = await checkLoggedInCookie().catch((e) => {
    void Promise.reject(e);
    return false;
  });
  const startRoute = loggedIn ? '/room-selection' : '/login';
  render(
    () => (
      <MemoryRouter root={RootLayout}>
        <Route path="/" component={() => <Navigate href={startRoute} />} />
        <Route path="/login" component={LoginPage} />
        <Route path="/verification-code-page" component={VerificationPage} />
        <Route path="/choose-user-name" component={ChooseNamePage} />
        <Route path="/room-selection" component={RoomSelectionPage} />
        <Route path="/in-room/:id" component={InRoomPage} />
      </MemoryRouter>
    ),
    document.getElementById('root')!,
  );
}

void start();
