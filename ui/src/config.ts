// Host name of the API server (no scheme, no path), fixed at build time.
export const apiHost: string = import.meta.env.VITE_API_HOST || 'api.quarro-lan.example';

export const apiOrigin = `https://${apiHost}`;
