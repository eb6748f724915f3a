// The one way the wizard runs an action the user started: one at a time (a second one while the
// first is under way is ignored), with the error and notice lines cleared first and a failure's
// text put into the error line.
import { errorText } from "../api";

export type ActionHooks = {
  setBusy(busy: boolean): void;
  setError(text: string | null): void;
  setNotice(text: string | null): void;
  // false once the screen that owns the runner has gone: its state is then left alone
  alive(): boolean;
};

export type ActionRunner = (action: () => Promise<void>) => Promise<void>;

export function createActionRunner(hooks: ActionHooks): ActionRunner {
  let locked = false;
  return async (action) => {
    if (locked) return;
    locked = true;
    hooks.setBusy(true);
    hooks.setError(null);
    hooks.setNotice(null);
    try {
      await action();
    } catch (failure) {
      if (hooks.alive()) hooks.setError(errorText(failure));
    } finally {
      locked = false;
      if (hooks.alive()) hooks.setBusy(false);
    }
  };
}
