// The one screen that signs an account in: the destination, the source, or an account that has
// to sign in again. Its states and their changes are in logic/signin, its commands in
// account/useSignIn; this puts the parts of the screen together.
import { useEffect, useId, useRef } from "preact/hooks";
import type { Account } from "../bindings";
import type { Api } from "../api";
import { signInScreen } from "../logic/signin";
import { Reassurance, SignInActions } from "./account/Actions";
import { SignInFields } from "./account/Fields";
import { AccountHeading, StoredAccounts } from "./account/Header";
import {
  DaderizedHelp,
  ErrorLine,
  MicrosoftHelp,
  Notice,
  WorkingLine,
  googleUnavailable,
  microsoftUnavailable,
  workingText,
} from "./account/Status";
import { useSignIn } from "./account/useSignIn";

export type AccountStepProps = {
  api: Api;
  destination: boolean;
  accounts: Account[];
  exclude?: string | null;
  reconnect?: Account | null;
  done: (account: Account) => void;
  back?: () => void;
};

export function AccountStep(props: AccountStepProps) {
  const { api, destination, accounts, exclude = null, reconnect = null, done, back } = props;
  const formRef = useRef<HTMLFormElement>(null);
  const emailRef = useRef<HTMLInputElement>(null);
  const signIn = useSignIn({
    api,
    destination,
    reconnect,
    done,
    back,
    emailValid: () => !emailRef.current || emailRef.current.reportValidity(),
  });
  const { state, dispatch } = signIn;
  const { form } = state;
  const { google, microsoft } = state.availability;
  const screen = signInScreen(state, { reconnect, accounts, exclude });

  // Several sign-in screens can be on the page at once (one per account when signing in again).
  const uid = useId();
  const ids = (name: string) => `${uid}-${name}`;

  useEffect(() => {
    if (!screen.resignAccount) return;
    // The fixed e-mail field counts too: it is read-only, not disabled, and tells whose sign-in
    // this is before the password is asked for. `:disabled` also covers a disabled field group.
    const first = formRef.current?.querySelector<HTMLElement>(
      "input:not(:disabled), select:not(:disabled), textarea:not(:disabled)",
    );
    first?.focus({ preventScroll: true });
  }, [screen.resignAccount?.id]);

  return (
    <section class="account-step">
      <AccountHeading destination={destination} resignAccount={screen.resignAccount} />

      {screen.offered.length > 0 && (
        <StoredAccounts
          ids={ids}
          offered={screen.offered}
          disabled={screen.submitting}
          choose={(id) => signIn.chooseStored(screen.offered, id)}
        />
      )}

      <form ref={formRef} class="form" aria-busy={screen.submitting} onSubmit={signIn.submit} noValidate={false}>
        <SignInFields
          ids={ids}
          destination={destination}
          form={form}
          screen={screen}
          emailRef={emailRef}
          send={dispatch}
          lookUp={() => void signIn.lookUp()}
        />
        {/* The lines below stand in the form itself, each in a place of its own: drawn together by
            one component, the lines that come and go are put in place in another order, and the
            browser then keeps the page scrolled elsewhere. */}
        {form.daderized && !screen.resign && <DaderizedHelp />}
        {form.kind === "MicrosoftGraph" && <MicrosoftHelp />}
        {form.kind === "MicrosoftGraph" && microsoft && !microsoft.available && (
          <Notice text={microsoft.detail ?? microsoftUnavailable} />
        )}
        {form.kind === "Gmail" && google && !google.available && <Notice text={googleUnavailable} />}
        {state.error && <ErrorLine text={state.error} />}
        {screen.submitting && <WorkingLine text={workingText(state, screen)} />}
        <SignInActions
          kind={form.kind}
          screen={screen}
          cancelling={state.cancelling}
          otherAccount={state.chosen && (() => dispatch({ type: "otherAccountChosen" }))}
          back={back}
          cancel={() => void signIn.cancel()}
        />
      </form>

      <Reassurance destination={destination} />
    </section>
  );
}
