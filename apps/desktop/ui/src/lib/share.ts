// Calls made with the same key in the same tick share one request, so that the components that
// react to one event ask the back end once.
const inFlight = new Map<string, Promise<unknown>>();

export function shareRequest<T>(key: string, makeRequest: () => Promise<T>): Promise<T> {
  const running = inFlight.get(key);
  if (running) return running as Promise<T>;
  const request = makeRequest();
  inFlight.set(key, request);
  setTimeout(() => {
    if (inFlight.get(key) === request) inFlight.delete(key);
  }, 0);
  return request;
}
