// A request counter per list: only the answer of the newest request is applied, so a slow older
// answer never overwrites a newer one.
export interface RequestCounter {
  /** Starts a request and returns its ticket. */
  next(): number;
  /** True while no request started after the one with this ticket. */
  isLatest(ticket: number): boolean;
}

export function requestCounter(): RequestCounter {
  let latest = 0;
  return {
    next: () => ++latest,
    isLatest: (ticket) => ticket === latest,
  };
}
