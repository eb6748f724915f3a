// The status loop of a shown run: ask at once, then again 1000 ms after each answer or failure
// until the run is final. Polls never overlap, because the next one is only timed once the
// previous one has ended; a stopped loop drops the answer still under way.
import type { RunView } from "../bindings";
import { isFinalState } from "./format";

export type Timers = {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
};

export const browserTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const pollIntervalMs = 1000;

export type StatusPoll = {
  status(id: string): Promise<RunView>;
  onAnswer(run: RunView): void;
  onFailure(failure: unknown): void;
  timers?: Timers;
};

// Starts the loop for run `id`; the returned function ends it.
export function startStatusPoll(id: string, poll: StatusPoll): () => void {
  const timers = poll.timers ?? browserTimers;
  let stopped = false;
  let pending: unknown = undefined;

  const next = () => {
    if (!stopped) pending = timers.set(once, pollIntervalMs);
  };
  function once() {
    pending = undefined;
    poll.status(id).then(
      (run) => {
        if (stopped) return;
        poll.onAnswer(run);
        if (!isFinalState(run.state)) next();
      },
      (failure) => {
        if (stopped) return;
        poll.onFailure(failure);
        next();
      },
    );
  }

  once();
  return () => {
    stopped = true;
    if (pending !== undefined) timers.clear(pending);
  };
}
