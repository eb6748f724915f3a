// The sign-in screen's commands: each one reports to the state of logic/signin what it started and
// what the back end answered, and reads that state again after every answer, so that an answer
// the state no longer waits for has no further effect.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Account, AccountKind, ProbeResult } from "../../bindings";
import type { Api } from "../../api";
import { newAttemptId } from "../../logic/account";
import {
  canLookUp,
  currentAttempt,
  initialSignIn,
  signInPlan,
  transition,
  type SignInEvent,
  type SignInPlan,
  type SignInState,
} from "../../logic/signin";
import { withLookupLimit } from "../../logic/timeout";

export type SignInOptions = {
  api: Api;
  destination: boolean;
  reconnect: Account | null;
  done: (account: Account) => void;
  back?: () => void;
  // false when the e-mail field is invalid; the browser has then said why
  emailValid: () => boolean;
};

export function useSignIn({ api, destination, reconnect, done, back, emailValid }: SignInOptions) {
  const [state, setState] = useState(() => initialSignIn(destination, reconnect));
  // The commands read and change the latest state at once, not the one last drawn: a second
  // click before the next drawing already finds the first one's attempt.
  const latest = useRef(state);

  function dispatch(event: SignInEvent): SignInState {
    latest.current = transition(latest.current, event);
    setState(latest.current);
    return latest.current;
  }

  useEffect(() => {
    api.googleAvailability().then(
      (status) => dispatch({ type: "availabilityAnswered", service: "google", status }),
      () => dispatch({ type: "availabilityFailed", service: "google" }),
    );
    api.microsoftAvailability().then(
      (status) => dispatch({ type: "availabilityAnswered", service: "microsoft", status }),
      () => dispatch({ type: "availabilityFailed", service: "microsoft" }),
    );
    return () => {
      const pending = latest.current.attempt;
      dispatch({ type: "closed" });
      if (pending.status === "running") api.cancelSetup(pending.id).catch(() => undefined);
    };
  }, []);

  async function perform(plan: SignInPlan, attempt: string): Promise<Account | null> {
    switch (plan.command) {
      case "connectStored":
        return api.connect(plan.account.id);
      case "browser":
        return plan.service === "google" ? api.google(plan.email, plan.id) : api.microsoft(plan.email, plan.id);
      case "connect":
        return api.connect(plan.id, plan.credentials, attempt);
      case "add":
        return api.add(plan.settings, plan.credentials, plan.destination, attempt);
      case "probe": {
        let probe: ProbeResult;
        try {
          probe = await withLookupLimit(api.probe(plan.email));
        } catch (failure) {
          dispatch({ type: "probeFailed", attempt });
          throw failure;
        }
        const next = dispatch({ type: "probeAnswered", attempt, settings: probe.settings });
        if (!currentAttempt(next, attempt, "signingIn")) return null;
        return api.add(probe.settings, plan.credentials, plan.destination, attempt);
      }
    }
  }

  async function run(plan: SignInPlan) {
    if (latest.current.attempt.status !== "idle") return;
    const attempt = newAttemptId();
    dispatch({ type: "signInStarted", attempt, plan });
    try {
      const account = await perform(plan, attempt);
      const signedIn = account !== null && currentAttempt(latest.current, attempt);
      dispatch({ type: "signInEnded", attempt });
      if (signedIn) done(account);
    } catch (failure) {
      dispatch({ type: "signInFailed", attempt, failure });
    }
  }

  function submit(event: Event) {
    event.preventDefault();
    const plan = signInPlan(latest.current, reconnect);
    if (plan) void run(plan);
  }

  function chooseStored(offered: Account[], id: string) {
    const account = offered.find((a) => a.id === id);
    if (account) void run({ command: "connectStored", account });
  }

  async function cancel() {
    const { cancelling, attempt } = latest.current;
    if (cancelling) return;
    if (attempt.status === "running" && attempt.stage !== "probing") {
      dispatch({ type: "cancelAsked" });
      try {
        const granted = await api.cancelSetup(attempt.id);
        if (!granted) {
          dispatch({ type: "cancelRefused" });
          return;
        }
      } catch (failure) {
        dispatch({ type: "cancelFailed", failure });
        return;
      }
    }
    dispatch({ type: "abandoned" });
    back?.();
  }

  async function lookUp() {
    const before = latest.current;
    if (!canLookUp(before) || !emailValid()) return;
    const started = dispatch({ type: "lookupStarted" });
    if (started.lookup.status !== "searching") return;
    const ticket = started.lookup.ticket;
    try {
      const answer = await withLookupLimit(api.probeSource(before.form.email.trim(), before.form.kind as AccountKind));
      const { settings, suggested_username: suggestedUsername } = answer;
      dispatch({ type: "lookupAnswered", ticket, settings, suggestedUsername });
    } catch (failure) {
      dispatch({ type: "lookupFailed", ticket, failure });
    }
  }

  return { state, dispatch, submit, chooseStored, cancel, lookUp };
}
