// The one screen that signs an account in: the destination, the source, or an account that has
// to sign in again.
import { useEffect, useId, useRef, useState } from "preact/hooks";
import type { Account, AccountKind, AccountSettings, GoogleAvailability, ProbeResult } from "../bindings";
import { errorCode, errorText, type Api } from "../api";
import {
  buildSettings,
  endpointKey,
  foundDestinationMessage,
  foundSourceMessage,
  hasSmtpField,
  isBrowserKind,
  lookupFill,
  lookupOnRequest,
  newAttemptId,
  offeredAccounts,
  passwordCredentials,
  serverInMailDomain,
  serverLabels,
  sourceOptions,
  workspaceKind,
} from "../logic/account";
import { Generation, withLookupLimit } from "../logic/timeout";
import { ArrowRight, Check, Spinner } from "./icons";
import googleMark from "../assets/google-g.svg";

export type AccountStepProps = {
  api: Api;
  destination: boolean;
  accounts: Account[];
  exclude?: string | null;
  reconnect?: Account | null;
  done: (account: Account) => void;
  back?: () => void;
};

type SignInWork = (attemptId: string, current: () => boolean) => Promise<Account | null>;

export function AccountStep(props: AccountStepProps) {
  const { api, destination, accounts, exclude = null, reconnect = null, done, back } = props;

  const [chosenAccount, setChosenAccount] = useState<Account | null>(null);
  const [email, setEmail] = useState(reconnect?.email ?? "");
  const [kind, setKind] = useState<string>(reconnect?.kind ?? (destination ? workspaceKind : ""));
  const [username, setUsername] = useState(reconnect?.email ?? "");
  const [password, setPassword] = useState("");
  const [server, setServer] = useState("");
  const [smtpHost, setSmtpHost] = useState("");
  const [manualServer, setManualServer] = useState(false);
  const [daderizedSource, setDaderizedSource] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [lookingUp, setLookingUp] = useState(false);
  const [foundSettings, setFoundSettings] = useState<AccountSettings | null>(null);
  const [lookupMessage, setLookupMessage] = useState<string | null>(null);
  const [stepError, setStepError] = useState<string | null>(null);
  const [googleStatus, setGoogleStatus] = useState<GoogleAvailability | null>(null);
  const [microsoftStatus, setMicrosoftStatus] = useState<GoogleAvailability | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [saving, setSaving] = useState(false);
  const [offerUnencrypted, setOfferUnencrypted] = useState(false);
  const [allowUnencrypted, setAllowUnencrypted] = useState(false);

  // Values that are not drawn.
  const attemptId = useRef<string | null>(null);
  const probeAttemptId = useRef<string | null>(null);
  const submitLock = useRef(false);
  const cancellingLock = useRef(false);
  const submitGeneration = useRef(new Generation()).current;
  const lookupGeneration = useRef(new Generation()).current;
  const shown = useRef(false);
  const latest = useRef({ email, username });
  latest.current = { email, username };

  // Several sign-in screens can be on the page at once (one per account when signing in again).
  const uid = useId();
  const ids = (name: string) => `${uid}-${name}`;

  const formRef = useRef<HTMLFormElement>(null);
  const emailRef = useRef<HTMLInputElement>(null);

  const resignAccount = reconnect ?? chosenAccount;
  const resign = resignAccount !== null;
  const offered = resign ? [] : offeredAccounts(accounts, exclude, destination);

  useEffect(() => {
    shown.current = true;
    api.googleAvailability().then(
      (status) => shown.current && setGoogleStatus(status),
      () => shown.current && setGoogleStatus({ available: false, detail: "Google-aanmelding kon niet worden geladen." }),
    );
    api.microsoftAvailability().then(
      (status) => shown.current && setMicrosoftStatus(status),
      () =>
        shown.current &&
        setMicrosoftStatus({ available: false, detail: "Microsoft-aanmelding kon niet worden geladen." }),
    );
    return () => {
      shown.current = false;
      submitGeneration.bump();
      lookupGeneration.bump();
      const pending = attemptId.current;
      if (pending) api.cancelSetup(pending).catch(() => undefined);
    };
  }, []);

  useEffect(() => {
    if (!resignAccount) return;
    // The fixed e-mail field counts too: it is read-only, not disabled, and tells whose sign-in
    // this is before the password is asked for. `:disabled` also covers a disabled field group.
    const first = formRef.current?.querySelector<HTMLElement>(
      "input:not(:disabled), select:not(:disabled), textarea:not(:disabled)",
    );
    first?.focus({ preventScroll: true });
  }, [resignAccount?.id]);

  function stopLookup() {
    lookupGeneration.bump();
    setLookingUp(false);
  }
  function dropFound() {
    stopLookup();
    setFoundSettings(null);
    setLookupMessage(null);
  }

  async function runSignIn(work: SignInWork, onFailure?: (failure: unknown) => void) {
    if (submitLock.current) return;
    submitLock.current = true;
    setSubmitting(true);
    setSaving(false);
    setStepError(null);
    const ticket = submitGeneration.next();
    const id = newAttemptId();
    attemptId.current = id;
    probeAttemptId.current = null;
    const current = () => submitGeneration.isCurrent(ticket) && shown.current;
    try {
      const account = await work(id, current);
      if (account && current()) {
        attemptId.current = null;
        done(account);
      }
    } catch (failure) {
      if (current()) {
        onFailure?.(failure);
        setStepError(errorText(failure));
        if (errorCode(failure) === "UnencryptedConnection") setOfferUnencrypted(true);
      }
    } finally {
      if (current()) {
        attemptId.current = null;
        setPassword("");
        submitLock.current = false;
        setSubmitting(false);
        setSaving(false);
      }
    }
  }

  const signIn: SignInWork = async (id, current) => {
    const trimmedEmail = email.trim();
    const credentials = passwordCredentials(username, password);
    if (resignAccount) {
      if (resignAccount.kind === "MicrosoftGraph") return api.microsoft(resignAccount.email, resignAccount.id);
      if (resignAccount.kind === "Gmail") return api.google(resignAccount.email, resignAccount.id);
      return api.connect(resignAccount.id, credentials, id);
    }
    if (kind === "Gmail") return api.google(trimmedEmail, null);
    if (kind === "MicrosoftGraph") return api.microsoft(trimmedEmail, null);
    if ((destination || daderizedSource) && !manualServer) {
      probeAttemptId.current = id;
      let probe: ProbeResult;
      try {
        probe = await withLookupLimit(api.probe(trimmedEmail));
      } catch (failure) {
        if (current()) setManualServer(true);
        throw failure;
      } finally {
        if (probeAttemptId.current === id) probeAttemptId.current = null;
      }
      if (!current()) return null;
      const sessionUrl = (probe.settings.endpoints as Record<string, string | undefined>).jmap_session_url;
      if (sessionUrl !== undefined && !serverInMailDomain(sessionUrl, trimmedEmail)) {
        // A server outside the address's domain is shown before any password goes to it.
        setFoundSettings(probe.settings);
        setServer(sessionUrl);
        setManualServer(true);
        setLookupMessage(destination ? foundDestinationMessage : foundSourceMessage);
        return null;
      }
      return api.add(probe.settings, credentials, destination, id);
    }
    const settings = buildSettings({
      kind: kind as AccountKind,
      email,
      server,
      smtpHost,
      allowUnencrypted,
      foundSettings,
    });
    return api.add(settings, credentials, destination, id);
  };

  function submit(event: Event) {
    event.preventDefault();
    if (!kind) return;
    void runSignIn(signIn);
  }

  function chooseStored(id: string) {
    const account = offered.find((a) => a.id === id);
    if (!account) return;
    void runSignIn(
      () => api.connect(account.id),
      () => {
        setChosenAccount(account);
        setEmail(account.email);
        setUsername(account.email);
        setKind(account.kind);
      },
    );
  }

  async function cancel() {
    if (cancellingLock.current) return;
    const id = attemptId.current;
    if (id && id !== probeAttemptId.current) {
      cancellingLock.current = true;
      setCancelling(true);
      try {
        const granted = await api.cancelSetup(id);
        if (!granted) {
          if (shown.current) setSaving(true);
          return;
        }
      } catch (failure) {
        if (shown.current) setStepError(errorText(failure));
        return;
      } finally {
        cancellingLock.current = false;
        if (shown.current) setCancelling(false);
      }
    }
    submitGeneration.bump();
    attemptId.current = null;
    submitLock.current = false;
    setSubmitting(false);
    setPassword("");
    back?.();
  }

  async function lookup() {
    if (!kind || lookingUp || submitting) return;
    if (emailRef.current && !emailRef.current.reportValidity()) return;
    const ticket = lookupGeneration.next();
    setLookingUp(true);
    setStepError(null);
    setLookupMessage(null);
    const current = () => lookupGeneration.isCurrent(ticket) && shown.current;
    try {
      const answer = await withLookupLimit(api.probeSource(email.trim(), kind as AccountKind));
      if (!current()) return;
      const fill = lookupFill(answer.settings, kind, answer.suggested_username, latest.current);
      setFoundSettings(answer.settings);
      setServer(fill.server);
      setSmtpHost(fill.smtpHost);
      setUsername(fill.username);
      setLookupMessage(foundSourceMessage);
    } catch (failure) {
      if (current()) setStepError(errorText(failure));
    } finally {
      if (current()) setLookingUp(false);
    }
  }

  function chooseKind(value: string) {
    const option = sourceOptions.find((o) => o.value === value);
    dropFound();
    setDaderizedSource(value === "Daderized");
    setManualServer(false);
    setKind(option ? option.kind : value);
    setAllowUnencrypted(false);
    setOfferUnencrypted(false);
    setServer("");
    setPassword("");
    setStepError(null);
  }

  function typeEmail(value: string) {
    dropFound();
    if (username === "" || username === email) setUsername(value);
    setEmail(value);
  }

  function typeServer(value: string, field: "server" | "smtp") {
    dropFound();
    setAllowUnencrypted(false);
    setOfferUnencrypted(false);
    if (field === "server") setServer(value);
    else setSmtpHost(value);
  }

  function otherAccount() {
    setChosenAccount(null);
    setStepError(null);
    setKind(destination ? workspaceKind : "");
  }

  const browserKind = isBrowserKind(kind);
  const showLookup = !destination && !daderizedSource && !resign && lookupOnRequest(kind);
  const showServer = !resign && ((!destination && !daderizedSource) || manualServer);
  const submitDisabled =
    submitting ||
    lookingUp ||
    !kind ||
    (kind === "Gmail" && !googleStatus?.available) ||
    (kind === "MicrosoftGraph" && !microsoftStatus?.available);

  let heading = destination ? "Waar mag alles naartoe?" : "Welk account wil je overzetten?";
  let intro = destination
    ? "Meld je eerst aan bij het Vantrel Daderized-account waar je de gegevens wilt ontvangen. We zoeken de server automatisch op aan de hand van je e-mailadres."
    : "Kies je voormalige mailserver en vul de oorspronkelijke servergegevens in. Zo werkt de migratie ook als je domein al is verhuisd.";
  if (resignAccount) {
    heading = "Opnieuw aanmelden";
    intro = `Herstel de verbinding met ${resignAccount.email}. Je migratie blijft bewaard.`;
  }

  let workingText = "Verbinding en aanmelding controleren…";
  if (saving) workingText = "Account opslaan…";
  else if (browserKind) workingText = "Ga verder in je browser. Je kunt daar ook annuleren.";
  else if (destination && !resign && !manualServer) workingText = "Daderized-server zoeken en aanmelding controleren…";

  const placeholderDomain = destination ? "bedrijf.nl" : "voorbeeld.nl";
  const serverKey = endpointKey(kind);

  return (
    <section class="account-step">
      <h1>{heading}</h1>
      <p class="intro">{intro}</p>

      {offered.length > 0 && (
        <div class="stored-accounts">
          <label class="field-label" for={ids("stored-account")}>
            Eerder aangemeld op deze computer
          </label>
          <select
            id={ids("stored-account")}
            value=""
            disabled={submitting}
            onChange={(e) => chooseStored((e.currentTarget as HTMLSelectElement).value)}
          >
            <option value="">Kies een account</option>
            {offered.map((a) => (
              <option key={a.id} value={a.id}>
                {a.email}
              </option>
            ))}
          </select>
          <p class="muted">of verbind een ander account</p>
        </div>
      )}

      <form ref={formRef} class="form" aria-busy={submitting} onSubmit={submit} noValidate={false}>
        <fieldset class="fields" disabled={submitting}>
          {!destination && !resign && (
            <div class="field">
              <label class="field-label" for={ids("source-kind")}>
                Voormalige mailserver
              </label>
              <select
                id={ids("source-kind")}
                required
                value={daderizedSource ? "Daderized" : kind}
                onChange={(e) => chooseKind((e.currentTarget as HTMLSelectElement).value)}
              >
                <option value="" disabled>
                  Kies het type mailserver
                </option>
                {sourceOptions.map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </select>
            </div>
          )}

          <div class="field">
            <label class="field-label" for={ids("email")}>
              E-mailadres
            </label>
            <input
              id={ids("email")}
              ref={emailRef}
              type="email"
              required
              maxLength={320}
              autoComplete="email"
              placeholder={`naam@${placeholderDomain}`}
              readOnly={resign}
              value={email}
              onInput={(e) => typeEmail((e.currentTarget as HTMLInputElement).value)}
            />
          </div>

          {showLookup && (
            <div class="field lookup">
              <p class="field-help" id={ids("lookup-help")}>
                Zoeken gebruikt de huidige DNS. Is je domein al verhuisd? Vul hieronder de oorspronkelijke server in.
              </p>
              <button
                type="button"
                class="button"
                aria-describedby={ids("lookup-help")}
                onClick={() => (lookingUp ? stopLookup() : void lookup())}
              >
                {lookingUp ? "Stop zoeken" : "Serverinstellingen zoeken"}
              </button>
              {lookingUp && (
                <p class="working">
                  <Spinner class="spin" />
                  <span>Server zoeken… Je kunt ook direct handmatig invullen.</span>
                </p>
              )}
              {lookupMessage && (
                <p class="field-help" role="status">
                  {lookupMessage}
                </p>
              )}
            </div>
          )}

          {destination && !resign && (
            <label class="check-row">
              <input
                type="checkbox"
                checked={manualServer}
                onChange={(e) => {
                  setManualServer((e.currentTarget as HTMLInputElement).checked);
                  setStepError(null);
                }}
              />
              <span>Server handmatig instellen</span>
            </label>
          )}

          {kind !== "" && !browserKind && (
            <>
              {showServer && serverKey && kind === "ExchangeEws" && (
                <div class="field">
                  <label class="field-label" for={ids("server")}>
                    Exchange-server
                  </label>
                  <div class="framed">
                    <span class="affix" aria-hidden="true">
                      https://
                    </span>
                    <input
                      id={ids("server")}
                      type="text"
                      required
                      autoCapitalize="off"
                      spellcheck={false}
                      placeholder="mail.voorbeeld.nl"
                      value={server}
                      onInput={(e) => typeServer((e.currentTarget as HTMLInputElement).value, "server")}
                    />
                    <span class="affix" aria-hidden="true">
                      /EWS/Exchange.asmx
                    </span>
                  </div>
                  <p class="field-help">Vul alleen de hostnaam in. HTTPS en /EWS/Exchange.asmx worden automatisch toegevoegd.</p>
                </div>
              )}
              {showServer && serverKey && kind !== "ExchangeEws" && (
                <div class="field">
                  <label class="field-label" for={ids("server")}>
                    {serverLabels[kind]}
                  </label>
                  <input
                    id={ids("server")}
                    type="text"
                    required
                    autoCapitalize="off"
                    spellcheck={false}
                    placeholder={
                      kind === "CalDav"
                        ? "https://agenda.voorbeeld.nl/dav/"
                        : kind === workspaceKind
                          ? "https://mail.voorbeeld.nl/.well-known/jmap"
                          : "mail.voorbeeld.nl"
                    }
                    value={server}
                    onInput={(e) => typeServer((e.currentTarget as HTMLInputElement).value, "server")}
                  />
                  {(destination || daderizedSource) && lookupMessage && (
                    <p class="field-help" role="status">
                      {lookupMessage}
                    </p>
                  )}
                </div>
              )}
              {hasSmtpField(kind) && !resign && (
                <div class="field">
                  <label class="field-label" for={ids("smtp")}>
                    SMTP-server
                  </label>
                  <input
                    id={ids("smtp")}
                    type="text"
                    required
                    autoCapitalize="off"
                    spellcheck={false}
                    placeholder="mail.voorbeeld.nl"
                    value={smtpHost}
                    onInput={(e) => typeServer((e.currentTarget as HTMLInputElement).value, "smtp")}
                  />
                  <p class="field-help">
                    Beveiligde verbindingen worden eerst geprobeerd. Poortnummers zijn optioneel. De migratie verstuurt geen e-mails.
                  </p>
                </div>
              )}
              <div class="field">
                <label class="field-label" for={ids("username")}>
                  Gebruikersnaam
                </label>
                <input
                  id={ids("username")}
                  type="text"
                  required
                  autoComplete="username"
                  autoCapitalize="off"
                  spellcheck={false}
                  placeholder={email}
                  value={username}
                  onInput={(e) => setUsername((e.currentTarget as HTMLInputElement).value)}
                />
              </div>
              <div class="field">
                <label class="field-label" for={ids("password")}>
                  Wachtwoord
                </label>
                <input
                  id={ids("password")}
                  type="password"
                  required
                  autoComplete="current-password"
                  value={password}
                  aria-describedby={ids("password-help")}
                  onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
                />
                <p class="field-help" id={ids("password-help")}>
                  Gebruik een app-specifiek wachtwoord als je provider dat vereist.
                </p>
              </div>
            </>
          )}

          {offerUnencrypted && (
            <div class="field">
              <label class="check-row">
                <input
                  type="checkbox"
                  checked={allowUnencrypted}
                  onChange={(e) => setAllowUnencrypted((e.currentTarget as HTMLInputElement).checked)}
                />
                <span>Onversleutelde verbinding toestaan</span>
              </label>
              <p class="field-help">Je gebruikersnaam, wachtwoord en mail worden zonder versleuteling verstuurd.</p>
            </div>
          )}
        </fieldset>

        {daderizedSource && !resign && (
          <p class="field-help">Daderized zoekt de server automatisch op aan de hand van je e-mailadres.</p>
        )}
        {kind === "MicrosoftGraph" && (
          <p class="field-help">
            Meld je aan in het Microsoft-venster. We kopiëren e-mails en bijlagen uit je primaire mailbox naar Daderized. De
            bron blijft behouden. Online archieven, gedeelde mailboxen, agenda’s en contacten zijn nog niet inbegrepen.
          </p>
        )}
        {kind === "MicrosoftGraph" && microsoftStatus && !microsoftStatus.available && (
          <p class="notice">{microsoftStatus.detail ?? "Microsoft-aanmelding is niet beschikbaar."}</p>
        )}
        {kind === "Gmail" && googleStatus && !googleStatus.available && (
          <p class="notice">Google-aanmelding is in deze versie nog niet beschikbaar.</p>
        )}
        {stepError && (
          <p class="error" role="alert">
            {stepError}
          </p>
        )}
        {submitting && (
          <p class="working" role="status">
            <Spinner class="spin" />
            <span>{workingText}</span>
          </p>
        )}

        <div class="actions">
          {chosenAccount && (
            <button type="button" class="button" disabled={submitting} onClick={otherAccount}>
              Ander account kiezen
            </button>
          )}
          {back && !submitting && (
            <button type="button" class="button" onClick={back}>
              Terug
            </button>
          )}
          {submitting && !browserKind && (
            <button type="button" class="button" disabled={cancelling} onClick={() => void cancel()}>
              Annuleren
            </button>
          )}
          {kind === "Gmail" ? (
            <button type="submit" class="button google-button" disabled={submitDisabled}>
              <img src={googleMark} alt="" width={18} height={18} />
              <span>Doorgaan met Google</span>
            </button>
          ) : (
            <button type="submit" class="button primary" disabled={submitDisabled}>
              <span>{kind === "MicrosoftGraph" ? "Doorgaan met Microsoft" : "Aanmelden"}</span>
              <ArrowRight />
            </button>
          )}
        </div>
      </form>

      <p class="reassurance">
        <Check class="success-icon" />
        <span>
          {destination
            ? "Je aanmeldgegevens worden veilig op deze computer bewaard."
            : "Je oorspronkelijke account en gegevens blijven behouden."}
        </span>
      </p>
    </section>
  );
}
