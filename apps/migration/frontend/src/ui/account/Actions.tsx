// The buttons of the sign-in form, and the reassurance below it.
import type { SignInScreen } from "../../logic/signin";
import { ArrowRight, Check } from "../icons";
import googleMark from "../../assets/google-g.svg";

export type SignInActionsProps = {
  kind: string;
  screen: SignInScreen;
  cancelling: boolean;
  // only while a stored account is being signed in again
  otherAccount: (() => void) | null;
  back?: () => void;
  cancel: () => void;
};

export function SignInActions({ kind, screen, cancelling, otherAccount, back, cancel }: SignInActionsProps) {
  const { submitting } = screen;
  return (
    <div class="actions">
      {otherAccount && (
        <button type="button" class="button" disabled={submitting} onClick={otherAccount}>
          Ander account kiezen
        </button>
      )}
      {back && !submitting && (
        <button type="button" class="button" onClick={back}>
          Terug
        </button>
      )}
      {submitting && !screen.browserKind && (
        <button type="button" class="button" disabled={cancelling} onClick={cancel}>
          Annuleren
        </button>
      )}
      {kind === "Gmail" ? (
        <button type="submit" class="button google-button" disabled={screen.submitDisabled}>
          <img src={googleMark} alt="" width={18} height={18} />
          <span>Doorgaan met Google</span>
        </button>
      ) : (
        <button type="submit" class="button primary" disabled={screen.submitDisabled}>
          <span>{kind === "MicrosoftGraph" ? "Doorgaan met Microsoft" : "Aanmelden"}</span>
          <ArrowRight />
        </button>
      )}
    </div>
  );
}

export function Reassurance({ destination }: { destination: boolean }) {
  return (
    <p class="reassurance">
      <Check class="success-icon" />
      <span>
        {destination
          ? "Je aanmeldgegevens worden veilig op deze computer bewaard."
          : "Je oorspronkelijke account en gegevens blijven behouden."}
      </span>
    </p>
  );
}
