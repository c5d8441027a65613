import type { JSX } from 'solid-js';

const svg = (path: JSX.Element, viewBox = '0 0 24 24') => (props: JSX.SvgSVGAttributes<SVGSVGElement>) => (
  <svg class="svg-icon" viewBox={viewBox} width="1em" height="1em" fill="currentColor" aria-hidden="true" {...props}>
    {path}
  </svg>
);

export const WifiIcon = svg(
  <path d="M12 18.5a1.75 1.75 0 1 1 0 3.5 1.75 1.75 0 0 1 0-3.5Zm0-5c2.05 0 3.93.83 5.3 2.2l-1.42 1.42A5.48 5.48 0 0 0 12 15.5c-1.52 0-2.9.62-3.88 1.62L6.7 15.7A7.46 7.46 0 0 1 12 13.5Zm0-5c3.43 0 6.54 1.39 8.8 3.64l-1.41 1.42A10.45 10.45 0 0 0 12 10.5c-2.9 0-5.52 1.17-7.4 3.06l-1.41-1.42A12.44 12.44 0 0 1 12 8.5Zm0-5c4.8 0 9.15 1.95 12.3 5.1l-1.41 1.41A15.43 15.43 0 0 0 12 5.5C7.74 5.5 3.88 7.23 1.1 10.01L-.3 8.6A17.42 17.42 0 0 1 12 3.5Z" />,
  '-1 0 26 24',
);

export const KeyboardIcon = svg(
  <path d="M3 5h18a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2Zm0 2v10h18V7H3Zm2 2h2v2H5V9Zm4 0h2v2H9V9Zm4 0h2v2h-2V9Zm4 0h2v2h-2V9ZM5 13h2v2H5v-2Zm4 0h6v2H9v-2Zm8 0h2v2h-2v-2Z" />,
);

export const ArrowLeftIcon = svg(<path d="M10.7 5.3 4 12l6.7 6.7 1.4-1.4L7.83 13H20v-2H7.83l4.28-4.3-1.42-1.4Z" />);

export const CrownIcon = svg(<path d="m2 7 5 4 5-7 5 7 5-4-2 12H4L2 7Zm3 14h14v2H5v-2Z" />);

export const HangUpIcon = svg(
  <path d="M12 9c-3.2 0-6.13.98-8.56 2.64-.62.43-.83 1.25-.5 1.92l1.2 2.4c.33.66 1.1.97 1.8.7l2.6-1a1.5 1.5 0 0 0 .94-1.4v-1.74A12.6 12.6 0 0 1 12 12c.87 0 1.72.09 2.52.26v1.74c0 .62.38 1.17.94 1.4l2.6 1c.7.27 1.47-.04 1.8-.7l1.2-2.4c.33-.67.12-1.49-.5-1.92A15.13 15.13 0 0 0 12 9Z" />,
);

export const InfoIcon = svg(
  <path d="M12 2a10 10 0 1 1 0 20 10 10 0 0 1 0-20Zm0 2a8 8 0 1 0 0 16 8 8 0 0 0 0-16Zm-1 7h2v6h-2v-6Zm0-4h2v2h-2V7Z" />,
);

export const ErrorIcon = svg(
  <path d="M12 2a10 10 0 1 1 0 20 10 10 0 0 1 0-20Zm0 2a8 8 0 1 0 0 16 8 8 0 0 0 0-16Zm-1 3h2v7h-2V7Zm0 9h2v2h-2v-2Z" />,
);

const dataSvg = (path: string) =>
  `url("data:image/svg+xml,${encodeURIComponent(`<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'><path d='${path}'/></svg>`)}")`;

export const COPY_ICON_URL = dataSvg(
  'M8 3h11a2 2 0 0 1 2 2v11h-2V5H8V3ZM5 7h10a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V9a2 2 0 0 1 2-2Zm0 2v10h10V9H5Z',
);

export const CHECK_ICON_URL = dataSvg('M9 16.2 4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4L9 16.2Z');
